// An in-page stand-in for the desktop shell's bridge: fixed replies per command,
// rejections per command, every call recorded in window.__calls.
// Installed with page.addInitScript(fakeCore, config) before the page loads.
export function fakeCore(cfg) {
  const calls = [];
  const listeners = {};
  const hold = new Set(cfg.hold || []);
  window.__calls = calls;
  window.__emit = (event, payload) => { for (const fn of listeners[event] || []) fn(payload); };
  // Commands in cfg.hold reject until window.__release() is called.
  window.__release = () => { hold.clear(); };
  const updater = cfg.update ? {
    check: () => Promise.resolve({
      version: cfg.update,
      downloadAndInstall: () => { calls.push(['updater:download_and_install', null]); return Promise.resolve(); },
    }),
  } : undefined;
  window.__VELTHORNE__ = {
    updater,
    relaunch() { calls.push(['relaunch', null]); return Promise.resolve(); },
    invoke(cmd, args) {
      calls.push([cmd, JSON.parse(JSON.stringify(args ?? null))]);
      if (hold.has(cmd)) return Promise.reject('core not ready');
      if (cfg.errors && cmd in cfg.errors) return Promise.reject(cfg.errors[cmd]);
      const seq = cfg.sequences && cfg.sequences[cmd];
      if (seq && seq.length) return Promise.resolve(seq.length > 1 ? seq.shift() : seq[0]);
      const r = cfg.replies && cmd in cfg.replies ? cfg.replies[cmd] : null;
      return Promise.resolve(JSON.parse(JSON.stringify(r)));
    },
    listen(event, fn) {
      (listeners[event] = listeners[event] || []).push(fn);
      return Promise.resolve(() => { listeners[event] = listeners[event].filter((f) => f !== fn); });
    },
  };
}

// A state object of the core's shape with the given roles running.
export function coreState({ provider = false, gateway = false, settings = {} } = {}) {
  const role = (running, peer) => ({
    status: { running, pid: running ? 7 : null, peer_id: running ? peer : null, engines: [], announced: 0, relays: 0, exited: null },
    logs: running ? ['line one', 'line two'] : [],
  });
  return {
    provider: role(provider, '12D3KooWProviderTestPeer000000000000000001'),
    gateway: role(gateway, '12D3KooWGatewayTestPeer0000000000000000002'),
    settings: { bootstraps: [], gateway_port: 16527, engine_autostart: true, search_url: '', verbose_logs: false, device_name: '', shared_models: [], sharing_enabled: provider, resume_on_launch: true, schema_version: 2, ...settings },
    agent_found: true, gateway_url: 'http://127.0.0.1:16527/v1', resumed_on_launch: false, share_policy_reset: false,
  };
}
