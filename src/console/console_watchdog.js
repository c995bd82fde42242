// The console watchdog: put into every document of window "main" at its
// start. After the console publishes a new version, a page that stays open
// can fail to load its code chunks and go blank for good; this reloads such
// a page, at most once in 30 s, remembered across documents in session
// storage. The sign-in page, outside pages and frames are never watched.
(function () {
  'use strict';
  // Filled in natively with the console origin as a JSON string.
  var CONSOLE_ORIGIN = "__CONSOLE_ORIGIN__";
  var STORAGE_KEY = 'qlm-shell-reload-at';
  var RELOAD_GAP_MS = 30000;
  var BLANK_WATCH_DELAY_MS = 10000;
  var BLANK_CHECK_EVERY_MS = 5000;
  var BLANK_CHECKS_TO_RELOAD = 3;
  var CHUNK_ERROR =
    /ChunkLoadError|Loading (?:CSS )?chunk [A-Za-z0-9_.\/-]+ failed|Failed to fetch dynamically imported module|Importing a module script failed|error loading dynamically imported module/i;
  var SOMETHING_SHOWN = 'img,svg,canvas,video,input,textarea,button,iframe';

  try {
    if (window.top !== window || window.location.origin !== CONSOLE_ORIGIN) return;
  } catch (e) {
    return;
  }
  if (window.__qlmWatchdog) return;
  window.__qlmWatchdog = true;

  var reloadedAt = 0;

  // The last automatic reload this tab remembers; nothing when the storage
  // cannot be read.
  function storedReloadAt() {
    try {
      var text = window.sessionStorage.getItem(STORAGE_KEY);
      if (text === null) return 0;
      var at = Number(text);
      return isFinite(at) ? at : 0;
    } catch (e) {
      return null;
    }
  }

  function rememberReload(at) {
    try {
      window.sessionStorage.setItem(STORAGE_KEY, String(at));
      return window.sessionStorage.getItem(STORAGE_KEY) === String(at);
    } catch (e) {
      return false;
    }
  }

  // Reloads unless a reload happened in the last 30 s. A tab whose storage
  // cannot keep the time never reloads: the next document could not know,
  // and would reload again and again.
  function reloadOnce() {
    var stored = storedReloadAt();
    if (stored === null) return;
    var now = Date.now();
    if (now < Math.max(reloadedAt, stored) + RELOAD_GAP_MS) return;
    reloadedAt = now;
    if (!rememberReload(now)) return;
    window.location.reload();
  }

  function isChunkError(value) {
    try {
      if (value === undefined || value === null) return false;
      if (typeof value === 'string') return CHUNK_ERROR.test(value);
      var name = value.name === undefined || value.name === null ? '' : String(value.name);
      var message = value.message === undefined || value.message === null ? '' : String(value.message);
      return CHUNK_ERROR.test(name + ' ' + message);
    } catch (e) {
      return false;
    }
  }

  window.addEventListener(
    'error',
    function (event) {
      var target = event.target;
      if (target && target !== window && (target.tagName === 'SCRIPT' || target.tagName === 'LINK')) {
        var address = String(target.src || target.href || '');
        if (address.indexOf('/_next/static/') !== -1) reloadOnce();
        return;
      }
      if (isChunkError(event.error) || isChunkError(event.message)) reloadOnce();
    },
    true
  );

  window.addEventListener('unhandledrejection', function (event) {
    if (isChunkError(event.reason)) reloadOnce();
  });

  function isBlank() {
    var body = window.document.body;
    if (!body) return true;
    // Cheap first: a page that shows any of these is not blank.
    if (body.querySelector(SOMETHING_SHOWN)) return false;
    var text = typeof body.innerText === 'string' ? body.innerText : body.textContent;
    return String(text || '').trim() === '';
  }

  var blankChecks = 0;
  function checkBlank() {
    blankChecks = isBlank() ? blankChecks + 1 : 0;
    if (blankChecks >= BLANK_CHECKS_TO_RELOAD) {
      blankChecks = 0;
      reloadOnce();
    }
  }

  function startBlankWatch() {
    setTimeout(function () {
      setInterval(checkBlank, BLANK_CHECK_EVERY_MS);
    }, BLANK_WATCH_DELAY_MS);
  }

  if (window.document.readyState === 'complete') {
    startBlankWatch();
  } else {
    window.addEventListener('load', startBlankWatch, { once: true });
  }
})();
