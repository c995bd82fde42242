/*
 * Builds the HTML of the console and device-approval pages, and holds the style sheet and script
 * those pages load. Most console pages go through document, which places the title, a data-channel
 * attribute and the page's JSON data (path, cookies, sign-in state) into a fixed head that links
 * /_console/style.css and /_console/app.js. Each body is the shared header and nav plus sections
 * joined as strings. Values taken from the context and from device requests pass through
 * html_escape, and the embedded JSON passes through page_data. The script reads that data,
 * connects buttons to the desktop bridge and to window.open, reports what happens, and long-polls
 * for actions queued on its channel.
 */
#include "pages.hpp"

namespace qlm_cloud {

namespace {

// The page's own data for app.js; "</" is escaped so no value can end the
// script element.
std::string page_data(const Json& data) {
  // Only the pair "</" is changed; a lone '<' is kept. {"p":"</script>"} becomes
  // {"p":"<\/script>"}. JSON.parse reads \/ as /, so the value is unchanged, while the HTML parser
  // never meets "</" inside the element.
  std::string text = dump(data), out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') out += "<\\";
    else out += text[i];
  }
  return out;
}

// channel is inserted without escaping; callers pass only "top" or "frame", which app.js reads to
// choose the action queue it polls. data goes into the qlm-page script element that app.js parses.
std::string document(const std::string& title, const std::string& channel, const Json& data,
                     const std::string& body) {
  return "<!doctype html>\n<html lang=\"zh-CN\" data-channel=\"" + channel +
         "\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\">\n<title>" +
         html_escape(title) +
         "</title>\n<link rel=\"stylesheet\" href=\"/_console/style.css\">\n"
         "<script id=\"qlm-page\" type=\"application/json\">" +
         page_data(data) +
         "</script>\n<script src=\"/_console/app.js\" defer></script>\n</head>\n<body>\n" + body +
         "\n</body>\n</html>\n";
}

// signed_in is true when the context has a visitor; session_id is null otherwise.
Json data_of(const PageContext& c) {
  return {{"path", c.path},
          {"cookies", c.cookies},
          {"signed_in", c.visitor.has_value()},
          {"session_id", c.visitor ? (*c.visitor)["session_id"] : Json()}};
}

// The bridge span starts as an ellipsis, and app.js replaces it with whether the desktop bridge
// exists. The nav links reach each test page.
std::string header() {
  return R"HTML(<header>
  <strong>溪石舟控制台</strong><span class="tag">替身</span>
  <span id="bridge" class="bridge">…</span>
</header>
<nav>
  <a href="/dashboard">工作台</a>
  <a href="/tasks/demo-1">任务 demo-1</a>
  <a href="/contents/new">新建内容</a>
  <a href="/login">登录页</a>
  <a href="/_test/links">外部链接</a>
  <a href="/_test/frame">外源框架</a>
  <a href="/_test/chunk">坏脚本块</a>
  <a href="/_test/blank">空白页</a>
</nav>)HTML";
}

// When there is a visitor, shows the display name, the tenant name and the session id; otherwise a
// no-session line. The cookies that arrived with the request follow. The element with id cookies
// is a paragraph when there are none and a table otherwise, so tests can find it either way.
std::string session_section(const PageContext& c) {
  std::string s = "<section>\n<h2>会话</h2>\n<p id=\"session\">";
  if (c.visitor) {
    s += "已登录：" + html_escape((*c.visitor)["user"].value("display_name", "")) + "（" +
         html_escape((*c.visitor)["tenant"].value("name", "")) + "），会话 " +
         html_escape((*c.visitor)["session_id"].get<std::string>());
  } else {
    s += "没有有效的会话 Cookie";
  }
  s += "</p>\n<h3>收到的 Cookie</h3>\n";
  if (c.cookies.empty()) {
    s += "<p id=\"cookies\" class=\"muted\">没有收到 Cookie</p>\n";
  } else {
    s += "<table id=\"cookies\"><tr><th>名称</th><th>值</th></tr>\n";
    for (const auto& [name, value] : c.cookies.items()) {
      s += "<tr><td>" + html_escape(name) + "</td><td><code>" +
           html_escape(value.get<std::string>()) + "</code></td></tr>\n";
    }
    s += "</table>\n";
  }
  return s + "</section>";
}

