// The browser tests' one stand-in for the host bridge, put in place before a
// page loads (page.addInitScript(fakeHost, init)). It records every command
// and subscription in window.__host.calls, and each call again in
// window.__host.answered once the page has its answer or refusal; answers
// the host commands from its own state and `core_call` through an exposed
// fixture core (window.__qlmFixtureCore), rejects on demand, holds answers
// until the test releases them (window.__release), and window.__emit sends
// an event.

// What the fake host answers, unless a test changes it on the page's `__host`.
export const HOST_DEFAULTS = {
  coreState: { phase: "ready", restarts: 0, message: null },
  pendingRoute: null,
  offline: false,
  shellInfo: { version: "0.3.6", os: "linux", autostart: true, update_channel: "stable" },
  // The sign-in view that `shell_view` answers.
  shellView: { phase: "signed_out", message: null },
  // What set_autostart answers, when the login item does not follow the request.
  autostartAnswer: null,
  // The update check_update finds (then held as pending, as the host does), and the one held now.
  checkUpdate: null,
  pendingUpdate: null,
  // Command name -> the value it rejects with.
  failing: {},
  // Names of commands whose answers wait for window.__release(name).
  held: [],
  // When set, every command rejects with this value (a host that answers nothing yet).
  refuseAll: undefined,
};

export function fakeHost(init) {
  const host = { ...init, calls: [], answered: [], listeners: {}, releases: {} };
  window.__host = host;
  const answer = async (command, args) => {
    if (host.held.includes(command)) {
      await new Promise((resolve) => (host.releases[command] ??= []).push(resolve));
    }
    if (host.refuseAll !== undefined) throw host.refuseAll;
    if (Object.hasOwn(host.failing, command)) throw host.failing[command];
    switch (command) {
      case "core_call": {
        const r = await window.__qlmFixtureCore(args.method, args.path, args.body);
        if (r.unavailable) throw { kind: "unavailable" };
        if (r.status >= 400) throw { body: r.body ?? null, code: r.status, kind: "status" };
        return r.body ?? null;
      }
      case "core_state":
        return host.coreState;
      case "take_pending_route": {
        const route = host.pendingRoute;
        host.pendingRoute = null;
        return route;
      }
      case "connectivity":
        return { offline: host.offline };
      case "shell_info":
        return host.shellInfo;
      case "shell_view":
        return { view: host.shellView, version: host.shellInfo.version, console_host: "app.quillmarsh.com" };
      case "retry_connect":
      case "auth_start":
      case "auth_cancel":
      case "open_local":
      case "reveal_file":
        return null;
      case "set_autostart":
        host.shellInfo = { ...host.shellInfo, autostart: args.enabled };
        return host.autostartAnswer ?? args.enabled;
      case "set_update_channel":
        if (args.channel !== "stable" && args.channel !== "beta") throw "无效的更新渠道";
        host.shellInfo = { ...host.shellInfo, update_channel: args.channel };
        return null;
      case "check_update":
        host.pendingUpdate = host.checkUpdate;
        return host.checkUpdate;
      case "pending_update":
        return host.pendingUpdate;
      case "install_update": {
        const update = host.pendingUpdate;
        host.pendingUpdate = null;
        if (update === null) throw "请先检查更新";
        // The application restarts: no answer comes.
        return new Promise(() => {});
      }
      default:
        // As the host answers a command it does not know.
        throw `Command ${command} not found`;
    }
  };
  window.__QLM_BRIDGE__ = {
    invoke(command, args) {
      const call = { command, args: args ?? null };
      host.calls.push(call);
      const answered = answer(command, args ?? {});
      // Runs before the page's own handlers of the answer, in the same turn.
      const done = () => host.answered.push(call);
      answered.then(done, done);
      return answered;
    },
    async listen(event, handler) {
      host.calls.push({ listen: event });
      (host.listeners[event] ??= new Set()).add(handler);
      return () => host.listeners[event].delete(handler);
    },
  };
  // Lets the held calls of a command answer.
  window.__release = (command) => {
    for (const resolve of host.releases[command]?.splice(0) ?? []) resolve();
  };
  window.__emit = (event, payload) => {
    for (const handler of host.listeners[event] ?? []) handler(payload);
  };
}
