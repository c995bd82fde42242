// Page side of the native bridge. Injected into the top frame at document
// start, before any other script, so everything it keeps below was taken
// before the page could replace it.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.qlmIpc;
  if (!channel || Object.prototype.hasOwnProperty.call(window, '__QLM_BRIDGE__')) return;

  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const isView = ArrayBuffer.isView;
  const fetchFn = window.fetch.bind(window);
  const btoaFn = window.btoa.bind(window);
  const fromCharCode = String.fromCharCode;
  const MapCtor = Map;
  const PromiseCtor = Promise;
  const ErrorCtor = Error;
  const ArrayBufferCtor = ArrayBuffer;
  const Uint8ArrayCtor = Uint8Array;
  const MessageChannelCtor = MessageChannel;
  const consoleError = console.error.bind(console);

  // This document's secret: only the bridge knows it, so only the bridge
  // (not a frame, not a later document) can speak for the document.
  const random = new Uint8ArrayCtor(16);
  crypto.getRandomValues(random);
  let nonce = '';
  for (let i = 0; i < random.length; i++) nonce += (random[i] < 16 ? '0' : '') + random[i].toString(16);

  // "<nonce> <type>", then " <JSON>" for a call: the native side reads the
  // nonce and the type from the head and parses only this document's calls.
  const send = (type, body) => {
    post(nonce + ' ' + type + (body === undefined ? '' : ' ' + stringify(body)));
  };
  send('hello');

  let nextId = 1;
  const pending = new MapCtor();    // call id -> { resolve, reject, onValue }
  const listeners = new MapCtor();  // listener id -> { event, handler }

  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoaFn(s);
  };

  const call = (cmd, args, onValue) =>
    new PromiseCtor((resolve, reject) => {
      if (typeof cmd !== 'string' || cmd === '') {
        reject('invalid command');
        return;
      }
      const id = nextId++;
      const msg = { id, cmd };
      if (args instanceof ArrayBufferCtor) {
        msg.raw = toBase64(new Uint8ArrayCtor(args));
      } else if (isView(args)) {
        msg.raw = toBase64(new Uint8ArrayCtor(args.buffer, args.byteOffset, args.byteLength));
      } else if (args !== undefined) {
        msg.args = args;
      }
      pending.set(id, { resolve, reject, onValue });
      try {
        send('invoke', msg);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });

  const invoke = (cmd, args) => call(cmd, args);

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return PromiseCtor.reject('handler is not a function');
    // The handler is in place before any later message is read, so an
    // event sent right after the answer is not missed.
    return call('plugin:event|listen', { event }, (id) => {
      listeners.set(id, { event, handler });
    }).then((id) => () => {
      if (!listeners.delete(id)) return PromiseCtor.resolve();
      return call('plugin:event|unlisten', { event, eventId: id }).then(() => undefined);
    });
  };

  const settle = (id, ok, value) => {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (ok) {
      if (entry.onValue) entry.onValue(value);
      entry.resolve(value);
    } else {
      entry.reject(value);
    }
  };

  const deliver = (msg) => {
    const ids = msg.ids || [];
    for (let i = 0; i < ids.length; i++) {
      const l = listeners.get(ids[i]);
      if (!l || l.event !== msg.event) continue;
      try {
        l.handler(msg.payload);
      } catch (e) {
        consoleError(e);
      }
    }
  };

  // Answers and events are handled strictly one after another, in the order
  // they arrived; a large answer is fetched before the next message is read.
  const queue = [];
  let busy = false;
  const tick = new MessageChannelCtor();
  const next = () => {
    if (busy || queue.length === 0) return;
    busy = true;
    const msg = queue.shift();
    if (msg.t === 'answer' && typeof msg.blob === 'string') {
      fetchFn(msg.blob, { cache: 'no-store' })
        .then((r) => {
          if (!r.ok) throw new ErrorCtor('answer unavailable (' + r.status + ')');
          return r.arrayBuffer();
        })
        .then((buf) => settle(msg.id, msg.ok, buf), (e) => settle(msg.id, false, String(e)))
        .then(done, done);
      return;
    }
    try {
      if (msg.t === 'answer') settle(msg.id, msg.ok, msg.value);
      else if (msg.t === 'event') deliver(msg);
    } finally {
      done();
    }
  };
  // Between queued messages, yield a task so the page's reactions to one
  // message run before the next is handled.
  const done = () => {
    if (queue.length === 0) busy = false;
    else tick.port2.postMessage(null);
  };
  tick.port1.onmessage = () => {
    busy = false;
    next();
  };

  const receive = (msg) => {
    if (!msg || msg.n !== nonce) return;
    queue.push(msg);
    next();
  };

  defineProperty(window, '__QLM_BRIDGE_RECEIVE__', {
    value: receive, writable: false, configurable: false, enumerable: false,
  });
  defineProperty(window, '__QLM_BRIDGE__', {
    value: freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false,
  });

  // Elements marked data-qlm-drag-region move the window, but their
  // controls keep working.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-qlm-drag-region]');
    if (!region) return;
    const control = e.target.closest('button, input, select, textarea, a, [contenteditable]');
    if (control && region.contains(control)) return;
    invoke('plugin:window|start_dragging').catch(() => {});
  }, true);
})();