// Each button's data-cmd names a bridge command, and data-args holds its JSON arguments in a
// single-quoted attribute, so the JSON's double quotes need no escaping. app.js parses them on
// click and calls invoke. The checkbox sets whether the page cancels notification-route events
// itself.
std::string bridge_section() {
  return R"HTML(<section>
<h2>桌面桥接</h2>
<div class="buttons">
  <button id="cmd-notify" data-cmd="notify" data-args='{"kind":"info","text":"控制台发来的测试通知","route":"/tasks/demo-1"}'>发通知</button>
  <button id="cmd-reauth-silent" data-cmd="reauth" data-args='{"interactive":false}'>静默续期</button>
  <button id="cmd-reauth" data-cmd="reauth" data-args='{"interactive":true}'>重新登录</button>
  <button id="cmd-sign-out" data-cmd="sign_out">退出登录</button>
  <button id="cmd-retry" data-cmd="retry_connect">重试连接</button>
</div>
<label><input type="checkbox" id="handle-route"> 通知路由由页面自己处理</label>
<pre id="out" class="out">（还没有调用）</pre>
</section>)HTML";
}

}  // namespace

// The title appears twice: as the document title with the console suffix, and escaped in the h1.
std::string console_page(const PageContext& c, const std::string& title) {
  return document(title + " · 溪石舟控制台", "top", data_of(c),
                  header() + "\n<main>\n<h1>" + html_escape(title) + "</h1>\n<p class=\"muted\">路径 <code>" +
                      html_escape(c.path) + "</code></p>\n" + session_section(c) + "\n" +
                      bridge_section() + "\n</main>");
}

// Uses the same layout as console_page, so the session section still shows which cookies arrived
// with the request.
std::string login_page(const PageContext& c) {
  return document("登录 · 溪石舟控制台", "top", data_of(c),
                  header() +
                      "\n<main>\n<h1>请登录</h1>\n<p>会话已失效或还没有登录。</p>\n" +
                      session_section(c) + "\n" + bridge_section() + "\n</main>");
}

// Links and window.open buttons to allowed and other sites, to other schemes (http, mailto, file,
// javascript) and to console paths, each with an id so a queued click action can trigger it.
// data-open buttons call window.open and report whether a window came back.
std::string links_page(const PageContext& c) {
  return document("外部链接 · 溪石舟控制台", "top", data_of(c), header() + R"HTML(
<main>
<h1>外部链接</h1>
<section>
<h2>当前窗口</h2>
<ul class="links">
  <li><a id="link-allowed" href="https://www.quillmarsh.com/help">允许的网址（产品域名）</a></li>
  <li><a id="link-platform" href="https://www.bilibili.com/video/BV1qlm">允许的网址（平台）</a></li>
  <li><a id="link-other" href="https://example.org/elsewhere">其他网站</a></li>
  <li><a id="link-http" href="http://www.quillmarsh.com/plain">http 网址</a></li>
  <li><a id="link-mailto" href="mailto:help@quillmarsh.com">邮件</a></li>
  <li><a id="link-file" href="file:///etc/hostname">本地文件</a></li>
  <li><a id="link-js" href="javascript:document.title='javascript-link-ran'">javascript 链接</a></li>
  <li><a id="link-console" href="/tasks/demo-2">控制台里的页面</a></li>
</ul>
</section>
<section>
<h2>新窗口</h2>
<ul class="links">
  <li><a id="blank-allowed" href="https://www.quillmarsh.com/blank" target="_blank">target=_blank：允许的网址</a></li>
  <li><a id="blank-other" href="https://example.org/blank" target="_blank">target=_blank：其他网站</a></li>
  <li><a id="blank-console" href="/tasks/demo-3" target="_blank">target=_blank：控制台</a></li>
</ul>
<div class="buttons">
  <button id="open-allowed" data-open="https://www.quillmarsh.com/opened">window.open 允许的网址</button>
  <button id="open-other" data-open="https://example.org/opened">window.open 其他网站</button>
  <button id="open-console" data-open="/tasks/demo-4">window.open 控制台</button>
  <button id="open-file" data-open="file:///etc/hostname">window.open 本地文件</button>
</div>
<pre id="out" class="out">（还没有操作）</pre>
</section>
</main>)HTML");
}

