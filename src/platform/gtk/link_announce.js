// Put into the top document of a window that sends outside addresses to the
// browser. A followed link tells the native side where it leads before the
// engine asks whether the document may leave, so that an outside address
// can be refused at once: no load starts, nothing the page is fetching is
// cut off. The native side knows this document by the token, which frames
// never see.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.qlmLink;
  if (!channel || window.top !== window) return;
  const post = channel.postMessage.bind(channel);
  const token = "__QLM_LINK_TOKEN__";
  const ElementCtor = Element;
  const closest = Element.prototype.closest;
  const getAttribute = Element.prototype.getAttribute;
  const hasAttribute = Element.prototype.hasAttribute;
  const querySelector = Document.prototype.querySelector.bind(document);
  const lower = String.prototype.toLowerCase;
  const startsWith = String.prototype.startsWith;

  // The frame a link opens in: its own target, else the document's base
  // target; none is this document.
  const targetOf = (link) => {
    let target = getAttribute.call(link, 'target');
    if (!target) {
      const base = querySelector('base[target]');
      target = base ? getAttribute.call(base, 'target') : '';
    }
    return lower.call(target || '');
  };

  window.addEventListener(
    'click',
    (event) => {
      // Modified and other-button clicks open new windows, if anything.
      if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
      const el = event.target;
      if (!(el instanceof ElementCtor)) return;
      const link = closest.call(el, 'a[href], area[href]');
      if (!link || hasAttribute.call(link, 'download')) return;
      const target = targetOf(link);
      if (target && target !== '_self' && target !== '_top' && target !== '_parent') return;
      const href = link.href;
      if (typeof href !== 'string') return;
      const scheme = lower.call(href);
      if (!startsWith.call(scheme, 'http:') && !startsWith.call(scheme, 'https:') && !startsWith.call(scheme, 'mailto:')) return;
      post(token + ' ' + href);
    },
    true
  );
})();