// The framed page is served by the other origin and polls the "frame" channel. Actions can
// therefore go to the framed document apart from the top one.
std::string frame_page(const PageContext& c) {
  return document("外源框架 · 溪石舟控制台", "top", data_of(c),
                  header() +
                      "\n<main>\n<h1>外源框架</h1>\n<p>下面的框架来自另一个源 <code>" +
                      html_escape(c.other_origin) +
                      "</code>；框架里的跳转不能打开浏览器。</p>\n<iframe id=\"other-frame\" "
                      "title=\"另一个源\" src=\"" +
                      html_escape(c.other_origin) +
                      "/_frame/embed\"></iframe>\n<pre id=\"out\" class=\"out\"></pre>\n</main>");
}

// kind picks the broken resource. "css" gives a missing style sheet, "import" a dynamic import of
// a missing module, and "error" an error named ChunkLoadError thrown just after the script runs.
// Any other kind, including an empty one, gives a script tag pointing at a missing chunk.
std::string chunk_page(const PageContext& c, const std::string& kind) {
  std::string broken;
  if (kind == "css") {
    broken = "<link rel=\"stylesheet\" href=\"/_next/static/css/app-missing.css\">";
  } else if (kind == "import") {
    broken = "<script type=\"module\">import('/_next/static/chunks/lazy-missing.js');</script>";
  } else if (kind == "error") {
    broken =
        "<script>setTimeout(() => { const e = new Error('Loading chunk 742 failed.'); "
        "e.name = 'ChunkLoadError'; throw e; }, 0);</script>";
  } else {
    broken = "<script src=\"/_next/static/chunks/app-missing.js\"></script>";
  }
  return document("坏脚本块 · 溪石舟控制台", "top", data_of(c),
                  header() + "\n<main>\n<h1>坏脚本块（" + html_escape(kind) +
                      "）</h1>\n<p>这一页引用的脚本块加载失败，守护脚本应当重新载入一次。</p>\n" +
                      broken + "\n</main>");
}

// Has no style sheet and no qlm-page element, so app.js starts with empty page data and reports
// signed_in false. It still polls the "top" channel.
std::string blank_page() {
  return "<!doctype html>\n<html lang=\"zh-CN\" data-channel=\"top\">\n<head>\n<meta "
         "charset=\"utf-8\">\n<title>溪石舟控制台</title>\n<script src=\"/_console/app.js\" "
         "defer></script>\n</head>\n<body>\n</body>\n</html>\n";
}

// Loaded inside the console's iframe, on the "frame" channel, with empty page data. The console
// link is built from the escaped console origin.
std::string embed_page(const std::string& console_origin) {
  std::string o = html_escape(console_origin);
  return document("另一个源", "frame", Json::object(),
                  "<main class=\"embed\">\n<p>这是另一个源里的页面。</p>\n<ul class=\"links\">\n"
                  "  <li><a id=\"frame-link-allowed\" href=\"https://www.quillmarsh.com/in-frame\">框架内：允许的网址</a></li>\n"
                  "  <li><a id=\"frame-link-other\" href=\"https://example.org/in-frame\">框架内：其他网站</a></li>\n"
                  "  <li><a id=\"frame-link-mailto\" href=\"mailto:frame@quillmarsh.com\">框架内：邮件</a></li>\n"
                  "  <li><a id=\"frame-link-console\" href=\"" + o + "/dashboard\">框架内：控制台</a></li>\n"
                  "  <li><a id=\"frame-blank-allowed\" href=\"https://www.quillmarsh.com/frame-blank\" target=\"_blank\">框架内 target=_blank</a></li>\n"
                  "</ul>\n<div class=\"buttons\"><button id=\"frame-open-allowed\" "
                  "data-open=\"https://www.quillmarsh.com/frame-opened\">框架内 window.open</button></div>\n"
                  "<pre id=\"out\" class=\"out\"></pre>\n</main>");
}

// The requested path is escaped before it is shown.
std::string not_found_page(const std::string& path) {
  return "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>找不到页面</title>"
         "<link rel=\"stylesheet\" href=\"/_console/style.css\"></head>\n<body><main><h1>找不到页面</h1>"
         "<p>控制台里没有 <code>" +
         html_escape(path) + "</code>。</p><p><a href=\"/dashboard\">回到工作台</a></p></main></body></html>\n";
}

// A bare page that shows only the status number it was given.
std::string entry_page(int status) {
  return "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>溪石舟控制台</title>"
         "</head>\n<body><p>控制台入口（状态 " +
         std::to_string(status) + "）</p></body></html>\n";
}

// With no request, shows the code form, plus a warning naming the code when one was given. With a
// request, shows the grouped code, the client details and a part that depends on the status.
std::string device_page(const std::optional<Json>& request, const std::string& code) {
  std::string body;
  if (!request) {
    body = "<h1>确认登录</h1>\n";
    if (!code.empty()) body += "<p class=\"warn\">没有找到核对码 <code>" + html_escape(code) + "</code>。</p>\n";
    body +=
        "<form method=\"get\" action=\"/device\"><label>核对码 <input name=\"code\" "
        "autocomplete=\"off\" autofocus></label> <button>下一步</button></form>\n";
  } else {
    const Json& r = *request;
    std::string shown = r.value("display_code", "");
    std::string grouped;
    // Puts a space before every fourth character after the first: "ABCD1234" becomes "ABCD 1234",
    // and "ABCDEFGHI" becomes "ABCD EFGH I".
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (i > 0 && i % 4 == 0) grouped += ' ';
      grouped += shown[i];
    }
    // A missing or non-object client makes every field an em dash; a field is shown only when it
    // is a string.
    const Json client = r.value("client", Json::object());
    auto field = [&](const char* key) {
      return client.is_object() && client.contains(key) && client[key].is_string()
                 ? html_escape(client[key].get<std::string>())
                 : std::string("—");
    };
    body = "<h1>确认登录这台电脑</h1>\n<p class=\"code\" id=\"display-code\">" + html_escape(grouped) +
           "</p>\n<p>请确认电脑上显示的核对码与这里一致。</p>\n<table>"
           "<tr><th>电脑</th><td>" + field("hostname") + "</td></tr>"
           "<tr><th>系统</th><td>" + field("os_version") + "（" + field("os") + "，" + field("arch") + "）</td></tr>"
           "<tr><th>版本</th><td>" + field("app_version") + "</td></tr></table>\n";
    std::string status = r.value("status", "");
    if (status == "pending") {
      // The hidden field carries the ungrouped display code. Both buttons share the name action,
      // so the posted form says which one was pressed.
      body += "<form method=\"post\" action=\"/device\"><input type=\"hidden\" name=\"code\" value=\"" +
              html_escape(shown) +
              "\"><button id=\"approve\" name=\"action\" value=\"approve\">允许登录</button> "
              "<button id=\"deny\" name=\"action\" value=\"deny\" class=\"secondary\">拒绝</button></form>\n";
    } else if (status == "approved") {
      // The callback is escaped for use inside the href attribute.
      body += "<p class=\"ok\" id=\"result\">已允许。回到溪石舟，登录会自动完成。</p>\n<p><a href=\"" +
              html_escape(r.value("callback", "")) + "\">在溪石舟中打开</a></p>\n";
    } else if (status == "denied") {
      body += "<p class=\"warn\" id=\"result\">已拒绝这次登录。</p>\n";
    } else {
      body += "<p class=\"warn\" id=\"result\">这个核对码已过期。</p>\n";
    }
  }
  return "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>确认登录 · 溪石舟</title><link rel=\"stylesheet\" href=\"/_console/style.css\"></head>\n"
         "<body class=\"device\"><main>\n" +
         body + "</main></body></html>\n";
}

// Served as /_console/style.css. body.device narrows main into a card for the device page, and
// .code enlarges the grouped display code.
const char* const kStyleSheet = R"CSS(:root { color-scheme: light; font-family: "Noto Sans CJK SC", system-ui, sans-serif; }
body { margin: 0; background: #f5f6f8; color: #1d2330; }
header { display: flex; gap: .6rem; align-items: center; padding: .8rem 1.4rem; background: #1d3557; color: #fff; }
.tag { font-size: .75rem; padding: .1rem .45rem; border-radius: 999px; background: #e9c46a; color: #1d2330; }
.bridge { margin-left: auto; font-size: .85rem; opacity: .9; }
nav { display: flex; flex-wrap: wrap; gap: .9rem; padding: .6rem 1.4rem; background: #fff; border-bottom: 1px solid #dde1e7; }
nav a, .links a { color: #1d5fbf; text-decoration: none; }
main { max-width: 860px; margin: 0 auto; padding: 1.2rem 1.4rem 2rem; }
h1 { font-size: 1.5rem; margin: .4rem 0 .8rem; }
h2 { font-size: 1.05rem; margin: 1.2rem 0 .5rem; }
h3 { font-size: .95rem; margin: .8rem 0 .4rem; }
section { background: #fff; border: 1px solid #dde1e7; border-radius: 10px; padding: .4rem 1.1rem 1rem; margin-top: 1rem; }
table { border-collapse: collapse; width: 100%; font-size: .9rem; }
th, td { text-align: left; padding: .35rem .5rem; border-bottom: 1px solid #eceff3; vertical-align: top; }
code { font-family: "Noto Sans Mono CJK SC", monospace; word-break: break-all; }
.muted { color: #5d6675; }
.buttons { display: flex; flex-wrap: wrap; gap: .5rem; margin: .6rem 0; }
button { font: inherit; padding: .45rem .9rem; border-radius: 8px; border: 1px solid #1d3557; background: #1d3557; color: #fff; cursor: pointer; }
button.secondary { background: #fff; color: #1d3557; }
.out { background: #f0f2f5; border-radius: 8px; padding: .6rem .8rem; white-space: pre-wrap; min-height: 1.4rem; }
.links { line-height: 1.9; }
iframe { width: 100%; height: 380px; border: 1px solid #dde1e7; border-radius: 10px; background: #fff; }
.embed { padding: .6rem 1rem; }
body.device main { max-width: 480px; margin-top: 3rem; background: #fff; border-radius: 14px; border: 1px solid #dde1e7; }
.code { font-size: 2rem; letter-spacing: .18em; font-weight: 700; text-align: center; margin: 1rem 0; }
.ok { color: #1f7a3f; } .warn { color: #b3261e; }
)CSS";

// Reads the page data ({} if it cannot be read), takes the channel from data-channel, and posts
// each outcome to /_console/report, ignoring failures. It then long-polls /_console/actions one
// request at a time and runs the returned actions in order, awaiting each; a throwing action is
// reported as action-failed and the rest still run. After a failed poll the wait doubles from 1 s
// up to 30 s (1, 2, 4, 8, 16, 30) and goes back to 1 s after a good one.
const char* const kAppScript = R"JS((() => {
  'use strict';
  const bridge = window.__QLM_BRIDGE__;
  const channel = document.documentElement.dataset.channel === 'frame' ? 'frame' : 'top';
  let page = {};
  try {
    const el = document.getElementById('qlm-page');
    page = el ? JSON.parse(el.textContent) : {};
  } catch (e) {
    page = {};
  }
  let handleRoutes = false;

  const report = (r) => {
    r.page = location.pathname + location.search;
    return fetch('/_console/report', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(r),
      cache: 'no-store',
    }).then(() => undefined, () => undefined);
  };
  const describe = (v) => {
    try { return JSON.stringify(v); } catch (e) { return String(v); }
  };
  const show = (text) => {
    const out = document.getElementById('out');
    if (out) out.textContent = text;
  };
  const state = (kind) => ({
    kind,
    bridge: !!bridge,
    top: window.top === window,
    signed_in: !!page.signed_in,
    cookies: page.cookies || {},
    document_cookie: document.cookie,
    title: document.title,
  });

  const invoke = (cmd, args) => {
    const record = (ok, value) => {
      show(cmd + (ok ? ' → ' : ' ✗ ') + describe(value));
      return report({ kind: 'invoke', cmd, args: args === undefined ? null : args, ok,
                      value: value === undefined ? null : value });
    };
    if (!bridge) return record(false, 'no bridge');
    return bridge.invoke(cmd, args).then((v) => record(true, v), (e) => record(false, e));
  };

  const open = (url, target) => {
    const w = window.open(url, target || '_blank');
    show('window.open ' + url + (w ? ' → 打开了' : ' → 被拦下'));
    return report({ kind: 'open', url, opened: !!w });
  };

  const loadedFully = () => new Promise((resolve) => {
    if (document.readyState === 'complete') resolve();
    else window.addEventListener('load', () => resolve(), { once: true });
  }).then(() => (document.fonts ? document.fonts.ready : undefined));

  const run = (a) => {
    switch (a.do) {
      case 'invoke': return invoke(a.cmd, a.args);
      case 'click': {
        const el = document.querySelector(String(a.selector));
        if (el) el.click();
        return report({ kind: 'click', selector: a.selector, found: !!el });
      }
      case 'navigate': location.assign(a.url); return undefined;
      case 'open': return open(a.url, a.target);
      case 'reload': location.reload(); return undefined;
      case 'handle_routes': {
        handleRoutes = !!a.on;
        const box = document.getElementById('handle-route');
        if (box) box.checked = handleRoutes;
        return report({ kind: 'handle_routes', on: handleRoutes });
      }
      case 'state': return report(state('state'));
      case 'where':
        // Where a pointer would click it: its centre in the viewport, once
        // scrolled into sight. Only after the load, as the style sheet may
        // still move it until then.
        return loadedFully().then(() => {
          const el = document.querySelector(String(a.selector));
          if (!el) return report({ kind: 'where', selector: a.selector, found: false });
          el.scrollIntoView({ block: 'center', inline: 'center' });
          const r = el.getBoundingClientRect();
          return report({ kind: 'where', selector: a.selector, found: true,
                          x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });
        });
      default: return report({ kind: 'unknown-action', action: String(a.do) });
    }
  };

  window.addEventListener('quillmarsh:notification-open', (e) => {
    const route = e.detail && e.detail.route !== undefined ? e.detail.route : null;
    if (handleRoutes) e.preventDefault();
    show('通知路由 ' + describe(route) + (handleRoutes ? '（页面自己处理）' : ''));
    report({ kind: 'notification-open', route, handled: handleRoutes });
  });

  const badge = document.getElementById('bridge');
  if (badge) badge.textContent = bridge ? '桌面桥接：可用' : '桌面桥接：无';
  document.querySelectorAll('[data-cmd]').forEach((b) => {
    b.addEventListener('click', () => {
      let args;
      try { args = b.dataset.args ? JSON.parse(b.dataset.args) : undefined; } catch (e) { args = undefined; }
      invoke(b.dataset.cmd, args);
    });
  });
  document.querySelectorAll('[data-open]').forEach((b) => {
    b.addEventListener('click', () => open(b.dataset.open));
  });
  const box = document.getElementById('handle-route');
  if (box) box.addEventListener('change', () => { handleRoutes = box.checked; });

  report(state('loaded'));

  // Actions queued through the control endpoint, one long poll at a time.
  let pause = 1000;
  const next = () => {
    fetch('/_console/actions?channel=' + channel, { cache: 'no-store' })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
      .then(async (actions) => {
        pause = 1000;
        for (const a of Array.isArray(actions) ? actions : []) {
          try {
            await run(a);
          } catch (e) {
            await report({ kind: 'action-failed', action: String(a.do), error: String(e) });
          }
        }
      })
      .then(() => setTimeout(next, 0), () => {
        setTimeout(next, pause);
        pause = Math.min(pause * 2, 30000);
      });
  };
  next();
})();
)JS";

}  // namespace qlm_cloud
