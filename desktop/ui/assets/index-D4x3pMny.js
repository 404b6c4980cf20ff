// Velthorne desktop page: one module, no framework. Views are sections of
// index.html shown one at a time; everything talks to the core through invoke().
//
// Native bridge (injected by the desktop shell before this module runs):
//   window.__VELTHORNE__ = {
//     invoke(command, args) -> Promise<reply>   (rejects with the error text)
//     listen(event, handler) -> Promise<unlisten function>   handler(payload)
//     updater?: { check() -> Promise<null | { version, downloadAndInstall() -> Promise }> }
//     relaunch?() -> Promise
//   }
// Without it the in-page sample backend answers every command.

// ---------------------------------------------------------------- helpers

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// Every outside text goes through these before it is placed into markup.
export function esc(v) {
  return String(v ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}
export function escAttr(v) {
  return esc(v).replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function shortSide(id) {
  const s = String(id ?? '');
  if (!s) return '—';
  return s.length > 20 ? `${s.slice(0, 10)}…${s.slice(-6)}` : s;
}
export function shortTable(id) {
  const s = String(id ?? '');
  if (!s) return '—';
  return s.length > 18 ? `${s.slice(0, 12)}…${s.slice(-4)}` : s;
}
export function fmtDuration(secs) {
  const s = Math.max(0, Math.floor(Number(secs) || 0));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}
export function fmtAge(ts, now = Date.now()) {
  const secs = Math.max(0, (now - Number(ts)) / 1000);
  if (secs < 60) return `${Math.round(secs)}s ago`;
  if (secs < 3600) return `${Math.round(secs / 60)}m ago`;
  if (secs < 86400) return `${Math.round(secs / 3600)}h ago`;
  return `${Math.round(secs / 86400)}d ago`;
}
export function fmtCompact(v) {
  const n = Math.round(Number(v) || 0);
  if (Math.abs(n) >= 10000) return `${Math.round(n / 1000)}k`;
  if (Math.abs(n) >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(n);
}
export function fmtMem(bytes) {
  const b = Number(bytes) || 0;
  if (b <= 0) return '—';
  const gb = b / 2 ** 30;
  if (gb >= 10) return `${Math.round(gb)} GB`;
  return `${gb.toFixed(1).replace(/\.0$/, '')} GB`;
}
export function fmtGrouped(n, sign = false) {
  const r = Math.round(Number(n) || 0);
  const txt = Math.abs(r).toLocaleString('en-US');
  return r < 0 ? `−${txt}` : `${sign ? '+' : ''}${txt}`;
}
function repBadge(score) {
  if (score == null || !isNum(Number(score))) return '<span class="badge">—</span>';
  const r = Math.round(Number(score));
  const cls = r >= 66 ? 'good' : r >= 40 ? 'warn' : '';
  return `<span class="badge ${cls}">${r}</span>`;
}
export function displayName(id) {
  const s = String(id ?? '');
  if (/\.gguf$/i.test(s) || /^[\/~]/.test(s) || /^[A-Za-z]:[\/\\]/.test(s)) {
    const last = s.split(/[\/\\]/).filter(Boolean).pop() || s;
    return last.replace(/\.gguf$/i, '');
  }
  return s;
}
export function category(id) {
  const s = String(id ?? '');
  if (/coder|code/i.test(s)) return 'code';
  if (/flux|sdxl|stable|image/i.test(s)) return 'image';
  if (/embed|nomic/i.test(s)) return 'embeddings';
  return 'chat';
}
const FAMILIES = [
  [/qwen/i, 'Q', '#6d49c4'], [/llama|tinyllama/i, 'L', '#0866ff'], [/gemma/i, 'G', '#1a73e8'],
  [/mistral|mixtral/i, 'M', '#fa5210'], [/phi/i, 'φ', '#12a3a6'], [/deepseek/i, 'DS', '#4d6bfe'],
  [/flux|sdxl|stable/i, 'F', '#111418'], [/nomic|embed/i, 'N', '#127a6b'],
];
const FALLBACK_COLOURS = ['#64748b', '#0891b2', '#7c3aed', '#db2777', '#ca8a04', '#059669'];
export function modelBadge(id) {
  const s = String(id ?? '');
  for (const [re, letter, colour] of FAMILIES) if (re.test(s)) return { letter, colour };
  if (!s) return { letter: '?', colour: FALLBACK_COLOURS[0] };
  return { letter: s[0].toUpperCase(), colour: FALLBACK_COLOURS[s.charCodeAt(0) % 6] };
}
function badgeHtml(id) {
  const b = modelBadge(id);
  return `<span class="mbadge" style="background:${b.colour}">${esc(b.letter)}</span>`;
}
function modelCell(id) {
  return `<span class="model">${badgeHtml(id)}<span class="mname">${esc(displayName(id))}</span></span>`;
}
export function seriesColour(name) {
  let h = 0;
  for (const ch of String(name)) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return `hsl(${h} 60% 55%)`;
}
function fmtDate(ms) {
  const n = Number(ms);
  if (!isNum(n) || n <= 0) return '—';
  // Card times are in seconds, swarm times in milliseconds.
  return new Date(n < 1e12 ? n * 1000 : n).toLocaleDateString();
}

// ---------------------------------------------------------------- storage

function sget(key, def) {
  try {
    const raw = localStorage.getItem(key);
    if (raw == null) return def;
    return JSON.parse(raw);
  } catch { return def; }
}
function sset(key, val) {
  try { localStorage.setItem(key, JSON.stringify(val)); } catch { /* ignored */ }
}

// ---------------------------------------------------------------- event bus

const listeners = new Map();
function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
  return () => {
    const l = listeners.get(name) || [];
    const i = l.indexOf(fn);
    if (i >= 0) l.splice(i, 1);
  };
}
function emit(name, ...args) {
  for (const fn of [...(listeners.get(name) || [])]) {
    try { fn(...args); } catch (e) { console.error(name, e); }
  }
}

// ---------------------------------------------------------------- icons

const ICONS = {
  plus: 'M12 5v14M5 12h14', activity: 'M3 12h4l3-8 4 16 3-8h4', plug: 'M9 2v6M15 2v6M6 8h12v4a6 6 0 0 1-12 0zM12 18v4',
  grid: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z', share: 'M4 12v8h16v-8M12 3v12M7 8l5-5 5 5',
  users: 'M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM2 21a7 7 0 0 1 14 0M17 3a4 4 0 0 1 0 8M22 21a7 7 0 0 0-4-6',
  cpu: 'M6 6h12v12H6zM9 9h6v6H9zM9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4',
  list: 'M8 6h13M8 12h13M8 18h13M3 6h1M3 12h1M3 18h1', pulse: 'M3 12h3l2-5 4 10 3-7 2 2h4',
  gear: 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM12 2v3M12 19v3M4.2 4.2l2.1 2.1M17.7 17.7l2.1 2.1M2 12h3M19 12h3M4.2 19.8l2.1-2.1M17.7 6.3l2.1-2.1',
  search: 'M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zM21 21l-5-5', side: 'M3 4h18v16H3zM9 4v16',
  back: 'M15 5l-7 7 7 7', fwd: 'M9 5l7 7-7 7', moon: 'M20 14A8 8 0 1 1 10 4a6 6 0 0 0 10 10z',
  clip: 'M21 11l-9 9a5 5 0 0 1-7-7l9-9a3.5 3.5 0 0 1 5 5l-9 9a2 2 0 0 1-3-3l8-8', mic: 'M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5 11a7 7 0 0 0 14 0M12 18v3',
};
function icon(name) {
  const d = ICONS[name];
  return d ? `<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="${d}"/></svg>` : '';
}

// ---------------------------------------------------------------- sample backend
// Answers every command with sample data of the core's shapes, reading the same
// argument keys, so the page runs in a plain browser. The replies that depend
// on the machine (coding tools, install plans and install progress) are the
// core's own on a sample machine, kept in sample-core.json: the desktop's
// tests hold that file against the real core.

let sampleCore = null;
const loadSampleCore = () => (sampleCore ||= fetch('sample-core.json').then((r) => r.json()));

const SAMPLE_MODELS = ['qwen3:1.7b', 'granite4.1:3b'];
const SAMPLE = {
  providerPeer: '12D3KooWSamp1eProv1derXk3mQ9rT2vW7yZ4aB6cD',
  gatewayPeer: '12D3KooWSamp1eGatewayLp8nR3sU5wX2zA7bC9dE',
  velthornePeer: 'vt1sampleprovider0000000000000000000000',
  relay: '12D3KooWRe1ayInfraHg5jK7mN9pQ2rS4tV6xY8zA',
};

function randHex(n) {
  const a = new Uint8Array(Math.ceil(n / 2));
  crypto.getRandomValues(a);
  return Array.from(a, (b) => b.toString(16).padStart(2, '0')).join('').slice(0, n);
}
const b64 = (s) => btoa(unescape(encodeURIComponent(s)));
// A whole share-policy document, as the core replies one.
const samplePolicy = (mode, consent) => ({
  version: 3, mode, models: [], scopes: {}, default_scope: 'global', global_consent: {},
  default_global_consent: consent, allow_remote_publish: true,
});

function createSampleBackend() {
  const m = {
    provider: false, gateway: false,
    policy: samplePolicy('all', 1787000000000),
    sharedModels: [], cards: [], swarms: [], connected: new Set(),
    installed: ['ollama'], running: ['ollama'], cli: false, integrated: false,
    enrollKey: randHex(64), startedAt: Date.now(),
    progress: [],
  };
  const now = () => Date.now();
  const isShared = (p, id) => {
    if (p.mode === 'all' || (p.models || []).includes(id)) {
      const scopes = p.scopes || {};
      const scope = scopes[id] ?? p.default_scope ?? 'global';
      if (scope !== 'global') return false;
      const consent = id in scopes ? (p.global_consent || {})[id] : p.default_global_consent;
      return consent != null;
    }
    return false;
  };
  const announcedModels = () => SAMPLE_MODELS.filter((id) => isShared(m.policy, id));
  const roleStatus = (running, peer, kind) => ({
    status: {
      running, pid: running ? (kind === 'provider' ? 4242 : 4243) : null, peer_id: running ? peer : null,
      engines: running && kind === 'provider' ? 'auto-detected 1 engine(s): ollama' : null,
      announced: running && kind === 'provider' ? announcedModels().length : null,
      relays: running ? 1 : 0, exited: null,
    },
    logs: running ? [`velthorne-agent: node up — libp2p=${peer} velthorne=${SAMPLE.velthornePeer}`, `${kind}: listening`] : [],
  });
  const sampleCard = (model, swarm) => {
    const signed = now();
    return {
      schema_version: swarm ? 2 : 1, velthorne_peer_id: SAMPLE.velthornePeer, libp2p_peer_id: SAMPLE.providerPeer,
      public_key: '0'.repeat(64), model_id: model,
      canonical_id: model.includes('/') ? model : `${model.replace(':', '/')}/int4/mockhash1234`,
      weight_hash: '', capability: { params: '3.0B', context_length: 8192, max_output_tokens: 2048, modalities: ['text'] },
      pricing_mode: 'reciprocal', rate_card: null, aup_flags: { uncensored: false, nsfw: false }, region: 'us',
      addr_hints: [], swarm_public_key: swarm || '', signed_at: signed, expires_at: signed + 720 * 3600 * 1000,
      sig_alg: 1, signature: 'ab'.repeat(32),
    };
  };
  const snapshot = () => {
    const t = now();
    const peers = [
      { peer_id: SAMPLE.relay, quic_direct_v4: true, quic_direct_v6: false, tcp_direct: true, tcp_relay: false, failure_streak: 0, path: 'direct' },
      { peer_id: '12D3KooWPeerAlphaQw3eR5tY7uI9oP1aS3dF5gH', quic_direct_v4: true, quic_direct_v6: true, tcp_direct: true, tcp_relay: false, failure_streak: 0, path: 'direct' },
      { peer_id: '12D3KooWPeerBravoZx2cV4bN6mL8kJ1hG3fD5sA', quic_direct_v4: false, quic_direct_v6: false, tcp_direct: false, tcp_relay: true, failure_streak: 1, path: 'relay' },
      { peer_id: '12D3KooWPeerCharlieMn7bV5cX3zL1kJ9hG7fD', quic_direct_v4: true, quic_direct_v6: false, tcp_direct: false, tcp_relay: true, failure_streak: 0, path: 'mixed' },
    ];
    const served = Math.floor((t - m.startedAt) / 1000) * 3 + 1200;
    return {
      libp2p_peer_id: m.provider ? SAMPLE.providerPeer : SAMPLE.gatewayPeer,
      uptime_secs: Math.floor((t - m.startedAt) / 1000) + 3725,
      network: {
        nat: { nat_type: 'port-restricted', is_public: false }, autonat_private: true, ipv6_capable: false,
        kad_server_mode: false, kad_routing_peers: 14, network_generation: 3,
        listen_addrs: ['/ip4/0.0.0.0/tcp/4111', '/ip4/0.0.0.0/udp/4111/quic-v1'], external_addrs: [],
        relay_reservations: [`/ip4/203.0.113.7/tcp/4001/p2p/${SAMPLE.relay}/p2p-circuit`],
        peers,
        known_models: ['qwen3:1.7b', 'llama3.1:8b', 'deepseek-coder:6.7b', 'nomic-embed-text', 'flux-schnell'],
        known_providers: [
          { model_id: 'llama3.1:8b', velthorne_peer_id: 'vt1alpha', libp2p_peer_id: peers[1].peer_id },
          { model_id: 'llama3.1:8b', velthorne_peer_id: 'vt1bravo', libp2p_peer_id: peers[2].peer_id },
          { model_id: 'deepseek-coder:6.7b', velthorne_peer_id: 'vt1charlie', libp2p_peer_id: peers[3].peer_id },
          { model_id: 'qwen3:1.7b', velthorne_peer_id: 'vt1alpha', libp2p_peer_id: peers[1].peer_id },
        ],
        counters: { dcutr_successes: 2, dcutr_failures: 1, reversal_dials: 0, reversal_successes: 0, tier_connect_success: 5 },
      },
      transfers: {
        requests_served: m.provider ? 12 : 0, tokens_served: m.provider ? served : 0, serve_errors: 0, aup_refusals: 0,
        receipts_ledgered: m.provider ? 11 : 0, requests_consumed: 3, tokens_consumed: 640,
        per_model: m.provider ? { 'qwen3:1.7b': { requests: 12, tokens: served, avg_native_tps: 41.6 } } : {},
        consumed_per_model: { 'llama3.1:8b': { requests: 3, tokens: 640, avg_native_tps: 28.2 } },
        recent: [
          ...(m.provider ? [{ ts_ms: t - 42000, kind: 'served', model: 'qwen3:1.7b', counterparty: peers[1].peer_id, tokens: 312 }] : []),
          { ts_ms: t - 600000, kind: 'used', model: 'llama3.1:8b', counterparty: peers[2].peer_id, tokens: 640 },
        ],
      },
      economy: {
        role: m.provider ? 'provider' : 'consumer',
        reputation: [{ velthorne_peer_id: 'vt1alpha', score: 82 }, { velthorne_peer_id: 'vt1bravo', score: 51 }, { velthorne_peer_id: 'vt1charlie', score: 23 }],
        credit: [{ libp2p_peer_id: peers[1].peer_id, balance: 5120 }], avg_reputation: 52, total_credit: 5120,
      },
      ...(m.provider ? { share: { share_mode: m.policy.mode, shared_models: m.policy.models || [], announced_models: announcedModels() } } : {}),
    };
  };
  const swarmOf = (key) => m.swarms.find((s) => s.swarm_public_key === key);
  const fingerprint = (hex) => hex.slice(0, 16).toUpperCase().replace(/(.{4})(?=.)/g, '$1 ');
  const thinkAnswer = '<think>The user wants a short demo. Plan: greet, then show a code sample.</think>Here is a tiny example:\n\n```python\ndef greet(name):\n    # say hello\n    return f"hello {name}"\n```\n\nCall `greet("you")` to try it.';
  const handlers = {
    start_provider() { m.provider = true; return null; },
    stop_provider() { m.provider = false; return null; },
    start_gateway() { m.gateway = true; return null; },
    stop_gateway() { m.gateway = false; return null; },
    save_settings(a) { m.sharedModels = (a.settings && a.settings.shared_models) || m.sharedModels; return null; },
    save_share_policy(a) { m.policy = { ...samplePolicy('all', null), ...(a.policy || {}) }; return null; },
    read_share_policy() { return JSON.parse(JSON.stringify(m.policy)); },
    reset_share_policy() { m.policy = samplePolicy('list', null); return null; },
    export_card(a) {
      const model = a.model || 'qwen3:1.7b';
      return { card: sampleCard(model, a.swarm), magnet: `velthorne:card:${a.swarm ? 'priv.' : ''}${b64(`mock-card:${model}`)}` };
    },
    preview_card(a) {
      const input = String(a.input ?? '').trim();
      if (!(input.startsWith('velthorne:card:') || input.startsWith('{'))) throw 'card crypto error: not an velthorne:card: string';
      return sampleCard('granite4.1:3b', input.includes('card:priv.') ? 'f'.repeat(64) : null);
    },
    import_card(a) {
      const card = handlers.preview_card(a);
      m.cards = m.cards.filter((c) => !(c.libp2p_peer_id === card.libp2p_peer_id && c.model_id === card.model_id));
      m.cards.push(card);
      return card;
    },
    take_pending_card() { return null; },
    list_cards() { return m.cards.slice(); },
    remove_imported_card(a) {
      const before = m.cards.length;
      m.cards = m.cards.filter((c) => !(c.libp2p_peer_id === a.libp2pPeerId && c.model_id === a.modelId));
      return before - m.cards.length;
    },
    list_swarms() { return JSON.parse(JSON.stringify(m.swarms)); },
    create_swarm(a) {
      const key = randHex(64);
      const view = { swarm_public_key: key, fingerprint: fingerprint(key), label: a.label || 'Swarm', role: 'owner', members: [], member_count: 0, revoked_count: 0, credential_expires_at: null, member_can_control: false, control_credential_expires_at: null, created_at: now() };
      m.swarms.push(view);
      return view;
    },
    swarm_enroll_request(a) {
      const role = a.role || 'consume';
      const label = a.label || 'device';
      const part = (kind) => ({
        request: { schema_version: 1, swarm_public_key: a.swarm || '', member_velthorne_peer_id: SAMPLE.velthornePeer, member_public_key: randHex(64), label, requested_at: now(), sig_alg: 1, signature: randHex(128) },
        magnet: `velthorne:enroll:${b64(`mock-enroll:${kind}:${label}`)}`,
      });
      return { consume: role === 'control' ? null : part('consume'), control: role === 'consume' ? null : part('control') };
    },
    preview_enroll_request(a) {
      const t = String(a.request ?? '').trim();
      if (!(t.startsWith('velthorne:enroll:') || t.startsWith('{'))) throw 'not an velthorne:enroll: string';
      return { schema_version: 1, swarm_public_key: '', member_velthorne_peer_id: SAMPLE.velthornePeer, member_public_key: m.enrollKey, label: "Sam's laptop", requested_at: now(), sig_alg: 1, signature: 'cd'.repeat(64) };
    },
    swarm_approve_member(a) {
      const sw = swarmOf(a.swarmPublicKey);
      if (!sw) throw 'unknown swarm';
      const expires = now() + (a.ttlSecs ?? 7776000) * 1000;
      const grant = a.grant || 'consume';
      const issue = (control) => {
        const key = control ? randHex(64) : m.enrollKey;
        sw.members.push({ member_public_key: key, fingerprint: fingerprint(key), member_velthorne_peer_id: SAMPLE.velthornePeer, label: `${a.memberLabel || 'member'}${control ? ' (control)' : ''}`, issued_at: now(), expires_at: expires });
        sw.member_count = sw.members.length;
        return {
          credential: { schema_version: control ? 2 : 1, swarm_public_key: sw.swarm_public_key, member_public_key: key, member_velthorne_peer_id: SAMPLE.velthornePeer, swarm_label: sw.label, capabilities: control ? 2 : 1, issued_at: now(), expires_at: expires, sig_alg: 1, signature: randHex(128) },
          magnet: `velthorne:cred:${b64('mock-cred')}${control ? '.control' : '.serve'}`,
        };
      };
      const res = { consume: grant === 'control' ? null : issue(false), control: grant === 'consume' ? null : issue(true) };
      m.enrollKey = randHex(64);
      return res;
    },
    swarm_revoke_member(a) {
      const sw = swarmOf(a.swarmPublicKey);
      if (sw) {
        sw.members = sw.members.filter((x) => x.member_public_key !== a.memberPublicKey);
        sw.member_count = sw.members.length;
        sw.revoked_count += 1;
      }
      return null;
    },
    forget_swarm(a) { m.swarms = m.swarms.filter((s) => s.swarm_public_key !== a.swarmPublicKey); return null; },
    preview_swarm_credential(a) {
      const t = String(a.credential ?? '').trim();
      if (!(t.startsWith('velthorne:cred:') || t.startsWith('{'))) throw 'not an velthorne:cred: string';
      const control = t.endsWith('.control');
      return { schema_version: control ? 2 : 1, swarm_public_key: 'e'.repeat(64), member_public_key: randHex(64), member_velthorne_peer_id: SAMPLE.velthornePeer, swarm_label: 'Home rig', capabilities: control ? 2 : 1, issued_at: now(), expires_at: now() + 2160 * 3600 * 1000, sig_alg: 1, signature: 'ef'.repeat(64) };
    },
    swarm_accept_credential(a) {
      const cred = String(a.credential ?? '').trim();
      const canControl = !!(a.controlCredential && String(a.controlCredential).trim()) || cred.endsWith('.control');
      const exp = now() + 2160 * 3600 * 1000;
      const key = randHex(64);
      const view = { swarm_public_key: key, fingerprint: fingerprint(key), label: a.label || 'Home rig', role: 'member', members: [], member_count: 0, revoked_count: 0, credential_expires_at: exp, created_at: now(), member_can_control: canControl, control_credential_expires_at: canControl ? exp : null };
      m.swarms.push(view);
      return view;
    },
    swarm_remote_scope(a) { return `scope of ${a.model} set to ${a.scope}`; },
    gateway_health() { return m.gateway; },
    connector_test() {
      if (!m.gateway) throw 'gateway unreachable on :16527 — is Velthorne sharing/serving?';
      return 'granite4.1:3b';
    },
    async connector_status() {
      return (await loadSampleCore()).connector_status.map((r) => ({ ...r, connected: m.connected.has(r.key) }));
    },
    connector_preview(a) {
      const warn = { continue: "Continue's config.yaml will be reformatted (comments/spacing are not preserved). The original is backed up.", hermes: "Hermes' config.yaml will be reformatted (comments/spacing are not preserved). The original is backed up." };
      return { key: a.key, kind: a.key, path: `~/.config/${a.key}/config`, action: 'create', preview: `# ${a.key} → http://127.0.0.1:16527/v1\nmodel: velthorne/auto\n`, warning: warn[a.key] || null };
    },
    connector_apply(a) { m.connected.add(a.key); return { key: a.key, path: `~/.config/${a.key}/config`, backup: null, action: 'added' }; },
    connector_disconnect(a) { m.connected.delete(a.key); return { key: a.key, path: `~/.config/${a.key}/config`, action: 'restored' }; },
    open_gui() { return null; },
    get_state() {
      let reset = false;
      try {
        if (localStorage.getItem('vt_mock_policy_reset') === '1') { reset = true; localStorage.removeItem('vt_mock_policy_reset'); }
      } catch { /* ignored */ }
      return {
        provider: roleStatus(m.provider, SAMPLE.providerPeer, 'provider'),
        gateway: roleStatus(m.gateway, SAMPLE.gatewayPeer, 'gateway'),
        settings: { bootstraps: [], gateway_port: 16527, engine_autostart: true, search_url: '', verbose_logs: false, device_name: '', shared_models: m.sharedModels, sharing_enabled: m.provider, resume_on_launch: true, schema_version: 2 },
        agent_found: true, gateway_url: 'http://127.0.0.1:16527/v1', resumed_on_launch: false, share_policy_reset: reset,
      };
    },
    system_info() { return { os: 'linux', arch: 'x86_64', cpu: 'Sample CPU 8-core', ram_bytes: 32 * 2 ** 30, gpus: [{ name: 'Sample GPU', vram_bytes: 8 * 2 ** 30, unified: false }] }; },
    detect_engines_now() {
      const urls = { ollama: 'http://127.0.0.1:11434', 'lm-studio': 'http://127.0.0.1:1234' };
      return m.running.map((e) => ({ label: e, url: urls[e] || 'http://127.0.0.1:8080', models: e === 'ollama' ? SAMPLE_MODELS.slice() : [] }));
    },
    installed_engines() { return m.installed.slice(); },
    run_engine(a) { if (!m.running.includes(a.engine)) m.running.push(a.engine); if (!m.installed.includes(a.engine)) m.installed.push(a.engine); return null; },
    async install_plan(a) {
      const e = String(a.engine ?? '');
      const plans = (await loadSampleCore()).install_plan;
      // An engine without a plan answers as the core does for one it does not know.
      const p = Object.hasOwn(plans, e) ? plans[e] : { ...plans.whisper, blocker: `no installer for engine '${e}'` };
      return { ...p, engine: e, already_installed: m.installed.includes(e) };
    },
    async install_engine(a) {
      // As the core: an engine already there is done at once, a blocker is
      // the one error; otherwise the core's events of the sample machine.
      // The reply comes when the install has ended.
      const e = String(a.engine ?? '');
      const plan = await handlers.install_plan(a);
      const events = (await loadSampleCore()).install_engine;
      let steps;
      if (plan.already_installed) steps = [{ engine: e, kind: 'done', message: `${e} is already installed` }];
      else if (plan.blocker) steps = [{ engine: e, kind: 'error', message: plan.blocker }];
      else steps = events[e] || [{ engine: e, kind: 'error', message: `no installer for engine '${e}'` }];
      for (const s of steps) {
        await sleep(450);
        if (s.kind === 'done' && !m.installed.includes(e)) m.installed.push(e);
        for (const fn of [...m.progress]) fn({ ...s });
      }
      const last = steps[steps.length - 1];
      if (last.kind === 'error') throw last.message;
      return null;
    },
    status_snapshot() { return m.provider || m.gateway ? snapshot() : null; },
    async chat_completion(a) {
      await sleep(400);
      const msgs = a.messages || [];
      const last = String((msgs[msgs.length - 1] || {}).content ?? '');
      let content = `You asked: “${last.slice(0, 80)}”. This is the sample backend answering — connect the desktop app to reach real models.`;
      if (/empty/i.test(last)) content = '';
      else if (/think/i.test(last)) content = thinkAnswer;
      return {
        choices: [{ message: { content, role: 'assistant' } }],
        usage: { completion_tokens: content ? 42 : 0 },
        velthorne: { engine: { native_tps: 38.4 }, hops_ms: { network_rtt: 23 } },
        model: a.model,
      };
    },
    web_search() { return []; },
    load_sessions() { return ''; },
    save_sessions() { return null; },
    save_stats() { return null; },
    load_stats() {
      const h = Math.floor(now() / 3600000);
      const buckets = {};
      for (let i = 0; i < 72; i += 5) buckets[h - i] = { s: 400 + i * 30, u: i % 2 ? 120 : 0 };
      return JSON.stringify({ models: {
        'qwen3:1.7b': { firstServed: now() - 3 * 86400000, firstUsed: null, servedTotal: 9800, usedTotal: 0, lastServed: 0, lastUsed: 0, buckets },
        'llama3.1:8b': { firstServed: null, firstUsed: now() - 86400000, servedTotal: 0, usedTotal: 1200, lastServed: 0, lastUsed: 0, buckets: { [h - 2]: { s: 0, u: 1200 } } },
        'mistral:7b': { firstServed: now() - 20 * 86400000, firstUsed: null, servedTotal: 5400, usedTotal: 0, lastServed: 0, lastUsed: 0, buckets: { [h - 200]: { s: 5400, u: 0 } } },
      } });
    },
    device_hostname() { return 'sample-workstation'; },
    app_version() { return '0.9.0'; },
    export_logs() { return '~/Downloads/velthorne-logs.txt'; },
    appimage_status() {
      let is = false;
      try { is = localStorage.getItem('vt_mock_appimage') === '1'; } catch { /* ignored */ }
      return { is_appimage: is, integrated: m.integrated };
    },
    integrate_appimage() { m.integrated = true; return null; },
    cli_status() { return { on_path: m.cli, resolved: m.cli ? '/home/you/.local/bin/velthorne' : null, source: '/opt/velthorne/velthorne-agent', target: '/home/you/.local/bin/velthorne', managed_broken: false }; },
    install_cli() { m.cli = true; return { path: '/home/you/.local/bin/velthorne', method: 'symlink', on_path: true, note: null }; },
    uninstall_cli() { m.cli = false; return null; },
  };
  return {
    async invoke(cmd, args) {
      const h = handlers[cmd];
      if (!h) return null;
      try {
        return await h(args || {});
      } catch (e) {
        throw errText(e);
      }
    },
    onProgress(fn) { m.progress.push(fn); return () => { const i = m.progress.indexOf(fn); if (i >= 0) m.progress.splice(i, 1); }; },
  };
}
export const sample = createSampleBackend();

// ---------------------------------------------------------------- command client

const bridge = () => {
  const b = window.__VELTHORNE__;
  return b && typeof b.invoke === 'function' ? b : null;
};
function invoke(cmd, args = {}) {
  const b = bridge();
  if (b) {
    return Promise.resolve().then(() => b.invoke(cmd, args)).catch((e) => { throw errText(e); });
  }
  return sample.invoke(cmd, args);
}
// Registration with the shell is asynchronous; an unsubscribe that comes first
// takes effect as soon as registration completes.
function listenShell(event, cb) {
  const b = bridge();
  if (!b || typeof b.listen !== 'function') return () => {};
  let off = null;
  let dropped = false;
  Promise.resolve().then(() => b.listen(event, cb)).then((un) => {
    if (dropped) { if (typeof un === 'function') un(); } else off = un;
  }).catch((e) => console.error('listen', event, e));
  return () => { dropped = true; if (typeof off === 'function') { off(); off = null; } };
}
function listenInstallProgress(cb) {
  return bridge() ? listenShell('install://progress', cb) : sample.onProgress(cb);
}

// ---------------------------------------------------------------- page state

const VIEWS = [
  ['home', 'Home', 'home'], ['chat', 'Chat', 'home'], ['activity', 'Activity', 'home'], ['connectors', 'Connectors', 'home'],
  ['providers', 'Models', 'network'], ['share', 'Share', 'network'], ['swarms', 'Swarms', 'network'], ['engines', 'Engines', 'network'],
  ['ledger', 'Ledger', 'network'], ['peers', 'Diagnostics and Stats', 'network'], ['settings', 'Settings', null],
];
const VIEW = Object.fromEntries(VIEWS.map(([k, t, m]) => [k, { title: t, mode: m }]));
const isMac = /Mac/.test(navigator.platform || '');

const S = {
  state: null, snap: null, detected: [], installed: [], cli: undefined, sys: null, version: '',
  view: 'home', mode: 'home', hist: ['home'], hidx: 0, adv: sget('vt_adv', false) === true,
  lastSeen: {}, provCount: {}, ownAnnounced: [], live: [], known: [],
  sessions: {}, order: [], chatId: null, device: '', used: 0, tps: [], rtt: [], attachments: [],
  stats: { models: {} }, lastStatsSave: 0, pickModel: '', imageMode: false,
  update: null, updateStaged: false, updateBusy: false,
  resume: { state: 'none', firstAt: 0, asked: false },
};

const role = (r) => (S.state && S.state[r] && S.state[r].status) || {};
const running = (r) => !!role(r).running;
const peerId = () => role('provider').peer_id || role('gateway').peer_id || '';
// The identity file behind the peer id shown: each agent role has its own.
const keyFile = () => `~/.velthorne/${!role('provider').peer_id && role('gateway').peer_id ? 'desktop-consumer.key' : 'desktop-provider.key'}`;

// ---------------------------------------------------------------- shared widgets

let toastTimer = 0;
function toast(text) {
  const el = $('#toast');
  el.textContent = text;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), 1600);
}

let openMenu = null;
function closeMenus() {
  if (openMenu) { openMenu.el.remove(); openMenu = null; }
}
// items: {label, tick, action} or 'sep'
function popup(anchor, items) {
  if (openMenu && openMenu.anchor === anchor) { closeMenus(); return; }
  closeMenus();
  const el = document.createElement('div');
  el.className = 'menu';
  for (const it of items) {
    if (it === 'sep') { el.appendChild(document.createElement('hr')); continue; }
    const b = document.createElement('button');
    b.className = 'menu-item';
    b.innerHTML = `<span class="tick">${it.tick ? '✓' : ''}</span><span></span>`;
    b.lastChild.textContent = it.label;
    b.addEventListener('click', (e) => { e.stopPropagation(); closeMenus(); if (it.action) it.action(); });
    el.appendChild(b);
  }
  document.body.appendChild(el);
  const a = anchor.getBoundingClientRect();
  const w = el.offsetWidth;
  const hgt = el.offsetHeight;
  const left = Math.min(a.left, window.innerWidth - w - 10);
  let top = a.bottom + 5;
  if (top + hgt > window.innerHeight - 8) top = a.top - hgt - 5;
  top = Math.max(8, top);
  el.style.left = `${left}px`;
  el.style.top = `${top}px`;
  openMenu = { anchor, el };
}
document.addEventListener('click', (e) => {
  if (openMenu && !openMenu.el.contains(e.target) && !openMenu.anchor.contains(e.target)) closeMenus();
});
window.addEventListener('resize', closeMenus);

// body and footer are markup built by the caller from escaped parts, or nodes.
function modal(title, body, footer = '', maxWidth = 560) {
  const back = document.createElement('div');
  back.className = 'backdrop';
  back.innerHTML = `<div class="dialog" role="dialog" style="max-width:${Number(maxWidth) || 560}px"><div class="dlg-head"><h3></h3><button class="icon-btn dlg-x" title="Close">✕</button></div><div class="dlg-body"></div><div class="dlg-foot"></div></div>`;
  const dlg = back.firstChild;
  $('h3', dlg).textContent = title;
  const put = (slot, v) => { if (typeof v === 'string') slot.innerHTML = v; else if (v) slot.appendChild(v); };
  put($('.dlg-body', dlg), body);
  put($('.dlg-foot', dlg), footer);
  let closed = false;
  const handlers = [];
  const close = () => { if (closed) return; closed = true; back.remove(); handlers.forEach((f) => f()); };
  back.addEventListener('click', (e) => { if (e.target === back) close(); });
  $('.dlg-x', dlg).addEventListener('click', close);
  document.body.appendChild(back);
  return { dlg, close, onClose: (f) => handlers.push(f), back };
}
function confirmDlg(title, textHtml, label) {
  return new Promise((resolve) => {
    const { dlg, close, onClose } = modal(title, `<p>${textHtml}</p>`,
      `<button class="btn ghost" data-act="cancel">Cancel</button><button class="btn accent" data-act="ok"></button>`);
    $('[data-act=ok]', dlg).textContent = label;
    let result = false;
    onClose(() => resolve(result));
    $('[data-act=cancel]', dlg).addEventListener('click', close);
    $('[data-act=ok]', dlg).addEventListener('click', () => { result = true; close(); });
  });
}
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(String(text));
    return true;
  } catch {
    return false;
  }
}
document.addEventListener('contextmenu', (e) => {
  const t = e.target;
  if (t.closest && t.closest('input, textarea, [contenteditable=""], [contenteditable="true"]')) return;
  e.preventDefault();
});

// ---------------------------------------------------------------- navigation

const renderers = {};
function navigate(key, fromHistory = false) {
  if (!VIEW[key]) return;
  S.view = key;
  if (VIEW[key].mode) S.mode = VIEW[key].mode;
  document.body.dataset.mode = S.mode;
  $$('.mode-btn').forEach((b) => b.classList.toggle('on', b.dataset.mode === S.mode));
  $$('#nav .nav-item, #sb-foot .nav-item').forEach((b) => b.classList.toggle('on', b.dataset.view === key));
  $$('#recents li').forEach((li) => li.classList.toggle('on', key === 'chat' && li.dataset.id === S.chatId));
  $$('#content > .view').forEach((s) => s.classList.toggle('shown', s.id === `v-${key}`));
  $('#view-title').textContent = VIEW[key].title;
  $('#main-head').classList.toggle('hidden', key === 'home');
  $('#become-provider').classList.toggle('hidden', key !== 'providers');
  const search = $('#search');
  search.classList.toggle('hidden', !(key === 'providers' || key === 'peers'));
  search.value = '';
  if (!fromHistory && S.hist[S.hidx] !== key) {
    S.hist = S.hist.slice(0, S.hidx + 1);
    S.hist.push(key);
    S.hidx = S.hist.length - 1;
  }
  updateHistButtons();
  renderCurrent();
  pollSnapshot();
}
function updateHistButtons() {
  $('#nav-back').classList.toggle('disabled', S.hidx <= 0);
  $('#nav-fwd').classList.toggle('disabled', S.hidx >= S.hist.length - 1);
}
function renderCurrent() {
  const r = renderers[S.view];
  if (r) {
    try { r(); } catch (e) { console.error('render', S.view, e); }
  }
}
function applyAdv() {
  document.body.classList.toggle('adv-on', S.adv);
}
function setAdv(v) {
  S.adv = !!v;
  sset('vt_adv', S.adv);
  applyAdv();
  if (!S.adv && S.view === 'peers') navigate('providers');
}
function resolveTheme(t) {
  if (t === 'system') return window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  return t === 'dark' ? 'dark' : 'light';
}
function setTheme(t) {
  const v = resolveTheme(t);
  sset('vt_theme', v);
  document.documentElement.dataset.theme = v;
}

// ---------------------------------------------------------------- status bar

function infraPeers() {
  const ids = new Set();
  const net = (S.snap && S.snap.network) || {};
  for (const r of net.relay_reservations || []) {
    const m = /\/p2p\/([^/]+)\/p2p-circuit/.exec(String(r));
    if (m) ids.add(m[1]);
  }
  for (const b of (S.state && S.state.settings && S.state.settings.bootstraps) || []) {
    const m = /\/p2p\/([^/]+)/.exec(String(b));
    if (m) ids.add(m[1]);
  }
  return ids;
}
function networkPeers() {
  const infra = infraPeers();
  return ((S.snap && S.snap.network && S.snap.network.peers) || []).filter((p) => !infra.has(p.peer_id));
}
function gatewayUrl() {
  return (S.state && S.state.gateway_url) || 'http://127.0.0.1:16527/v1';
}
function drawStatus() {
  const net = $('#sb-net');
  let dot = 'warn pulse';
  let label = 'Initializing…';
  if (S.state) {
    if (running('provider') || running('gateway')) {
      const connected = ((S.snap && S.snap.network && S.snap.network.peers) || []).length > 0;
      dot = connected ? 'good pulse' : 'warn pulse';
      label = connected ? 'Connected' : 'Connecting to network…';
    } else {
      dot = '';
      label = 'Ready — connecting…';
    }
  }
  net.innerHTML = `<i class="dot ${dot}"></i><span class="lbl">${esc(label)}</span>`;
  $('#sb-peers').textContent = plural(networkPeers().length, 'peer');
  $('#sb-models').textContent = `${S.live.length} models`;
  $('#sb-tokens').textContent = `▲ ${fmtCompact(servedTotal())} ▼ ${fmtCompact(usedTotal())}`;
  $('#sb-endpoint').textContent = gatewayUrl().replace(/^[a-z]+:\/\//i, '') + (running('gateway') ? '' : ' · off');
  const sb = $('#share-btn');
  if (!running('provider')) {
    sb.className = 'btn accent';
    sb.textContent = 'Share your models';
    sb.title = "Share your machine's models to the network";
  } else {
    const n = Number(role('provider').announced) || 0;
    sb.className = 'btn ghost';
    if (n > 0) {
      sb.innerHTML = `<i class="dot good pulse"></i>Sharing ${n} model${n === 1 ? '' : 's'}`;
      sb.title = `Sharing ${n} model${n === 1 ? '' : 's'} to the network — click to manage`;
    } else {
      sb.innerHTML = '<i class="dot"></i>0 models shared';
      sb.title = 'Provider on, but 0 models shared — click to choose what to share';
    }
  }
  $('#sb-device').textContent = `${S.device || ''} · ${shortSide(peerId())}`;
  refreshPickers();
  const line = $('#home-conn');
  if (line) {
    const peers = ((S.snap && S.snap.network && S.snap.network.peers) || []).length;
    line.textContent = (running('provider') || running('gateway')) && (peers > 0 || S.live.length > 0)
      ? `Global peer-to-peer AI inference · ${S.live.length} models live on the network`
      : 'Connecting to the network — models appear as peers are found…';
  }
}
async function endpointClick() {
  if (!running('gateway')) {
    if (await startLocalApi()) toast('Local API started');
    return;
  }
  toast((await copyText(gatewayUrl())) ? 'Copied' : "Couldn't copy");
}

// ---------------------------------------------------------------- live models and polls

function updateLive() {
  const t = Date.now();
  const net = (S.snap && S.snap.network) || {};
  for (const id of net.known_models || []) if (id) S.lastSeen[id] = t;
  const counts = {};
  for (const p of net.known_providers || []) counts[p.model_id] = (counts[p.model_id] || 0) + 1;
  Object.assign(S.provCount, counts);
  let own = [];
  if (running('provider')) {
    own = [...new Set(S.detected.flatMap((e) => e.models || []))];
    const share = S.snap && S.snap.share;
    if (share) own = own.filter((id) => (share.announced_models || []).includes(id));
  }
  S.ownAnnounced = own;
  const seen = Object.keys(S.lastSeen).filter((id) => t - S.lastSeen[id] < 180000);
  S.live = [...new Set([...seen, ...own])].filter(Boolean).sort();
  S.known = [...new Set([...(net.known_models || []), ...Object.keys(S.lastSeen)])].filter(Boolean).sort();
}
const isIdle = (id) => !S.ownAnnounced.includes(id) && S.lastSeen[id] != null && Date.now() - S.lastSeen[id] > 130000;

async function pollState() {
  try {
    S.state = await invoke('get_state');
  } catch {
    return;
  }
  if (S.state && S.state.share_policy_reset) {
    toast('Your sharing preferences couldn\'t be read and were reset — pick which models to share, or use “Share everything”.');
  }
  if (S.state && S.state.resumed_on_launch) updateResumeNotice();
  if (S.resume.state === 'shown' && Date.now() - S.resume.firstAt > 18000) finishResume();
  drawStatus();
  if (['share', 'settings', 'connectors', 'engines', 'activity', 'ledger'].includes(S.view)) renderCurrent();
  else if (S.view === 'peers') drawLogs();
}
async function pollEngines() {
  try { S.detected = (await invoke('detect_engines_now')) || []; } catch { S.detected = []; }
  try { S.installed = (await invoke('installed_engines')) || []; } catch { S.installed = []; }
  drawStatus();
  if (['share', 'engines', 'providers', 'settings'].includes(S.view)) renderCurrent();
}
async function pollSnapshot() {
  try { S.snap = await invoke('status_snapshot'); } catch { S.snap = null; }
  updateLive();
  recordStats();
  drawStatus();
  if (['peers', 'providers', 'activity', 'ledger', 'share'].includes(S.view)) renderCurrent();
}

async function startLocalApi() {
  if (running('gateway')) return true;
  try {
    await invoke('start_gateway');
  } catch (e) {
    toast(`Local API failed to start: ${errText(e)}`);
    return false;
  }
  for (let i = 0; i < 24; i++) {
    await sleep(300);
    try { if (await invoke('gateway_health')) break; } catch { /* keep waiting */ }
  }
  emit('refresh');
  return true;
}

// ---------------------------------------------------------------- usage statistics

const HOUR = 3600000;
function recordStats() {
  const tr = S.snap && S.snap.transfers;
  if (!tr || typeof tr !== 'object') return;
  const t = Date.now();
  const hour = Math.floor(t / HOUR);
  const rec = (id, row, kind) => {
    const models = S.stats.models;
    const mm = models[id] || (models[id] = { firstServed: null, firstUsed: null, servedTotal: 0, usedTotal: 0, lastServed: 0, lastUsed: 0, buckets: {} });
    const counter = Math.max(0, Math.round(Number(row && row.tokens) || 0));
    const lastKey = kind === 's' ? 'lastServed' : 'lastUsed';
    const last = Number(mm[lastKey]) || 0;
    const inc = counter >= last ? counter - last : counter;
    mm[lastKey] = counter;
    if (inc === 0) return;
    if (kind === 's') { mm.servedTotal += inc; if (mm.firstServed == null) mm.firstServed = t; } else { mm.usedTotal += inc; if (mm.firstUsed == null) mm.firstUsed = t; }
    const b = mm.buckets[hour] || (mm.buckets[hour] = { s: 0, u: 0 });
    b[kind] += inc;
  };
  for (const [id, row] of Object.entries(tr.per_model || {})) rec(id, row, 's');
  for (const [id, row] of Object.entries(tr.consumed_per_model || {})) rec(id, row, 'u');
  for (const mm of Object.values(S.stats.models)) {
    for (const h of Object.keys(mm.buckets || {})) if (Number(h) < hour - 744) delete mm.buckets[h];
  }
  if (t - S.lastStatsSave >= 8000) {
    S.lastStatsSave = t;
    invoke('save_stats', { data: JSON.stringify(S.stats) }).catch(() => {});
  }
}
function servedTotal() {
  const sum = Object.values(S.stats.models).reduce((a, m) => a + (Number(m.servedTotal) || 0), 0);
  if (sum) return sum;
  return Number(S.snap && S.snap.transfers && S.snap.transfers.tokens_served) || 0;
}
function usedTotal() {
  const sum = Object.values(S.stats.models).reduce((a, m) => a + (Number(m.usedTotal) || 0), 0);
  if (sum) return sum;
  const snapUsed = Number(S.snap && S.snap.transfers && S.snap.transfers.tokens_consumed) || 0;
  return snapUsed || S.used || 0;
}
const RANGE_TEXT = { '24h': 'last 24 hours', '7d': 'last 7 days', '30d': 'last 30 days' };
function rangeSlots(range) {
  const [n, len] = range === '7d' ? [7, 24 * HOUR] : range === '30d' ? [30, 24 * HOUR] : [24, HOUR];
  const t = Date.now();
  const slots = [];
  const models = new Set();
  for (let i = n - 1; i >= 0; i--) {
    const end = t - i * len;
    const start = end - len;
    const h0 = Math.floor(start / HOUR);
    const h1 = Math.floor(end / HOUR);
    const per = {};
    for (const [id, mm] of Object.entries(S.stats.models)) {
      for (const [h, b] of Object.entries(mm.buckets || {})) {
        const hi = Number(h);
        if (hi >= h0 && hi < h1 && ((b.s || 0) > 0 || (b.u || 0) > 0)) {
          const p = per[id] || (per[id] = { s: 0, u: 0 });
          p.s += b.s || 0;
          p.u += b.u || 0;
          models.add(id);
        }
      }
    }
    slots.push({ start, end, per });
  }
  return { slots, models: [...models] };
}
function drawChart(host, key) {
  if (!host) return;
  const ranges = sget('vt_chartrange', { share: '7d', activity: '7d' }) || {};
  let range = ranges[key] || '7d';
  if (!RANGE_TEXT[range]) range = '24h';
  const { slots, models } = rangeSlots(range);
  const totals = {};
  for (const s of slots) for (const [id, p] of Object.entries(s.per)) totals[id] = (totals[id] || 0) + p.s + p.u;
  const ranked = models.filter((id) => totals[id] > 0).sort((a, b) => totals[b] - totals[a]);
  const colour = (id) => (ranked.indexOf(id) < 6 ? seriesColour(id) : 'var(--muted-series)');
  const buttons = ['24h', '7d', '30d'].map((r) => `<button class="chip${r === range ? ' on' : ''}" data-range="${r}">${r}</button>`).join('');
  let body;
  if (!ranked.length) {
    body = `<div class="chart-empty"><p>No served or used tokens in the ${RANGE_TEXT[range]} yet.</p><p class="muted">Serve a model or run a chat — the timeline fills in from your node's activity.</p></div>`;
  } else {
    const n = slots.length;
    const sw = (640 - 16) / n;
    const bw = Math.min(14, 0.36 * sw);
    const maxSum = Math.max(1, ...slots.map((s) => Math.max(Object.values(s.per).reduce((a, p) => a + p.s, 0), Object.values(s.per).reduce((a, p) => a + p.u, 0))));
    const base = 150 - 18;
    const scale = (150 - 8 - 18) / maxSum;
    let svg = '';
    slots.forEach((s, i) => {
      const cx = 8 + sw * i + sw / 2;
      for (const [kind, x, op] of [['s', cx - 1 - bw, 1], ['u', cx + 1, 0.55]]) {
        let y = base;
        for (const id of ranked) {
          const v = (s.per[id] || {})[kind] || 0;
          if (!v) continue;
          const hgt = Math.max(0.5, v * scale);
          y -= hgt;
          svg += `<rect x="${x.toFixed(2)}" y="${y.toFixed(2)}" width="${bw.toFixed(2)}" height="${hgt.toFixed(2)}" fill="${colour(id)}" opacity="${op}"><title>${esc(id)} · ${kind === 's' ? 'served' : 'used'} ${v}</title></rect>`;
        }
      }
      const every = range === '24h' ? 6 : range === '30d' ? 5 : 1;
      if (i % every === 0) {
        const d = new Date(s.end);
        const lbl = range === '24h' ? `${d.getHours()}h` : `${d.getMonth() + 1}/${d.getDate()}`;
        svg += `<text x="${cx.toFixed(2)}" y="147" text-anchor="middle">${lbl}</text>`;
      }
    });
    const legend = ranked.slice(0, 6).map((id) => `<span class="leg"><i style="background:${colour(id)}"></i>${esc(displayName(id))}</span>`).join('');
    body = `<svg class="chart" viewBox="0 0 640 150" preserveAspectRatio="none">${svg}</svg><div class="legend"><span class="muted">served (solid) · used (faded)</span>${legend}${ranked.length > 6 ? `<span class="muted">+${ranked.length - 6} more</span>` : ''}</div>`;
  }
  host.innerHTML = `<div class="card chart-card"><div class="card-head"><b>Served vs used · ${RANGE_TEXT[range]}</b><span class="gap"></span>${buttons}</div>${body}</div>`;
  $$('[data-range]', host).forEach((b) => b.addEventListener('click', () => {
    const all = sget('vt_chartrange', { share: '7d', activity: '7d' }) || {};
    all[key] = b.dataset.range;
    sset('vt_chartrange', all);
    drawChart(host, key);
  }));
}

// ---------------------------------------------------------------- chat sessions

export function convertSessions(v) {
  if (Array.isArray(v)) {
    const out = {};
    v.forEach((el, i) => {
      if (!el) return;
      const id = el.id || `mig${i}`;
      const src = Array.isArray(el.m) ? el.m : Array.isArray(el.history) ? el.history : [];
      const msgs = src.map((x) => {
        if (Array.isArray(x)) return x;
        if (typeof x === 'string') return ['me', x];
        if (x && typeof x === 'object') {
          const r = x.role === 'assistant' || x.role === 'ai' ? 'ai' : 'me';
          const text = typeof x.content === 'string' ? x.content : typeof x.text === 'string' ? x.text : x.content !== undefined ? JSON.stringify(x.content) : '';
          return [r, text];
        }
        return ['me', String(x)];
      });
      out[id] = { t: el.t || el.name || 'New chat', m: msgs };
    });
    return { map: out, converted: true };
  }
  if (v && typeof v === 'object') return { map: v, converted: false };
  return { map: {}, converted: false };
}
function saveSessions() {
  if (Array.isArray(S.sessions)) S.sessions = convertSessions(S.sessions).map;
  sset('vt_sessions', S.sessions);
  sset('vt_order', S.order);
  invoke('save_sessions', { data: JSON.stringify({ sessions: S.sessions, order: S.order, device: S.device, used: S.used }) }).catch(() => {});
}
function reconcileOrder() {
  const before = JSON.stringify(S.order);
  S.order = S.order.filter((id) => S.sessions[id]);
  for (const id of Object.keys(S.sessions)) if (!S.order.includes(id)) S.order.push(id);
  return JSON.stringify(S.order) !== before;
}
function drawRecents() {
  const ul = $('#recents');
  const f = $('#chat-filter').value.toLowerCase();
  ul.innerHTML = S.order.filter((id) => S.sessions[id]).map((id) => {
    const title = S.sessions[id].t || 'New chat';
    const hide = f && !title.toLowerCase().includes(f);
    return `<li data-id="${escAttr(id)}" class="${hide ? 'hidden' : ''}${S.view === 'chat' && id === S.chatId ? ' on' : ''}" title="${escAttr(title)}">${esc(title)}</li>`;
  }).join('');
}

// ---------------------------------------------------------------- answer rendering

export function splitThink(text) {
  let answer = String(text ?? '');
  const reasoning = [];
  answer = answer.replace(/<think>([\s\S]*?)<\/think>/gi, (_, inner) => { reasoning.push(inner); return ''; });
  const close = answer.search(/<\/think>/i);
  if (close >= 0 && !/<think>/i.test(answer.slice(0, close))) {
    reasoning.push(answer.slice(0, close));
    answer = answer.slice(close + '</think>'.length);
  }
  const open = answer.search(/<think>/i);
  if (open >= 0) {
    reasoning.push(answer.slice(open + '<think>'.length));
    answer = answer.slice(0, open);
  }
  return { answer: answer.trim(), reasoning: reasoning.join('\n').trim() };
}

const KEYWORDS = new Set('fn let mut pub use impl struct enum trait match if else for while loop return async await move def class import from as with try except lambda yield pass raise function const var new typeof export default package func go defer chan interface map range type switch case break continue static void int float double char bool'.split(' '));
export function highlight(code) {
  const re = /(\/\/[^\n]*|#(?!\[)[^\n]*|--[^\n]*)|(\/\*[\s\S]*?\*\/)|("(?:\\[\s\S]|[^"\\])*"|'(?:\\[\s\S]|[^'\\])*'|`(?:\\[\s\S]|[^`\\])*`)|(\b\d[\d_]*(?:\.\d[\d_]*)?\b)|([A-Za-z_][A-Za-z0-9_]*)/g;
  let out = '';
  let last = 0;
  let m;
  while ((m = re.exec(code))) {
    out += esc(code.slice(last, m.index));
    const [tok, com, blk, str, num, ident] = m;
    if (com || blk) out += `<span class="hl-com">${esc(tok)}</span>`;
    else if (str) out += `<span class="hl-str">${esc(tok)}</span>`;
    else if (num) out += `<span class="hl-num">${esc(tok)}</span>`;
    else if (ident) {
      if (KEYWORDS.has(ident)) out += `<span class="hl-kw">${esc(tok)}</span>`;
      else if (code[re.lastIndex] === '(') out += `<span class="hl-fn">${esc(tok)}</span>`;
      else out += esc(tok);
    } else out += esc(tok);
    last = re.lastIndex;
  }
  return out + esc(code.slice(last));
}

// Kind of a media address: by data: type, else by extension.
export function mediaKind(url) {
  const u = String(url);
  const d = /^data:(image|video|audio)\/[a-z0-9.+-]+[;,]/i.exec(u);
  if (d) return d[1].toLowerCase();
  if (/^data:/i.test(u)) return null;
  const path = u.split(/[?#]/)[0].toLowerCase();
  const ext = (/\.([a-z0-9]+)$/.exec(path) || [])[1];
  if (['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'].includes(ext)) return 'image';
  if (['mp4', 'webm', 'mov', 'm4v'].includes(ext)) return 'video';
  if (['mp3', 'wav', 'flac', 'ogg', 'm4a'].includes(ext)) return 'audio';
  return null;
}
const DATA_MEDIA = /^data:(image|video|audio)\/[a-z0-9.+-]+(;[a-z0-9.+=-]+)*,[a-z0-9+/=%._~-]*$/i;

// Prose: literal text with line breaks kept. A media link is embedded only when
// its address is a data: URL; an http(s) media link becomes a link that opens on
// click; anything else (other schemes, web pages) stays literal text.
export function renderProse(text) {
  const re = /(!?)\[([^\]\n]*)\]\(([^)\s]+)\)/g;
  let out = '';
  let last = 0;
  let m;
  while ((m = re.exec(text))) {
    const [whole, , label, url] = m;
    const kind = mediaKind(url);
    if (!kind) continue;
    out += esc(text.slice(last, m.index));
    if (DATA_MEDIA.test(url)) {
      const src = escAttr(url);
      const ext = kind === 'image' ? 'png' : kind === 'video' ? 'mp4' : 'flac';
      const name = label || `velthorne-${kind}.${ext}`;
      const media = kind === 'image' ? `<img class="media" src="${src}" alt="${escAttr(label)}">`
        : kind === 'video' ? `<video class="media" controls src="${src}"></video>` : `<audio controls src="${src}"></audio>`;
      out += `<span class="media-wrap">${media}<span class="media-acts"><button class="link" data-copy-media="${escAttr(kind)}">⎘ copy</button><a class="link" download="${escAttr(name)}" href="${src}">⭳ download</a></span></span>`;
    } else if (/^https?:\/\//i.test(url)) {
      out += `<a class="ext-link" href="${escAttr(url)}" target="_blank" rel="noopener noreferrer nofollow" referrerpolicy="no-referrer" title="${escAttr(url)}">${esc(label || url)}</a>`;
    } else {
      out += esc(whole);
    }
    last = m.index + whole.length;
  }
  return out + esc(text.slice(last));
}
export function renderAnswer(answer) {
  const parts = [];
  const re = /```([A-Za-z0-9_+#.-]*)\n([\s\S]*?)```/g;
  let last = 0;
  let m;
  while ((m = re.exec(answer))) {
    parts.push({ prose: answer.slice(last, m.index) });
    parts.push({ lang: m[1] || 'code', code: m[2] });
    last = re.lastIndex;
  }
  parts.push({ prose: answer.slice(last) });
  return parts.filter((p) => p.code !== undefined || p.prose.trim()).map((p) => (p.code !== undefined
    ? `<div class="code-card"><div class="code-head"><span>${esc(p.lang)}</span><button class="link" data-copy-code>⎘ copy</button></div><pre><code>${highlight(p.code)}</code></pre></div>`
    : `<div class="prose">${renderProse(p.prose.replace(/^\n+|\n+$/g, ''))}</div>`)).join('');
}

// ---------------------------------------------------------------- home and chat

function composerHtml(id, placeholder) {
  return `<div class="composer" id="${id}">
    <textarea class="prompt" rows="2" placeholder="${escAttr(placeholder)}"></textarea>
    <div class="composer-row">
      <button class="icon-btn attach" title="Attach files">${icon('clip')}</button>
      <select class="picker" title="Model · from the network"></select>
      <span class="gap"></span>
      <button class="icon-btn dictate" title="Dictate">${icon('mic')}</button>
      <button class="btn accent send">Send</button>
    </div>
  </div>`;
}
function buildHome() {
  $('#v-home').innerHTML = `<div class="home-wrap">
    <img class="home-logo" src="logo-mark.png" alt="">
    <h2>Welcome to Velthorne</h2>
    ${composerHtml('home-composer', 'How can I help you today?')}
    <p id="home-conn" class="muted">Connecting to the network — models appear as peers are found…</p>
    <p class="attach-note muted small"></p>
  </div>`;
  $('#v-chat').innerHTML = `<div class="chat-wrap">
    <div class="chat-main"><div id="thread" class="thread"></div>${composerHtml('chat-composer', 'Message…')}<p class="attach-note muted small"></p></div>
    <aside class="chat-side card">
      <div class="row"><b>Inference</b><span class="gap"></span><span id="live-count" class="badge">0 live</span></div>
      <label class="muted small">Route</label>
      <select id="tier"><option>best · any</option><option>fast · any</option><option>best · direct-only</option><option>cheapest</option></select>
      <div id="text-settings">
        <label class="muted small">Max tokens <span id="maxtok-v">2048</span></label>
        <input id="maxtok" type="range" min="16" max="4096" value="2048">
        <label class="muted small">Temperature <span id="temp-v">0.7</span></label>
        <input id="temp" type="range" min="0" max="2" step="0.1" value="0.7">
        <div class="row wrap"><button class="chip" data-preset="0.7">Concise</button><button class="chip" data-preset="1.2">Creative · temp 1.2</button><button class="chip" data-preset="0">Deterministic · temp 0</button></div>
      </div>
      <div id="image-settings" class="hidden">
        <label class="muted small">Steps <span id="steps-v">4</span></label>
        <input id="steps" type="range" min="1" max="50" value="4">
        <label class="muted small">Size</label>
        <select><option>512 × 512</option><option>768 × 768</option><option>1024 × 1024</option></select>
      </div>
    </aside>
  </div>`;
  for (const c of ['#home-composer', '#chat-composer']) wireComposer($(c));
  $('#maxtok').addEventListener('input', (e) => { $('#maxtok-v').textContent = e.target.value; });
  $('#temp').addEventListener('input', (e) => { $('#temp-v').textContent = e.target.value; });
  $('#steps').addEventListener('input', (e) => { $('#steps-v').textContent = e.target.value; });
  $$('[data-preset]').forEach((b) => b.addEventListener('click', () => { $('#temp').value = b.dataset.preset; $('#temp-v').textContent = b.dataset.preset; }));
  $('#thread').addEventListener('click', onThreadClick);
}
const ATTACH_EXT = '.txt,.md,.rs,.py,.js,.ts,.json,.toml,.yaml,.yml,.csv,.html,.css,.sh,.c,.h,.cpp,.go';
function drawAttachNote() {
  const n = S.attachments.length;
  $$('.attach-note').forEach((p) => { p.textContent = n ? `${n} file(s) attached to next message` : ''; });
}
function wireComposer(root) {
  const ta = $('.prompt', root);
  const fromHome = root.id === 'home-composer';
  const send = () => { const v = ta.value; ta.value = ''; sendPrompt(v, fromHome); };
  ta.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send(); } });
  ta.addEventListener('paste', (e) => {
    e.preventDefault();
    let text = (e.clipboardData && e.clipboardData.getData('text/plain')) || '';
    if (text.length > 102400) { text = text.slice(0, 102400); toast('Pasted text truncated to 100 KB'); }
    const s = ta.selectionStart;
    ta.value = ta.value.slice(0, s) + text + ta.value.slice(ta.selectionEnd);
    ta.selectionStart = ta.selectionEnd = s + text.length;
  });
  $('.send', root).addEventListener('click', send);
  $('.attach', root).addEventListener('click', () => {
    const inp = document.createElement('input');
    inp.type = 'file';
    inp.multiple = true;
    inp.accept = ATTACH_EXT;
    inp.addEventListener('change', async () => {
      for (const f of inp.files) {
        if (f.size > 524288) { toast(`${f.name}: too large (512 KB max)`); continue; }
        S.attachments.push({ name: f.name, text: await f.text() });
      }
      drawAttachNote();
    });
    inp.click();
  });
  $('.picker', root).addEventListener('change', (e) => choosePick(e.target.value));
}
function choosePick(id) {
  S.pickModel = id;
  $$('.picker').forEach((p) => { p.value = id; });
  S.imageMode = /flux|sdxl|\bsd\b/i.test(id);
  $('#image-settings').classList.toggle('hidden', !S.imageMode);
  $('#text-settings').classList.toggle('hidden', S.imageMode);
  $$('.composer').forEach((c) => {
    if (c.id === 'chat-composer') $('.prompt', c).placeholder = S.imageMode ? 'Describe an image…' : 'Message…';
    $('.send', c).textContent = S.imageMode ? 'Generate' : 'Send';
  });
}
// The gateway's own choice among the served models. Offered first and taken
// by default: the first id of the network's list is whoever sorts first,
// which any one node can arrange.
const AUTO_MODEL = 'velthorne/auto';
function refreshPickers() {
  const live = S.live;
  const pickers = $$('.picker');
  if (!pickers.length) return;
  if (!live.length) S.pickModel = '';
  else if (S.pickModel !== AUTO_MODEL && !live.includes(S.pickModel)) S.pickModel = AUTO_MODEL;
  const html = live.length
    ? `<option value="${AUTO_MODEL}">Auto · the gateway picks</option>` +
      live.map((id) => `<option value="${escAttr(id)}">${esc(displayName(id))}</option>`).join('')
    : '<option value="">— no models yet</option><option value="" disabled>No models on the network yet</option>';
  for (const p of pickers) {
    if (p.dataset.sig !== html) { p.innerHTML = html; p.dataset.sig = html; }
    p.value = S.pickModel;
  }
  const lc = $('#live-count');
  if (lc) lc.textContent = `${live.length} live`;
  if (live.length) choosePick(S.pickModel);
}
async function sendPrompt(prompt, fromHome) {
  const text = String(prompt ?? '');
  if (!text.trim()) return;
  const model = S.pickModel;
  if (!model || /^—|no models/i.test(model)) { toast('No routable model yet — connecting to the network…'); return; }
  if (fromHome || !S.chatId || !S.sessions[S.chatId]) {
    const id = `c${Date.now().toString(36)}`;
    S.sessions[id] = { t: text.slice(0, 34), m: [] };
    S.order = [id, ...S.order.filter((x) => x !== id)];
    S.chatId = id;
  }
  const chatId = S.chatId;
  const sess = S.sessions[chatId];
  let msg = text;
  if (S.attachments.length) {
    msg = `${S.attachments.map((a) => `--- file: ${a.name} ---\n${a.text}`).join('\n\n')}\n\n${text}`;
    S.attachments = [];
    drawAttachNote();
  }
  sess.m.push(['me', msg]);
  if (sess.t === 'New chat') sess.t = text.slice(0, 34);
  saveSessions();
  if (fromHome) navigate('chat');
  drawRecents();
  drawThread(chatId, 'thinking');
  if (!(await startLocalApi())) { drawThread(chatId); return; }
  const sent = Date.now();
  const maxTokens = Math.round(Number($('#maxtok') && $('#maxtok').value));
  const args = { model, messages: sess.m.map((x) => ({ role: x[0] === 'ai' ? 'assistant' : 'user', content: x[1] })) };
  if (isNum(maxTokens)) args.maxTokens = maxTokens;
  let reply;
  try {
    reply = await invoke('chat_completion', args);
  } catch (e) {
    const t = errText(e);
    let line = t;
    if (/504|timeout|timed out/i.test(t)) line = `The provider didn't respond in time (${Math.round((Date.now() - sent) / 1000)}s). Cold model loads can be slow — try again; it warms up.`;
    else if (/control character|expected value|invalid|parse|json/i.test(t)) line = "The provider's response couldn't be read — some reasoning models emit raw formatting that breaks parsing. Try turning off thinking on the provider (e.g. /no_think).";
    drawThread(chatId, null, line);
    return;
  }
  const msgObj = (reply && reply.choices && reply.choices[0] && reply.choices[0].message) || {};
  const split = splitThink(typeof msgObj.content === 'string' ? msgObj.content : '');
  const reasoning = [typeof msgObj.reasoning_content === 'string' ? msgObj.reasoning_content : '', split.reasoning].filter(Boolean).join('\n').trim();
  const vt = (reply && reply.velthorne) || {};
  const tps = Number(vt.engine && vt.engine.native_tps);
  const rtt = Number(vt.hops_ms && vt.hops_ms.network_rtt);
  const tok = Number(reply && reply.usage && reply.usage.completion_tokens);
  const d = new Date();
  const meta = {
    model: (reply && typeof reply.model === 'string' && reply.model) || model,
    tok: isNum(tok) ? tok : '—', tps: isNum(tps) ? Math.round(tps) : '—', rtt: isNum(rtt) ? rtt : '—',
    at: `${d.getHours()}:${String(d.getMinutes()).padStart(2, '0')}`,
  };
  if (isNum(tps)) { S.tps = [...S.tps, tps].slice(-30); sset('vt_tps', S.tps); }
  if (isNum(rtt)) { S.rtt = [...S.rtt, rtt].slice(-30); sset('vt_rtt', S.rtt); }
  sess.m.push(['ai', split.answer, meta, reasoning || null]);
  saveSessions();
  drawThread(chatId);
  if (isNum(tok)) { S.used += tok; sset('vt_used', S.used); }
  drawStatus();
}
// Draws the thread of the current chat; lines for a request of another chat are skipped.
function drawThread(forChat = S.chatId, pending = null, errorLine = null) {
  const th = $('#thread');
  if (!th || forChat !== S.chatId) return;
  const sess = S.sessions[S.chatId];
  if (!sess) { th.innerHTML = ''; return; }
  if (!sess.m.length && !pending && !errorLine) {
    th.innerHTML = '<p class="muted empty-chat">Ask anything — requests route through the network to whichever provider serves the model.</p>';
    return;
  }
  let html = '';
  for (const msg of sess.m) {
    if (msg[0] === 'me') { html += `<div class="msg me"><div class="bubble">${esc(msg[1])}</div></div>`; continue; }
    const [, answer, meta = {}, reasoning] = msg;
    let inner = '';
    if (reasoning) inner += `<details class="reasoning"><summary>🧠 Thinking</summary><pre>${esc(reasoning)}</pre></details>`;
    if (String(answer ?? '').trim()) inner += renderAnswer(String(answer));
    else inner += `<p class="muted note">${reasoning
      ? 'The model produced only reasoning — expand “Thinking” above, or ask it to answer directly.'
      : 'The model returned no visible text — it may be in “thinking” mode. Ask it to answer directly, or turn off reasoning in the provider’s engine (e.g. add /no_think to the prompt).'}</p>`;
    inner += `<div class="meta muted small"><span>${esc(meta.model)}</span><span>${esc(meta.tok)} tok</span><span title="Engine generation speed — decode tokens per second, measured on the provider">${esc(meta.tps)} tok/s</span><span>${esc(meta.rtt)} ms RTT</span><span>${esc(meta.at)}</span></div>`;
    html += `<div class="msg ai">${inner}</div>`;
  }
  if (pending) html += '<div class="msg ai thinking muted">thinking…</div>';
  if (errorLine) html += `<div class="msg ai error">${esc(errorLine)}</div>`;
  th.innerHTML = html;
  th.scrollTop = th.scrollHeight;
}
async function onThreadClick(e) {
  const code = e.target.closest('[data-copy-code]');
  if (code) {
    const ok = await copyText($('code', code.closest('.code-card')).textContent);
    if (ok) { code.textContent = '✓ copied'; setTimeout(() => { code.textContent = '⎘ copy'; }, 1400); }
    return;
  }
  const media = e.target.closest('[data-copy-media]');
  if (media) {
    const el = $('.media, audio', media.closest('.media-wrap'));
    const url = el ? el.getAttribute('src') : '';
    let ok = false;
    if (media.dataset.copyMedia === 'image' && window.ClipboardItem && navigator.clipboard && navigator.clipboard.write) {
      try {
        const [head, data] = url.split(',');
        const type = /^data:([^;,]+)/.exec(head)[1];
        const bin = /;base64$/i.test(head) ? atob(data) : decodeURIComponent(data);
        const blob = new Blob([Uint8Array.from(bin, (c) => c.charCodeAt(0))], { type });
        await navigator.clipboard.write([new ClipboardItem({ [type]: blob })]);
        ok = true;
      } catch { ok = false; }
    }
    if (!ok) ok = await copyText(url);
    if (ok) { media.textContent = '✓ copied'; setTimeout(() => { media.textContent = '⎘ copy'; }, 1400); }
  }
}
renderers.chat = () => drawThread();

// ---------------------------------------------------------------- activity and ledger

const avg = (l) => (l.length ? l.reduce((a, b) => a + b, 0) / l.length : NaN);
function giveToGet(served, used) {
  if (used > 0) return `${(served / used).toFixed(1)}×`;
  if (served > 0) return '∞';
  return '—';
}
function figure(label, value, caption) {
  return `<div class="fig card"><div class="muted small">${esc(label)}</div><div class="fig-v">${esc(value)}</div><div class="muted small">${esc(caption)}</div></div>`;
}
renderers.activity = () => {
  const host = $('#v-activity');
  const tr = (S.snap && S.snap.transfers) || {};
  const served = servedTotal();
  const used = usedTotal();
  const parts = [];
  if (S.tps.length) parts.push(`avg ${Math.round(avg(S.tps))} t/s`);
  if (S.rtt.length) parts.push(`${Math.round(avg(S.rtt))} ms RTT`);
  if (S.snap && S.snap.uptime_secs != null) parts.push(`node up ${fmtDuration(S.snap.uptime_secs)}`);
  const line = `${parts.length ? `Your recent chats: ${parts.join(' · ')}. ` : ''}Full transaction history lives in Network › Ledger.`;
  if (!$('.figs', host)) host.innerHTML = '<div class="figs"></div><p class="act-line muted"></p><div class="adv act-chart"></div>';
  $('.figs', host).innerHTML = figure('Tokens served', fmtCompact(served), `${Number(tr.receipts_ledgered) || 0} receipts co-signed`)
    + figure('Tokens used', fmtCompact(used), 'this device')
    + figure('Net balance', fmtGrouped(served - used, true), 'net contribution · served − used')
    + figure('Give-to-get', giveToGet(served, used), 'served ÷ used');
  $('.act-line', host).textContent = line;
  if (S.adv) drawChart($('.act-chart', host), 'activity');
};
renderers.ledger = () => {
  const host = $('#v-ledger');
  const tr = (S.snap && S.snap.transfers) || {};
  const recent = Array.isArray(tr.recent) ? tr.recent : [];
  const n = (v) => Number(v) || 0;
  const head = recent.length
    ? `${recent.length} recent · ${n(tr.receipts_ledgered)} co-signed · ${n(tr.tokens_served)} served / ${n(tr.tokens_consumed)} used tokens`
    : `${n(tr.receipts_ledgered)} receipts · ${n(tr.tokens_served)} tokens served`;
  const rows = recent.slice(0, 100).map((r) => {
    const servedRow = r.kind === 'served';
    const cr = (n(r.tokens) / 100).toFixed(1);
    return `<tr><td>${esc(fmtAge(r.ts_ms))}</td><td><span class="badge ${servedRow ? 'good' : 'warn'}">${servedRow ? 'served' : 'used'}</span></td><td>${modelCell(r.model)}</td><td class="mono">${esc(shortTable(r.counterparty))}</td><td>${esc(n(r.tokens))}</td><td>${servedRow ? '+' : '−'}${cr}</td></tr>`;
  }).join('');
  host.innerHTML = `<div class="card"><div class="card-head"><b>Transactions</b><span class="gap"></span><span class="muted small">${esc(head)}</span></div>${rows
    ? `<table class="tbl"><thead><tr><th>Age</th><th>Kind</th><th>Model</th><th>Counterparty</th><th>Tokens</th><th>Credits</th></tr></thead><tbody>${rows}</tbody></table>`
    : '<p class="muted empty">No transactions yet — serve a model or run a chat, and co-signed receipts appear here. Recent activity is kept in memory (launch the agent with a ledger DB for full history).</p>'}</div>`;
};

// ---------------------------------------------------------------- sharing

const SH = { sel: null, scopeLoaded: false, scopeReq: null, policyReq: null, pendingSig: null, pendingAt: 0, saving: false, busy: false, lastCardAt: 0 };
const defaultScopePart = () => ({ default_scope: 'global', scopes: {}, consent: {}, default_consent: null });
let SCOPE = defaultScopePart();
const sigOf = (mode, models) => `${mode}|${[...models].sort().join(',')}`;
function detectedModels() {
  const out = new Map();
  for (const e of S.detected) for (const id of e.models || []) if (!out.has(id)) out.set(id, e.label);
  return out;
}
function applyScopePart(p) {
  SCOPE = {
    default_scope: (p && p.default_scope) || 'global',
    scopes: Object.assign({}, (p && p.scopes) || {}),
    consent: Object.assign({}, (p && p.global_consent) || {}),
    default_consent: p && p.default_global_consent != null ? p.default_global_consent : null,
  };
}
function loadScopePart() {
  if (SH.scopeLoaded) return Promise.resolve();
  if (!SH.scopeReq) {
    SH.scopeReq = invoke('read_share_policy').then((p) => applyScopePart(p), () => { SCOPE = defaultScopePart(); })
      .finally(() => { SH.scopeLoaded = true; SH.scopeReq = null; if (S.view === 'share') renderCurrent(); });
  }
  return SH.scopeReq;
}
function chooseSelection() {
  const share = S.snap && S.snap.share;
  const report = share && share.share_mode ? { mode: share.share_mode, models: new Set(share.shared_models || []) } : null;
  if (running('provider') && !SH.saving && report) {
    if (SH.pendingSig) {
      if (sigOf(report.mode, report.models) === SH.pendingSig || Date.now() - SH.pendingAt > 10000) {
        SH.pendingSig = null;
        SH.sel = report;
      }
    } else SH.sel = report;
    if (SH.sel) return SH.sel;
  }
  if (SH.sel) return SH.sel;
  if (report) { SH.sel = report; return SH.sel; }
  if (!SH.policyReq) {
    SH.policyReq = invoke('read_share_policy').then((p) => {
      SH.sel = { mode: p && p.mode === 'list' ? 'list' : 'all', models: new Set((p && p.models) || []) };
      applyScopePart(p);
      SH.scopeLoaded = true;
      if (S.view === 'share') renderCurrent();
    }, () => {}).finally(() => { SH.policyReq = null; });
  }
  return { mode: 'all', models: new Set() };
}
const isSharedIn = (sel, id) => sel.mode === 'all' || sel.models.has(id);
const scopeOf = (id) => SCOPE.scopes[id] || SCOPE.default_scope || 'global';
async function saveSelection(mode, models) {
  const prevSel = SH.sel;
  const prevScope = JSON.parse(JSON.stringify(SCOPE));
  SH.sel = { mode, models: new Set(models) };
  SH.pendingSig = sigOf(mode, models);
  SH.pendingAt = Date.now();
  SH.saving = true;
  renderCurrent();
  const policy = {
    version: 3, mode, models: [...models], default_scope: SCOPE.default_scope, scopes: SCOPE.scopes,
    global_consent: SCOPE.consent, default_global_consent: SCOPE.default_consent,
  };
  try {
    await invoke('save_share_policy', { policy });
  } catch (e) {
    SH.sel = prevSel;
    SCOPE = prevScope;
    SH.pendingSig = null;
    toast(`Save failed: ${errText(e)}`);
  }
  SH.saving = false;
  emit('refresh-status');
  renderCurrent();
}
async function toggleSharing() {
  if (SH.busy) return;
  SH.busy = true;
  const start = !running('provider');
  try {
    if (start) {
      const any = S.detected.some((e) => (e.models || []).length);
      if (!any) {
        navigate('engines');
        toast('No local models found — start or install an engine to share');
        return;
      }
      await invoke('start_provider');
    } else {
      await invoke('stop_provider');
    }
    emit('refresh');
  } catch (e) {
    toast(`${start ? 'start' : 'stop'} sharing failed: ${errText(e)}`);
    emit('refresh');
  } finally {
    SH.busy = false;
  }
}
async function toggleModel(id) {
  await loadScopePart();
  const sel = chooseSelection();
  const wasRunning = running('provider');
  let mode = sel.mode;
  let models = new Set(sel.models);
  let turnedOn = false;
  if (isSharedIn(sel, id)) {
    if (mode === 'all') { mode = 'list'; models = new Set([...detectedModels().keys()].filter((x) => x !== id)); } else models.delete(id);
    delete SCOPE.scopes[id];
    delete SCOPE.consent[id];
  } else {
    models.add(id);
    if (!(id in SCOPE.scopes)) SCOPE.scopes[id] = 'private';
    turnedOn = true;
  }
  await saveSelection(mode, [...models]);
  if (!wasRunning && turnedOn) toggleSharing();
}
async function shareEverything() {
  await loadScopePart();
  const sel = chooseSelection();
  if (sel.mode === 'all') await saveSelection('list', [...detectedModels().keys()]);
  else {
    await saveSelection('all', []);
    if (!running('provider')) toggleSharing();
  }
}
async function setReach(id, scope) {
  await loadScopePart();
  const cur = scopeOf(id) === 'global' ? 'global' : 'private';
  if (cur === scope) return;
  if (scope === 'global') {
    const ok = await confirmDlg(`Publish “${displayName(id)}” to the global network?`,
      'Anyone on the Velthorne network will be able to <b>discover</b> this model, <b>route inference</b> to it, and <b>earn or spend credits</b> against it. Your machine serves the requests.</p><p class="warn-box">This exposes an <b>offer</b> for this model (its clean handle + capability) to the public network — not your prompts, files, or identity. You can switch it back to Private at any time.',
      'Publish globally');
    if (!ok) return;
    SCOPE.scopes[id] = 'global';
    SCOPE.consent[id] = Date.now();
  } else {
    SCOPE.scopes[id] = 'private';
    delete SCOPE.consent[id];
  }
  const sel = chooseSelection();
  await saveSelection(sel.mode, [...sel.models]);
}
async function exportCard(id) {
  const priv = scopeOf(id) !== 'global';
  let swarm = null;
  if (priv) {
    let owned = [];
    try { owned = ((await invoke('list_swarms')) || []).filter((s) => s.role === 'owner'); } catch { owned = []; }
    if (!owned.length) { toast('Create a swarm first (Swarms tab) — a private card is bound to a swarm you own'); return; }
    if (owned.length === 1) swarm = owned[0].swarm_public_key;
    else {
      swarm = await new Promise((resolve) => {
        const btns = owned.map((s, i) => `<button class="btn block" data-i="${i}">${esc(s.label || 'Swarm')} <span class="mono muted">${esc(s.fingerprint)}</span></button>`).join('');
        const { dlg, close, onClose } = modal('Which swarm is this card for?', `<p>Only members of the swarm you pick will be able to serve from this card.</p>${btns}`, '<button class="btn ghost" data-act="cancel">Cancel</button>');
        let pick = null;
        onClose(() => resolve(pick));
        $$('[data-i]', dlg).forEach((b) => b.addEventListener('click', () => { pick = owned[Number(b.dataset.i)].swarm_public_key; close(); }));
        $('[data-act=cancel]', dlg).addEventListener('click', close);
      });
      if (!swarm) return;
    }
  }
  let res;
  try {
    res = await invoke('export_card', { model: id, ttlSecs: 2592000, region: null, swarm });
  } catch (e) { toast(`Export failed: ${errText(e)}`); return; }
  const text = priv
    ? "Send this to a swarm member and they can add your model — connecting to you directly. It's a <b>private</b> card: only a member of your swarm can actually serve from it (others are refused). Signed, carries no secret, expires in 30 days."
    : "Send this to someone and they can add your model to their Velthorne — connecting to you directly, no discovery needed. It's signed, carries no secret, and expires in 30 days.";
  const { dlg, close } = modal(`Share “${displayName(id)}” as a ${priv ? 'private ' : ''}card`,
    `<p>${text}</p><label class="muted small">Magnet string</label><textarea class="field mono" readonly rows="3"></textarea>`,
    '<button class="btn ghost" data-act="json">Copy JSON</button><button class="btn accent" data-act="magnet">Copy magnet</button>');
  $('textarea', dlg).value = res.magnet || '';
  $('[data-act=json]', dlg).addEventListener('click', async () => { if (await copyText(JSON.stringify(res.card, null, 2))) toast('Card JSON copied'); });
  $('[data-act=magnet]', dlg).addEventListener('click', async () => {
    if (await copyText(res.magnet || '')) { toast('Card copied — send it to add your model'); close(); } else toast("Couldn't copy");
  });
}

// Card import section: built once, kept across redraws of the Share view.
let cardSection = null;
function buildCardSection() {
  if (cardSection) return cardSection;
  const el = document.createElement('div');
  el.className = 'card card-import';
  el.innerHTML = `<div class="card-head"><b>Add a model by card</b></div>
    <p class="muted">Paste an <b>velthorne:card:…</b> magnet (or a <b>.velthorne</b> file's contents) to add someone's model. You connect to them directly by peer id — no discovery needed.</p>
    <textarea class="field mono card-input" rows="3" placeholder="velthorne:card:…   or the .velthorne JSON"></textarea>
    <div class="row"><button class="btn card-preview">Preview</button><button class="btn accent card-add hidden">Add model</button></div>
    <div class="card-result"></div><div class="card-list"></div>`;
  const input = $('.card-input', el);
  const result = $('.card-result', el);
  const add = $('.card-add', el);
  let previewed = null;
  input.addEventListener('dragover', (e) => e.preventDefault());
  input.addEventListener('drop', async (e) => {
    e.preventDefault();
    const f = e.dataTransfer && e.dataTransfer.files[0];
    if (f) input.value = (await f.text()).trim();
  });
  $('.card-preview', el).addEventListener('click', async () => {
    const t = input.value.trim();
    add.classList.add('hidden');
    previewed = null;
    if (!t) { result.textContent = 'Paste a card first'; return; }
    result.textContent = 'Verifying…';
    try {
      const c = await invoke('preview_card', { input: t });
      const pricing = c.pricing_mode === 'paid' ? 'paid' : c.pricing_mode === 'ad_supported' ? 'ad-supported' : 'free (reciprocal)';
      const exp = fmtDate(c.expires_at);
      result.innerHTML = `<div class="summary"><div class="row">${modelCell(c.model_id)}<span class="badge good">✔ signature valid</span>${c.swarm_public_key ? '<span class="badge" title="Private — you must be a member of this swarm to serve from it">🔒 private</span>' : ''}</div>
        <div class="muted small">provider ${esc(shortTable(c.libp2p_peer_id))} · ${esc(pricing)} · ${c.region ? `${esc(c.region)} · ` : ''}expires ${esc(exp)}</div>
        ${c.swarm_public_key ? `<div class="muted small">swarm ${esc(shortTable(c.swarm_public_key))} — you'll serve from it only if you're a member</div>` : ''}
        ${c.canonical_id ? `<div class="muted small mono">${esc(c.canonical_id)}</div>` : ''}</div>`;
      previewed = t;
      add.classList.remove('hidden');
    } catch (e) {
      result.textContent = `✕ ${errText(e)}`;
    }
  });
  add.addEventListener('click', async () => {
    if (!previewed) return;
    try {
      const c = await invoke('import_card', { input: previewed });
      toast(`Added ${displayName(c.model_id)} via card`);
      input.value = '';
      result.innerHTML = '';
      add.classList.add('hidden');
      previewed = null;
      drawCardList();
      emit('refresh');
    } catch (e) { toast(`Import failed: ${errText(e)}`); }
  });
  cardSection = el;
  drawCardList();
  return el;
}
async function drawCardList() {
  if (!cardSection) return;
  let cards = [];
  try { cards = (await invoke('list_cards')) || []; } catch { cards = []; }
  const host = $('.card-list', cardSection);
  if (!cards.length) { host.innerHTML = ''; return; }
  host.innerHTML = `<h4>Added via card</h4>${cards.map((c, i) => {
    const exp = fmtDate(c.expires_at);
    return `<div class="row card-row">${modelCell(c.model_id)}<span class="badge" title="Added by importing a signed card">via card</span><span class="mono muted small">${esc(shortTable(c.libp2p_peer_id))}</span><span class="muted small">expires ${esc(exp)}</span><span class="gap"></span><button class="btn small" data-rm="${i}">Remove</button></div>`;
  }).join('')}`;
  $$('[data-rm]', host).forEach((b) => b.addEventListener('click', async () => {
    const c = cards[Number(b.dataset.rm)];
    try {
      await invoke('remove_imported_card', { libp2pPeerId: c.libp2p_peer_id, modelId: c.model_id });
      toast('Removed');
      drawCardList();
      emit('refresh');
    } catch (e) { toast(`Remove failed: ${errText(e)}`); }
  }));
}
function openCardText(text) {
  const t = String(text ?? '');
  if (!t.trim()) return;
  const nowMs = Date.now();
  if (nowMs - SH.lastCardAt < 500) return;
  SH.lastCardAt = nowMs;
  navigate('share');
  setTimeout(() => {
    const sec = buildCardSection();
    if (!sec.isConnected) renderCurrent();
    const input = $('.card-input', sec);
    input.value = t;
    sec.scrollIntoView({ block: 'center' });
    $('.card-preview', sec).click();
  }, 60);
}

renderers.share = () => {
  const host = $('#v-share');
  loadScopePart();
  const sel = chooseSelection();
  const prov = running('provider');
  const tr = (S.snap && S.snap.transfers) || {};
  const share = S.snap && S.snap.share;
  const announced = !prov ? 0 : share ? (share.announced_models || []).length : Number(role('provider').announced) || 0;
  const det = detectedModels();
  const perModel = tr.per_model || {};
  const statServed = (id) => Number((S.stats.models[id] || {}).servedTotal) || 0;
  const ids = [...det.keys()].sort((a, b) => (isSharedIn(sel, b) - isSharedIn(sel, a)) || statServed(b) - statServed(a));
  const served = servedTotal();
  const used = usedTotal();
  const rows = ids.map((id) => {
    const shared = isSharedIn(sel, id);
    const global = scopeOf(id) === 'global';
    const pm = perModel[id] || {};
    let status;
    if (!prov) status = '<span class="badge">ready</span>';
    else if (!shared) status = '<span class="badge">off</span>';
    else if (!global) status = '<span class="badge" title="Shared and served on your trust domain, but not announced to the global network.">not announced</span>';
    else status = !share || (share.announced_models || []).includes(id) ? '<span class="badge good">live</span>' : '<span class="badge warn">pending</span>';
    const swTitle = !prov ? 'Share this model when you start sharing' : shared ? 'Sharing — toggle off to stop' : 'Toggle on to share this model';
    const tokens = statServed(id) || Number(pm.tokens) || 0;
    const tps = Number(pm.avg_native_tps);
    const pill = shared ? (global
      ? '<button class="pill" data-reach="1" title="Announced to the global network — others can discover and route to it.">🌐 Global</button>'
      : '<button class="pill" data-reach="1" title="Off the global network — served only to members of a swarm you own (set up in Swarms).">🔒 Private</button>') : '';
    const cardBtn = shared ? `<button class="icon-btn" data-card="1" title="${global ? 'Export a public .velthorne card — a link to this model' : 'Export a private .velthorne card for a swarm — only members can serve from it'}">🔗</button>` : '';
    return `<tr data-id="${escAttr(id)}"><td>${modelCell(id)}</td><td>${esc(det.get(id) || '—')}</td><td>${pm.requests != null ? esc(pm.requests) : '—'}</td><td>${fmtCompact(tokens)}</td><td>${tps > 0 ? Math.round(tps) : '—'}</td><td>${status}</td>
      <td class="share-cell"><button class="switch${shared ? ' on' : ''}" data-toggle="1" title="${escAttr(swTitle)}"></button>${pill}${cardBtn}</td></tr>`;
  }).join('');
  const allOn = sel.mode === 'all';
  const some = !allOn && ids.some((id) => sel.models.has(id));
  const allTitle = allOn ? 'Sharing every model, including ones you add later — click to keep only your current selection'
    : some ? 'Sharing a selection — click to share everything (including models you add later)' : 'Click to share every model, including ones you add later';
  const past = Object.entries(S.stats.models).filter(([id, m]) => (Number(m.servedTotal) || 0) > 0 && !det.has(id)).sort((a, b) => b[1].servedTotal - a[1].servedTotal);
  const hidePast = sget('vt_hidepast', false) === true;
  const up = S.snap && S.snap.uptime_secs != null ? ` · up ${fmtDuration(S.snap.uptime_secs)}` : '';
  if (!$('.sh-head', host)) {
    host.innerHTML = `<div class="sh-head card share-head"></div><div class="sh-figs figs"></div><div class="sh-models"></div><div class="card-slot"></div>
      <div class="sh-past"></div><div class="adv share-chart"></div><div class="sh-incoming"></div>
      <div class="card"><div class="card-head"><b>Wanted on the network</b></div><p class="muted">Fills in as network demand telemetry lands.</p></div>`;
    $('.card-slot', host).appendChild(buildCardSection());
  }
  $('.sh-head', host).innerHTML = `<div class="row"><span class="badge ${prov ? 'good' : ''}">${prov ? 'provider running' : 'not sharing'}</span>
      <span class="muted">${announced} models announced · gateway :16527${esc(up)}</span><span class="gap"></span><button class="btn ${prov ? '' : 'accent'}" id="share-toggle">${prov ? 'Stop sharing' : 'Start sharing'}</button></div>`;
  $('.sh-figs', host).innerHTML = `${figure('Tokens served', fmtCompact(served), `${Number(tr.requests_served) || 0} requests served`)}${figure('Credits earned', fmtGrouped(served - used, true), 'contribution · served − used (not money)')}${figure('Give-to-get', giveToGet(served, used), 'served ÷ used')}${figure('Reputation', '—', 'earned on the peers you serve')}`;
  $('.sh-models', host).innerHTML = `<div class="card"><div class="card-head"><b>Models you serve</b><span class="badge ${prov && announced > 0 ? 'good' : ''}">${announced} announced</span><span class="gap"></span>
      ${ids.length ? `<span class="muted small">Share everything</span><button id="share-all" class="switch${allOn ? ' on' : some ? ' half' : ''}" title="${escAttr(allTitle)}"></button>` : ''}<button class="btn small" id="add-model">Add model</button></div>
      ${rows ? `<table class="tbl"><thead><tr><th>Model</th><th>Engine</th><th>Requests</th><th>Tokens</th><th>Avg tok/s</th><th>Status</th><th>Share</th></tr></thead><tbody>${rows}</tbody></table>`
    : '<p class="muted empty">No engines answering — start Ollama, LM Studio, vLLM, llama.cpp, or Exo, then rescan.</p>'}</div>`;
  $('.sh-past', host).innerHTML = past.length ? `<div class="card"><div class="card-head"><b>Models you've previously served</b><span class="gap"></span><button class="btn small" id="past-toggle">${hidePast ? 'Show' : 'Hide'}</button></div>
      ${hidePast ? '' : past.map(([id, m]) => `<div class="row card-row">${modelCell(id)}<span class="muted small">${fmtCompact(m.servedTotal)} served</span><span class="badge">not on device</span></div>`).join('')}</div>` : '';
  $('.sh-incoming', host).innerHTML = prov ? `<p class="muted incoming">${Number(tr.requests_served) > 0 ? `${plural(Number(tr.requests_served), 'request')} served · ${fmtCompact(tr.tokens_served)} tokens so far` : 'Waiting for requests…'}</p>` : '';
  $('#share-toggle', host).addEventListener('click', toggleSharing);
  const sa = $('#share-all', host);
  if (sa) sa.addEventListener('click', shareEverything);
  $('#add-model', host).addEventListener('click', (e) => {
    const items = S.detected.flatMap((en) => (en.models || []).map((id) => ({ label: `${id} · ${en.label}`, action: toggleSharing })));
    popup(e.currentTarget, items.length ? items : [{ label: 'No engine models — start an engine', action: () => navigate('engines') }]);
  });
  const pt = $('#past-toggle', host);
  if (pt) pt.addEventListener('click', () => { sset('vt_hidepast', !hidePast); renderCurrent(); });
  $$('tr[data-id]', host).forEach((tr2) => {
    const id = tr2.dataset.id;
    $('[data-toggle]', tr2).addEventListener('click', () => toggleModel(id));
    const pill = $('[data-reach]', tr2);
    if (pill) pill.addEventListener('click', (e) => popup(e.currentTarget, [
      { label: '🔒 Private', tick: scopeOf(id) !== 'global', action: () => setReach(id, 'private') },
      { label: '🌐 Global', tick: scopeOf(id) === 'global', action: () => setReach(id, 'global') },
    ]));
    const cb = $('[data-card]', tr2);
    if (cb) cb.addEventListener('click', () => exportCard(id));
  });
  if (S.adv) drawChart($('.share-chart', host), 'share');
};
on('share-policy-reset', () => { SH.sel = null; SH.pendingSig = null; SH.scopeLoaded = false; SCOPE = defaultScopePart(); });

// ---------------------------------------------------------------- models

const MODELS_UI = { cat: 'all', expanded: new Set() };
function repOfPeer(libp2p) {
  const net = (S.snap && S.snap.network) || {};
  const rep = (S.snap && S.snap.economy && S.snap.economy.reputation) || [];
  const kp = (net.known_providers || []).find((p) => p.libp2p_peer_id === libp2p);
  const r = kp && rep.find((x) => x.velthorne_peer_id === kp.velthorne_peer_id);
  return r ? r.score : null;
}
renderers.providers = () => {
  const host = $('#v-providers');
  const net = (S.snap && S.snap.network) || {};
  const q = $('#search').value.toLowerCase();
  const rep = (S.snap && S.snap.economy && S.snap.economy.reputation) || [];
  const perModel = (S.snap && S.snap.transfers && S.snap.transfers.per_model) || {};
  const ids = S.live.filter((id) => id.toLowerCase().includes(q) && (MODELS_UI.cat === 'all' || category(id) === MODELS_UI.cat));
  const rows = ids.map((id) => {
    const provs = (net.known_providers || []).filter((p) => p.model_id === id);
    const own = S.ownAnnounced.includes(id);
    const idle = !own && isIdle(id);
    const count = (S.provCount[id] || 0) + (own ? 1 : 0);
    const scores = provs.map((p) => (rep.find((r) => r.velthorne_peer_id === p.velthorne_peer_id) || {}).score).filter((x) => x != null);
    const mean = scores.length ? scores.reduce((a, b) => a + Number(b), 0) / scores.length : null;
    const tps = Number((perModel[id] || {}).avg_native_tps);
    const open = MODELS_UI.expanded.has(id);
    let html = `<tr class="${idle ? 'idle' : ''}" data-id="${escAttr(id)}"><td>${provs.length > 1 ? `<button class="link arrow" data-expand="1">${open ? '▾' : '▸'}</button>` : ''}${modelCell(id)}<span class="muted">${own ? ' · your machine' : idle ? ' · idle' : ''}</span></td>
      <td>${count || '—'}</td><td>${tps > 0 ? Math.round(tps) : '—'}</td><td>${repBadge(mean)}</td><td>—</td></tr>`;
    if (open && provs.length > 1) {
      html += provs.map((p) => `<tr class="sub"><td class="mono">${esc(shortTable(p.libp2p_peer_id))}</td><td>1</td><td>—</td><td>${repBadge(repOfPeer(p.libp2p_peer_id))}</td><td>—</td></tr>`).join('');
    }
    return html;
  }).join('');
  const chips = [['all', 'All'], ['chat', 'Chat'], ['code', 'Code'], ['image', 'Image'], ['embeddings', 'Embeddings']]
    .map(([k, l]) => `<button class="chip${MODELS_UI.cat === k ? ' on' : ''}" data-cat="${k}">${l}</button>`).join('');
  host.innerHTML = `<div class="figs">${figure('Tokens served', fmtCompact((S.snap && S.snap.transfers && S.snap.transfers.tokens_served) || 0), 'from your node')}${figure('Live models', String(S.live.length), 'from your node')}${figure('Peers', String((net.peers || []).length), 'from your node')}</div>
    <div class="card"><div class="card-head"><span class="badge good">${S.live.length} models · live</span>${chips}<span class="gap"></span><span class="chip">Sort: reputation</span></div>
    ${rows ? `<table class="tbl"><thead><tr><th>Model</th><th>Providers</th><th>Avg tok/s</th><th>Reputation</th><th>Uptime*</th></tr></thead><tbody>${rows}</tbody></table>`
    : `<p class="muted empty">${S.snap ? 'No models discovered yet — they appear as peers announce.' : 'Connecting…'}</p>`}
    <p class="muted small">TPS · reputation are live telemetry. *uptime is derived from liveness history.</p></div>`;
  $$('[data-cat]', host).forEach((b) => b.addEventListener('click', () => { MODELS_UI.cat = b.dataset.cat; renderCurrent(); }));
  $$('[data-expand]', host).forEach((b) => b.addEventListener('click', () => {
    const id = b.closest('tr').dataset.id;
    if (MODELS_UI.expanded.has(id)) MODELS_UI.expanded.delete(id); else MODELS_UI.expanded.add(id);
    renderCurrent();
  }));
};

// ---------------------------------------------------------------- engines

const ENGINES = [
  ['ollama', 'Ollama', 'General-purpose local LLMs.'], ['lm-studio', 'LM Studio', 'MLX-optimised models on Apple silicon.'],
  ['llama.cpp', 'llama.cpp', 'Lightweight GGUF runtime.'], ['comfyui', 'ComfyUI', 'Image generation — Stable Diffusion, Flux.'],
  ['vllm', 'vLLM', 'High-throughput serving. Needs Python + GPU.'], ['exo', 'Exo', 'Shard big models across your devices.'],
];
const RUNNABLE = new Set(['ollama', 'lm-studio']);
function hardwareLine() {
  const s = S.sys;
  if (!s) return 'detecting hardware…';
  if (!s.cpu) return [s.os, s.arch].filter(Boolean).join(' · ');
  const parts = [s.cpu, fmtMem(s.ram_bytes)];
  const g = (s.gpus || [])[0];
  if (g) {
    if (g.unified) {
      const m = /\(([^)]*)\)/.exec(g.name || '');
      parts.push(m ? `${m[1]} · unified` : 'unified memory');
    } else parts.push(`${g.name} ${fmtMem(g.vram_bytes)}`);
  }
  return parts.join(' · ');
}
renderers.engines = () => {
  const host = $('#v-engines');
  const cards = ENGINES.map(([key, name, text]) => {
    const run = S.detected.some((e) => e.label === key);
    const inst = S.installed.includes(key);
    const badge = run ? '<span class="badge good"><i class="dot good"></i>running</span>' : inst ? '<span class="badge">installed</span>' : '<span class="badge">not installed</span>';
    let btn;
    if (run) btn = `<button class="btn small" title="${escAttr(`${name} is running — manage models from Share`)}" data-manage="1">Manage</button>`;
    else if (inst && RUNNABLE.has(key)) btn = '<button class="btn small accent" data-run="1">Run</button>';
    else if (inst) btn = `<button class="btn small" disabled title="${escAttr(`${name} is installed — start it with a model to serve`)}">Installed</button>`;
    else btn = '<button class="btn small accent" data-install="1">Install</button>';
    return `<div class="card engine" data-key="${escAttr(key)}" data-name="${escAttr(name)}"><div class="row"><b>${esc(name)}</b>${key === 'ollama' && run ? '<span class="badge accent">Default</span>' : ''}<span class="gap"></span>${badge}</div><p class="muted">${esc(text)}</p><div class="row"><span class="gap"></span>${btn}</div></div>`;
  }).join('');
  host.innerHTML = `<div class="card-head"><span class="muted hw-line">${esc(hardwareLine())}</span></div><div class="engine-grid">${cards}</div>
    <div class="card"><div class="card-head"><b>Recommended models</b></div><p class="muted">One-click downloads land with the model store — for now, pull with your engine (e.g. <span class="mono">ollama pull</span>) and it appears in Share.</p></div>`;
  $$('.engine', host).forEach((c) => {
    const { key, name } = c.dataset;
    const r = $('[data-run]', c);
    if (r) r.addEventListener('click', async () => {
      toast(`Starting ${name}…`);
      try { await invoke('run_engine', { engine: key }); toast(`${name} started`); } catch (e) { toast(errText(e)); }
      emit('refresh-engines');
    });
    const i = $('[data-install]', c);
    if (i) i.addEventListener('click', () => installDialog(key, name));
    const mg = $('[data-manage]', c);
    if (mg) mg.addEventListener('click', () => navigate('share'));
  });
};

let installOverlay = null;
function installDialog(key, name) {
  if (!installOverlay) {
    const back = document.createElement('div');
    back.className = 'backdrop install-overlay hidden';
    back.innerHTML = `<div class="dialog"><div class="dlg-head"><h3></h3><button class="icon-btn dlg-x" title="Close">✕</button></div>
      <div class="dlg-body"><p class="inst-body"></p><div class="inst-extra"></div><div class="inst-variants row hidden"></div><div class="bar hidden"><i></i></div><pre class="inst-log hidden"></pre></div><div class="dlg-foot inst-actions"></div></div>`;
    const hide = () => back.classList.add('hidden');
    back.addEventListener('click', (e) => { if (e.target === back) hide(); });
    $('.dlg-x', back).addEventListener('click', hide);
    document.body.appendChild(back);
    installOverlay = { back, hide };
  }
  const { back, hide } = installOverlay;
  const body = $('.inst-body', back);
  const extra = $('.inst-extra', back);
  const variants = $('.inst-variants', back);
  const bar = $('.bar', back);
  const log = $('.inst-log', back);
  const actions = $('.inst-actions', back);
  const setActions = (list) => {
    actions.innerHTML = '';
    for (const [label, cls, fn] of list) {
      const b = document.createElement('button');
      b.className = `btn ${cls}`;
      b.textContent = label;
      b.addEventListener('click', fn);
      actions.appendChild(b);
    }
  };
  $('h3', back).textContent = `Install ${name}`;
  back.classList.remove('hidden');
  const plan = async (variant) => {
    body.textContent = 'Checking…';
    extra.innerHTML = '';
    variants.classList.add('hidden');
    bar.classList.add('hidden');
    log.classList.add('hidden');
    log.textContent = '';
    setActions([]);
    let p;
    try {
      p = await invoke('install_plan', { engine: key, accel: null, variant });
    } catch (e) {
      body.textContent = `Could not plan the install: ${errText(e)}`;
      setActions([['Close', '', hide]]);
      return;
    }
    if (p.already_installed) { body.textContent = `${name} is already installed. Nothing to do.`; setActions([['OK', 'accent', hide]]); return; }
    if (p.blocker) {
      body.textContent = `Can't install ${name} here`;
      extra.innerHTML = `<p>${esc(p.blocker)}</p><p class="muted">${esc(p.summary)}</p>`;
      setActions([['OK', 'accent', hide]]);
      return;
    }
    if (!p.supported) {
      body.textContent = `No one-click installer for ${name} yet.`;
      extra.innerHTML = `<p class="muted">${esc(p.summary)}</p>`;
      setActions([['OK', 'accent', hide]]);
      return;
    }
    body.textContent = p.summary || '';
    if (!p.verified) extra.innerHTML = '<p><span class="badge warn">unverified on your OS</span> This recipe isn\'t yet end-to-end tested here — it may take a few minutes and could fail.</p>';
    if (p.cli_available) {
      variants.classList.remove('hidden');
      variants.innerHTML = `<button class="chip${variant !== 'cli' ? ' on' : ''}" data-v="app">Desktop app</button><button class="chip${variant === 'cli' ? ' on' : ''}" data-v="cli">Headless CLI</button>`;
      $$('[data-v]', variants).forEach((b) => b.addEventListener('click', () => plan(b.dataset.v)));
    }
    setActions([['Cancel', 'ghost', hide], [`Install ${name}${variant === 'cli' ? ' · CLI' : ''}`, 'accent', () => run(variant)]]);
  };
  const run = (variant) => {
    body.textContent = `Installing ${name}…`;
    extra.innerHTML = '';
    variants.classList.add('hidden');
    log.textContent = '';
    log.classList.remove('hidden');
    bar.classList.add('hidden');
    setActions([]);
    const addLog = (line) => { log.textContent += `${line}\n`; log.scrollTop = log.scrollHeight; };
    let off = () => {};
    let ended = false;
    const onProgress = (pl) => {
      if (ended || !pl || pl.engine !== key) return;
      const msg = String(pl.message ?? '');
      if (pl.kind === 'phase') {
        bar.classList.remove('hidden');
        bar.classList.add('moving');
        body.textContent = msg === 'downloading' ? 'Downloading…' : msg === 'installing' ? 'Installing…' : msg;
        addLog(`▸ ${msg}`);
      } else if (pl.kind === 'download') {
        bar.classList.remove('hidden');
        if (isNum(pl.percent)) { bar.classList.remove('moving'); $('i', bar).style.width = `${Math.max(0, Math.min(100, pl.percent))}%`; } else bar.classList.add('moving');
        body.textContent = `Downloading — ${msg}`;
      } else if (pl.kind === 'log') {
        addLog(msg);
      } else if (pl.kind === 'done' || pl.kind === 'error') {
        ended = true;
        off();
        bar.classList.add('hidden');
        const ok = pl.kind === 'done';
        body.innerHTML = `<span class="badge ${ok ? 'good' : 'bad'}">${ok ? 'done' : 'failed'}</span> ${esc(msg)}`;
        addLog(`${ok ? '✓' : '✗'} ${msg}`);
        if (ok) {
          setActions([['Done', 'accent', () => { hide(); emit('refresh-engines'); }]]);
          emit('refresh-engines');
        } else setActions([['Close', '', hide]]);
      }
    };
    off = listenInstallProgress(onProgress);
    invoke('install_engine', { engine: key, accel: null, variant: variant || null })
      .catch((e) => onProgress({ engine: key, kind: 'error', message: errText(e) }));
  };
  plan(null);
}

// ---------------------------------------------------------------- diagnostics

const DIAG = { tab: 'peers', size: 10, path: 'all', logRole: 'provider' };
function drawLogs() {
  const pane = $('#v-peers .logs-pane');
  if (!pane) return;
  const lines = (S.state && S.state[DIAG.logRole] && S.state[DIAG.logRole].logs) || [];
  pane.textContent = lines.length ? lines.join('\n') : '—';
}
renderers.peers = () => {
  const host = $('#v-peers');
  const snap = S.snap;
  const net = (snap && snap.network) || {};
  const all = networkPeers();
  const q = $('#search').value.toLowerCase();
  const tabs = [['peers', `Peers ${snap ? all.length : 0}`], ['dht', 'DHT'], ['swarm', 'Swarm'], ['logs', 'Logs']]
    .map(([k, l]) => `<button class="tab${DIAG.tab === k ? ' on' : ''}" data-tab="${k}">${esc(l)}</button>`).join('');
  let body = '';
  if (DIAG.tab === 'logs') {
    body = `<div class="row"><button class="chip${DIAG.logRole === 'provider' ? ' on' : ''}" data-role="provider">Provider</button><button class="chip${DIAG.logRole === 'gateway' ? ' on' : ''}" data-role="gateway">Gateway</button></div><pre class="logs-pane"></pre>`;
  } else if (!snap) {
    body = '<p class="muted empty">Turn on Sharing or chat to connect, then peers appear here.</p><p class="muted">0 peers</p>';
  } else if (DIAG.tab === 'peers') {
    const filtered = all.filter((p) => DIAG.path === 'all' || p.path === DIAG.path)
      .filter((p) => !q || [p.peer_id, p.path, String(p.quic_direct_v6)].join(' ').toLowerCase().includes(q));
    const shown = filtered.slice(0, DIAG.size);
    const rows = shown.map((p, i) => {
      const cls = p.path === 'direct' ? 'good' : p.path === 'relay' ? 'warn' : '';
      return `<tr><td class="mono" title="${escAttr(p.peer_id)}">${esc(shortTable(p.peer_id))}</td><td><span class="badge ${cls}">${esc(p.path || '—')}</span></td><td>${p.quic_direct_v6 ? 'yes' : 'no'}</td><td>${repBadge(repOfPeer(p.peer_id))}</td><td><button class="icon-btn" data-row="${i}" title="More">⋯</button></td></tr>`;
    }).join('');
    const count = shown.length >= filtered.length ? plural(filtered.length, 'peer') : `${shown.length} of ${filtered.length} peers`;
    const chips = [['all', 'All'], ['direct', 'Direct'], ['relay', 'Relay'], ['mixed', 'Mixed']].map(([k, l]) => `<button class="chip${DIAG.path === k ? ' on' : ''}" data-path="${k}">${l}</button>`).join('');
    body = `<div class="row">${chips}<span class="gap"></span><span class="muted small">${esc(count)}</span></div>
      ${rows ? `<table class="tbl"><thead><tr><th>Peer</th><th>Path</th><th>QUIC v6</th><th>Reputation</th><th></th></tr></thead><tbody>${rows}</tbody></table>`
    : `<p class="muted empty">${(net.peers || []).length ? 'Only infrastructure connected — waiting for network peers.' : 'No peers connected yet — connecting.'}</p>`}
      ${shown.length < filtered.length ? '<button class="btn small" id="view-more">View more</button>' : ''}
      <p class="muted small">Bootstrap nodes are network infrastructure — they don't appear in your peer list.</p>`;
    host._rows = shown;
  } else if (DIAG.tab === 'dht') {
    const ids = net.known_models || [];
    const rows = ids.map((id) => `<tr><td class="mono">/vt/model/${esc(displayName(id))}</td><td>provider</td><td>${Math.max(1, (net.known_providers || []).filter((p) => p.model_id === id).length)}</td><td>—</td></tr>`).join('');
    body = `${rows ? `<table class="tbl"><thead><tr><th>Key</th><th>Kind</th><th>Providers</th><th>TTL</th></tr></thead><tbody>${rows}</tbody></table>` : '<p class="muted empty">No records yet.</p>'}
      <p class="muted small">kad_routing_peers: ${Number(net.kad_routing_peers) || 0} · server mode: ${net.kad_server_mode ? 'yes' : 'no'}</p>`;
  } else {
    const c = net.counters || {};
    body = `<div class="figs">${figure('Listeners', String((net.listen_addrs || []).length), '')}${figure('Reservations', String((net.relay_reservations || []).length), '')}${figure('DCUtR ok', String(Number(c.dcutr_successes) || 0), '')}${figure('AutoNAT', net.autonat_private ? 'private' : 'public', '')}</div>
      <div class="card"><p class="muted">Connections &amp; transports</p></div>`;
  }
  host.innerHTML = `<div class="tabs">${tabs}</div><div class="card">${body}</div>`;
  drawLogs();
  $$('[data-tab]', host).forEach((b) => b.addEventListener('click', () => { DIAG.tab = b.dataset.tab; renderCurrent(); }));
  $$('[data-role]', host).forEach((b) => b.addEventListener('click', () => { DIAG.logRole = b.dataset.role; renderCurrent(); }));
  $$('[data-path]', host).forEach((b) => b.addEventListener('click', () => { DIAG.path = b.dataset.path; renderCurrent(); }));
  const vm = $('#view-more', host);
  if (vm) vm.addEventListener('click', () => { DIAG.size += 10; renderCurrent(); });
  // Only actions that really happen are offered: no command exists to drop a connection.
  $$('[data-row]', host).forEach((b) => b.addEventListener('click', (e) => {
    const p = host._rows[Number(b.dataset.row)];
    popup(e.currentTarget, [{ label: 'Copy peer id', action: async () => toast((await copyText(p.peer_id)) ? 'Copied' : "Couldn't copy") }]);
  }));
};
$('#search') && $('#search').addEventListener('input', () => { if (S.view === 'providers' || S.view === 'peers') renderCurrent(); });

// ---------------------------------------------------------------- swarms

export async function keyFingerprint(key) {
  const k = String(key ?? '');
  if (!/^[0-9a-fA-F]*$/.test(k) || k.length % 2) return 'invalid-key';
  try {
    const bytes = new Uint8Array(k.length / 2);
    for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(k.slice(i * 2, i * 2 + 2), 16);
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    const hex = Array.from(d.slice(0, 8), (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
    return hex.replace(/(.{4})(?=.)/g, '$1 ');
  } catch {
    return '';
  }
}
async function fillFingerprints(root) {
  for (const el of $$('[data-fp]', root)) el.textContent = await keyFingerprint(el.dataset.fp);
}
const GRANTS = [['consume', 'Use models', 'A member who can use your private models (no rig control)'], ['control', 'Control rig', "A control-only device: can flip your rigs' model scope (incl. publish). No serve access."], ['both', 'Both', 'Two credentials — consume on their consumer key, control on their control key']];
const JOINS = [['consume', 'Use models', "Request access to use this swarm's private models"], ['control', 'Control rig', "Request control-only access — flip the owner's rig model scope. No serve access."], ['both', 'Both', 'Request both — one credential per key (consume + control)']];
const choiceHtml = (list, cur) => `<div class="row choice">${list.map(([v, l, t]) => `<button class="chip${v === cur ? ' on' : ''}" data-choice="${v}" title="${escAttr(t)}">${esc(l)}</button>`).join('')}</div>`;
function magnetBlock(title, help, magnet, copied) {
  const wrap = document.createElement('div');
  wrap.className = 'magnet-block';
  wrap.innerHTML = `<b></b><p class="muted small"></p><div class="row"><input class="field mono" readonly><button class="btn small">Copy</button></div>`;
  $('b', wrap).textContent = title;
  $('p', wrap).textContent = help;
  $('input', wrap).value = magnet || '';
  $('button', wrap).addEventListener('click', async () => toast((await copyText(magnet || '')) ? copied : "Couldn't copy"));
  return wrap;
}
renderers.swarms = async () => {
  const host = $('#v-swarms');
  let swarms;
  try {
    swarms = (await invoke('list_swarms')) || [];
  } catch (e) {
    host.innerHTML = `<p class="error">${esc(`Couldn't load swarms: ${errText(e)}`)}</p>`;
    return;
  }
  const cards = swarms.map((s, i) => {
    const owner = s.role === 'owner';
    const status = owner ? `${plural(Number(s.member_count) || 0, 'member')}${s.revoked_count ? ` · ${s.revoked_count} revoked` : ''}`
      : s.credential_expires_at ? `credential expires ${fmtDate(s.credential_expires_at)}` : 'no credential';
    const members = owner ? ((s.members || []).length
      ? `<table class="tbl">${s.members.map((m, j) => `<tr><td>${esc(m.label || 'member')} <span class="mono muted small">${esc(m.fingerprint || '')}</span></td><td class="muted small">expires ${esc(fmtDate(m.expires_at))}</td><td><button class="btn small" data-revoke="${i}:${j}">Revoke</button></td></tr>`).join('')}</table>`
      : '<p class="muted small">No members yet. Approve someone\'s enrollment request to add them.</p>') : '';
    return `<div class="card swarm"><div class="row"><b>${esc(s.label || 'Swarm')}</b>${owner ? '<span class="badge accent" title="You own this swarm">owner</span>' : '<span class="badge" title="You\'re a member of this swarm">member</span>'}
      <span class="mono muted small" title="Group key fingerprint — confirm this out-of-band">${esc(s.fingerprint || '')}</span><span class="gap"></span><span class="muted small">${esc(status)}</span></div>
      <div class="row">${owner ? `<button class="btn small accent" data-add="${i}">Add member</button>` : ''}${!owner && s.member_can_control ? `<button class="btn small" data-control="${i}" title="Flip one of this rig's models between Private and Global from here">Control rig</button>` : ''}
      <button class="btn small ghost" data-forget="${i}" title="${owner ? 'Delete this swarm and its group key' : 'Leave this swarm'}">${owner ? 'Delete' : 'Leave'}</button></div>${members}</div>`;
  }).join('');
  if (S.view !== 'swarms') return;
  host.innerHTML = `<div class="card"><div class="card-head"><h2>Swarms</h2><span class="muted">Private sharing · no shared secret leaves your machine</span><span class="gap"></span><button class="btn accent" id="sw-create">Create swarm</button><button class="btn" id="sw-join">Join a swarm</button></div>
    <p class="muted">A <b>swarm</b> is a private group you share models with. <b>Create</b> one to become its owner and approve members by their key; <b>join</b> someone else's by sending them an enrollment request and pasting the credential they return. Everything exchanged is a public key or a signature — the group's private key never leaves the owner's machine.</p></div>
    ${cards || '<p class="muted empty">No swarms yet. Create one to share privately, or join someone else\'s.</p>'}`;
  $('#sw-create', host).addEventListener('click', createSwarmDialog);
  $('#sw-join', host).addEventListener('click', joinDialog);
  $$('[data-add]', host).forEach((b) => b.addEventListener('click', () => addMemberDialog(swarms[Number(b.dataset.add)])));
  $$('[data-control]', host).forEach((b) => b.addEventListener('click', () => controlDialog(swarms[Number(b.dataset.control)])));
  $$('[data-revoke]', host).forEach((b) => b.addEventListener('click', async () => {
    const [i, j] = b.dataset.revoke.split(':').map(Number);
    const s = swarms[i];
    const m = s.members[j];
    if (!window.confirm(`Revoke "${m.label || 'member'}"? They lose access immediately and can't be re-approved without un-revoking.`)) return;
    try {
      await invoke('swarm_revoke_member', { swarmPublicKey: s.swarm_public_key, memberPublicKey: m.member_public_key });
      toast('Member revoked');
      renderCurrent();
    } catch (e) { toast(`Revoke failed: ${errText(e)}`); }
  }));
  $$('[data-forget]', host).forEach((b) => b.addEventListener('click', async () => {
    const s = swarms[Number(b.dataset.forget)];
    const owner = s.role === 'owner';
    const label = s.label || 'Swarm';
    const q = owner ? `Delete "${label}"? This destroys the group key — you can't issue any more credentials for it (existing members keep their credential until it expires).` : `Leave "${label}"? You'll drop your credential for it.`;
    if (!window.confirm(q)) return;
    try {
      await invoke('forget_swarm', { swarmPublicKey: s.swarm_public_key });
      toast(owner ? 'Swarm deleted' : 'Left swarm');
      renderCurrent();
    } catch (e) { toast(`Failed: ${errText(e)}`); }
  }));
};
function createSwarmDialog() {
  const { dlg, close } = modal('Create a swarm', `<p>You'll be the owner. The group's private key is generated here and never leaves this machine.</p><label class="muted small">Swarm name</label><input class="field" maxlength="128" placeholder="e.g. Home rig">`,
    '<button class="btn ghost" data-act="cancel">Cancel</button><button class="btn accent" data-act="ok">Create</button>');
  $('[data-act=cancel]', dlg).addEventListener('click', close);
  $('[data-act=ok]', dlg).addEventListener('click', async () => {
    const name = $('input', dlg).value.trim();
    if (!name) { toast('Give the swarm a name'); return; }
    try {
      await invoke('create_swarm', { label: name });
      toast(`Created “${name}”`);
      close();
      renderCurrent();
    } catch (e) { toast(`Create failed: ${errText(e)}`); }
  });
}
function addMemberDialog(sw) {
  const label = sw.label || 'Swarm';
  const { dlg, close } = modal(`Add a member to “${label}”`, `<p>Choose what to grant, then paste the enrollment request(s) the person sent you. Confirm their fingerprint with them (voice/in person) before approving — that's what stops you enrolling the wrong key.</p>
    <div class="grant"></div><label class="muted small lbl1"></label><textarea class="field mono req1" rows="2" placeholder="velthorne:enroll:…   or the request JSON"></textarea>
    <div class="second hidden"><label class="muted small">Control request (their second magnet, from their control key)</label><textarea class="field mono req2" rows="2" placeholder="velthorne:enroll:…   (control key)"></textarea></div>
    <button class="btn preview">Preview</button><div class="result"></div>`, '');
  let grant = 'consume';
  let previewed = null;
  const foot = $('.dlg-foot', dlg);
  const resetFoot = () => { foot.innerHTML = '<button class="btn ghost" data-act="close">Close</button>'; $('[data-act=close]', foot).addEventListener('click', close); };
  const drawGrant = () => {
    $('.grant', dlg).innerHTML = choiceHtml(GRANTS, grant);
    $('.lbl1', dlg).textContent = grant === 'control' ? 'Control request (from their control key)' : 'Enrollment request';
    $('.second', dlg).classList.toggle('hidden', grant !== 'both');
    $$('[data-choice]', dlg).forEach((b) => b.addEventListener('click', () => { grant = b.dataset.choice; previewed = null; $('.result', dlg).innerHTML = ''; resetFoot(); drawGrant(); }));
  };
  drawGrant();
  resetFoot();
  $('.preview', dlg).addEventListener('click', async () => {
    const t1 = $('.req1', dlg).value.trim();
    const t2 = $('.req2', dlg).value.trim();
    const result = $('.result', dlg);
    resetFoot();
    if (!t1) { result.textContent = 'Paste a request first'; return; }
    if (grant === 'both' && !t2) { result.textContent = 'Paste the control request too (their second magnet)'; return; }
    result.textContent = 'Verifying…';
    try {
      const reqs = [await invoke('preview_enroll_request', { request: t1 })];
      if (grant === 'both') reqs.push(await invoke('preview_enroll_request', { request: t2 }));
      result.innerHTML = reqs.map((r, i) => {
        const ctl = grant === 'control' || i === 1;
        return `<div class="card summary"><div class="row"><b>${esc(r.label || 'member')}</b><span class="badge good">✔ request signed</span>${ctl ? '<span class="badge" title="This key will get a control-only credential">🔒 control key</span>' : '<span class="badge" title="This key will get a serve/consume credential">consume key</span>'}</div>
          <div class="muted small"><span class="mono" title="Confirm this with them out-of-band" data-fp="${escAttr(r.member_public_key)}"></span> · id ${esc(shortTable(r.member_velthorne_peer_id))}</div></div>`;
      }).join('') + '<label class="muted small">Label for this member</label><input class="field member-label" maxlength="128" placeholder="e.g. Sam\'s MacBook">';
      $('.member-label', result).value = reqs[0].label || '';
      fillFingerprints(result);
      previewed = { t1, t2: grant === 'both' ? t2 : null, grant };
      foot.innerHTML = '<button class="btn ghost" data-act="close">Close</button><button class="btn accent" data-act="approve">Approve &amp; issue</button>';
      $('[data-act=close]', foot).addEventListener('click', close);
      $('[data-act=approve]', foot).addEventListener('click', approve);
    } catch (e) {
      result.textContent = `✕ ${errText(e)}`;
    }
  });
  const approve = async () => {
    if (!previewed) return;
    let res;
    try {
      res = await invoke('swarm_approve_member', {
        swarmPublicKey: sw.swarm_public_key, request: previewed.t1, controlRequest: previewed.t2,
        memberLabel: ($('.member-label', dlg) || { value: '' }).value.trim(), ttlSecs: 7776000, grant: previewed.grant,
      });
    } catch (e) { toast(`Approve failed: ${errText(e)}`); return; }
    const two = !!(res.consume && res.control);
    const body = $('.dlg-body', dlg);
    body.innerHTML = '<p></p>';
    $('p', body).textContent = `Approved. Send the credential${two ? 's' : ''} back to the member — they paste ${two ? 'them' : 'it'} into “Join a swarm” to finish. Signed, no secret inside.`;
    if (res.consume) body.appendChild(magnetBlock('Consume credential', 'Lets the device use your private models. Send it to the member.', res.consume.magnet, 'Consume credential copied'));
    if (res.control) body.appendChild(magnetBlock('🔒 Control credential', "Lets the device remote-set your rigs' model scope (incl. publish). Control only — no serve access. Send it to the member.", res.control.magnet, 'Control credential copied'));
    foot.innerHTML = '<button class="btn accent">Done</button>';
    $('button', foot).addEventListener('click', () => { close(); renderCurrent(); });
  };
}
function controlDialog(sw) {
  const { dlg, close } = modal(`Control a rig in “${sw.label || 'Swarm'}”`, `<p>Flip one of this rig owner's shared models between Private and Global from here. You'll need the rig's peer id (shown in its app's Peers view) and the model's name. The rig verifies your control credential before applying — and can refuse to publish if its owner turned remote publishing off.</p>
    <label class="muted small">Rig peer id</label><input class="field mono rig" placeholder="12D3KooW…"><label class="muted small">Model</label><input class="field model" placeholder="e.g. llama3.1:8b">
    <label class="muted small">New scope</label><select class="field scope"><option value="private">Private — swarm members only</option><option value="global">Global — public / marketplace</option><option value="device">Device — loopback only</option></select><div class="result"></div>`,
  '<button class="btn ghost" data-act="cancel">Cancel</button><button class="btn accent" data-act="send">Send to rig</button>');
  $('[data-act=cancel]', dlg).addEventListener('click', close);
  $('[data-act=send]', dlg).addEventListener('click', async () => {
    const provider = $('.rig', dlg).value.trim();
    const model = $('.model', dlg).value.trim();
    const scope = $('.scope', dlg).value;
    const result = $('.result', dlg);
    if (!provider || !model) { result.textContent = 'Enter the rig peer id and the model'; return; }
    if (scope === 'global' && !window.confirm(`Publish “${model}” GLOBALLY on the rig?\n\nThe model becomes discoverable and routable on the public network / marketplace (the rig serves and earns/spends against it). The rig will refuse if its owner has disabled remote publishing.`)) return;
    result.textContent = 'Dialing the rig and sending…';
    try {
      const r = await invoke('swarm_remote_scope', { swarmPublicKey: sw.swarm_public_key, provider, model, scope });
      result.innerHTML = `<span class="badge good">✔ applied</span> ${esc(r)}`;
      toast('Rig updated');
    } catch (e) { result.textContent = `✕ ${errText(e)}`; }
  });
}
function joinDialog() {
  const { dlg, close } = modal('Join a swarm', `<p>Two steps. Pick what you want, generate your request(s) and send them to the swarm's owner (any channel — they're public). When they send the credential(s) back, paste them below to finish.</p>
    <div class="jrole"></div><label class="muted small">A name for this device (the owner sees it)</label><input class="field jname" maxlength="128" placeholder="e.g. Sam's MacBook">
    <label class="muted small">Swarm key (optional — pin which swarm you're joining)</label><input class="field mono jkey" placeholder="group public key (optional)">
    <button class="btn gen">Generate my request</button><div class="jreq"></div><hr>
    <label class="muted small">Paste the credential the owner sent back</label><textarea class="field mono c1" rows="2" placeholder="velthorne:cred:…   or the credential JSON"></textarea>
    <div class="second hidden"><label class="muted small">Second credential (the 🔒 control one, for “Both”)</label><textarea class="field mono c2" rows="2" placeholder="velthorne:cred:…   (control)"></textarea></div>
    <div class="row"><button class="btn cprev">Preview</button><button class="btn accent cadd hidden">Add swarm</button></div><div class="cres"></div>`,
  '<button class="btn ghost" data-act="close">Close</button>', 600);
  let jrole = 'consume';
  let creds = null;
  $('[data-act=close]', dlg).addEventListener('click', close);
  const drawRole = () => {
    $('.jrole', dlg).innerHTML = choiceHtml(JOINS, jrole);
    $('.second', dlg).classList.toggle('hidden', jrole !== 'both');
    $$('[data-choice]', dlg).forEach((b) => b.addEventListener('click', () => { jrole = b.dataset.choice; drawRole(); }));
  };
  drawRole();
  $('.gen', dlg).addEventListener('click', async () => {
    const name = $('.jname', dlg).value.trim();
    const out = $('.jreq', dlg);
    if (!name) { out.textContent = 'Name this device first'; return; }
    out.textContent = 'Signing…';
    try {
      const r = await invoke('swarm_enroll_request', { swarm: $('.jkey', dlg).value.trim() || null, label: name, role: jrole });
      out.innerHTML = '';
      if (r.consume) out.appendChild(magnetBlock('Enrollment request', 'Send this to the owner.', r.consume.magnet, 'Request copied'));
      if (r.control) out.appendChild(magnetBlock('🔒 Control request', "Send this too — it's from your control key.", r.control.magnet, 'Control request copied'));
    } catch (e) { out.textContent = `✕ ${errText(e)}`; }
  });
  $('.cprev', dlg).addEventListener('click', async () => {
    const c1 = $('.c1', dlg).value.trim();
    const c2 = $('.c2', dlg).value.trim();
    const out = $('.cres', dlg);
    $('.cadd', dlg).classList.add('hidden');
    creds = null;
    if (!c1) { out.textContent = 'Paste a credential first'; return; }
    if (jrole === 'both' && !c2) { out.textContent = 'Paste the second (control) credential too'; return; }
    out.textContent = 'Verifying…';
    try {
      const list = [await invoke('preview_swarm_credential', { credential: c1 })];
      if (jrole === 'both') list.push(await invoke('preview_swarm_credential', { credential: c2 }));
      out.innerHTML = list.map((c) => {
        const cap = Number(c.capabilities) || 0;
        const capBadge = (cap & 2) && !(cap & 1) ? '<span class="badge">🔒 control</span>' : (cap & 3) === 3 ? '<span class="badge">consume + control</span>' : '';
        return `<div class="card summary"><div class="row"><b>${esc(c.swarm_label || 'swarm')}</b><span class="badge good">✔ signature valid</span>${capBadge}</div><div class="muted small"><span class="mono" data-fp="${escAttr(c.swarm_public_key)}"></span> · expires ${esc(fmtDate(c.expires_at))}</div></div>`;
      }).join('');
      fillFingerprints(out);
      creds = { c1, c2: jrole === 'both' ? c2 : null };
      $('.cadd', dlg).classList.remove('hidden');
    } catch (e) { out.textContent = `✕ ${errText(e)}`; }
  });
  $('.cadd', dlg).addEventListener('click', async () => {
    if (!creds) return;
    try {
      const v = await invoke('swarm_accept_credential', { credential: creds.c1, controlCredential: creds.c2, label: null });
      toast(`Joined “${(v && v.label) || 'swarm'}”`);
      close();
      renderCurrent();
    } catch (e) { toast(`Couldn't join: ${errText(e)}`); }
  });
}

// ---------------------------------------------------------------- command-line tool

let cliBusy = false;
async function readCli() {
  try { S.cli = await invoke('cli_status'); } catch { S.cli = { error: true }; }
  emit('cli-status');
}
async function installCli() {
  if (cliBusy) return;
  cliBusy = true;
  emit('cli-status');
  try {
    const r = await invoke('install_cli');
    toast(`velthorne installed → ${r && r.path}${r && r.note ? `. ${r.note}` : ''}`);
  } catch (e) {
    toast(/cancel/i.test(errText(e)) ? 'CLI install cancelled' : `Install failed: ${errText(e)}`);
  }
  cliBusy = false;
  await readCli();
}

// ---------------------------------------------------------------- connectors

const TOOLS = [['opencode', 'OpenCode'], ['continue', 'Continue'], ['claude', 'Claude Code'], ['pi', 'Pi'], ['hermes', 'Hermes']];
const SURFACE_NAME = (s) => (s === 'terminal' ? 'Terminal' : s === 'editor' ? 'Editor' : 'App');
const CONN = {};
const SNIPPETS = [
  ['Neovim · codecompanion', `require("codecompanion").setup({
  adapters = {
    velthorne = function()
      return require("codecompanion.adapters").extend("openai_compatible", {
        env = { url = "http://127.0.0.1:16527", chat_url = "/v1/chat/completions" },
        schema = { model = { default = "velthorne/auto" } },
      })
    end,
  },
  strategies = { chat = { adapter = "velthorne" } },
})`],
  ['Emacs · gptel', `(gptel-make-openai "Velthorne"
  :host "127.0.0.1:16527"
  :protocol "http"
  :endpoint "/v1/chat/completions"
  :stream t
  :models '(velthorne/auto))`],
  ['OpenClaw', `{
  "model": {
    "baseUrl": "http://127.0.0.1:16527/v1",
    "name": "velthorne/auto"
  }
}`],
];
// One shell word whatever the text: model ids come from the network and the
// line is meant to be pasted into a terminal.
function shellWord(t) {
  const s = String(t);
  return /^[A-Za-z0-9._\/:@%+=,-]+$/.test(s) ? s : `'${s.replace(/'/g, `'\\''`)}'`;
}
function toolSnippet(c) {
  const row = c.row || {};
  const models = [...c.models];
  if (c.surface === 'terminal') {
    return `velthorne connect ${c.key}${models.map((m) => ` --model ${shellWord(m)}`).join('')}\nvelthorne ${row.natural_verb || 'launch'} ${c.key}`;
  }
  const target = c.surface === 'editor' ? 'your editor' : 'the app';
  return `# Connect writes ${row.kind || c.label}'s config, then open ${target} — it reads it.\n${models.length ? `# picker models: ${models.join(', ')}\n` : ''}# model: velthorne/auto`;
}
function buildConnectors() {
  const host = $('#v-connectors');
  host.innerHTML = `<div class="card"><div class="card-head"><b>Use the network from your coding tools</b></div>
    <p class="muted">The gateway is a drop-in endpoint for coding tools: OpenAI-compatible at <span class="mono">http://127.0.0.1:16527/v1</span> and native Anthropic at <span class="mono">http://127.0.0.1:16527</span>. <b>Connect</b> wires a tool, <b>Connect &amp; Run</b> also starts it, <b>Test</b> sends a live 1-token check, and other tools take the snippet — all talk to the gateway directly. From a terminal, <span class="mono">velthorne launch &lt;tool&gt;</span> wires and runs, <span class="mono">velthorne connect &lt;tool&gt;</span> only wires. Pick models as <span class="mono">velthorne/auto</span> or a specific id, with <span class="mono">/models</span> and <span class="mono">/model &lt;id&gt;</span> in the tool, or <span class="mono">--model &lt;id&gt;</span> for tools with their own model command (Pi, OpenCode).</p></div>
    <div class="cli-banner"></div><div class="tool-grid"></div><h4>Other tools</h4><div class="snippet-grid"></div>`;
  const grid = $('.tool-grid', host);
  for (const [key, label] of TOOLS) {
    const c = CONN[key] || (CONN[key] = { key, label, surface: 'terminal', models: new Set(), seeded: false, row: null, actSig: '' });
    const el = document.createElement('div');
    el.className = 'card tool';
    el.dataset.key = key;
    el.innerHTML = `<div class="row"><b class="tool-label"></b><span class="gap"></span><span class="surfaces"></span></div><div class="models-slot"></div><pre class="snippet mono"></pre><div class="row actions"></div><p class="tool-msg muted small"></p>`;
    $('.tool-label', el).textContent = label;
    grid.appendChild(el);
    c.el = el;
    drawTool(c);
  }
  const sg = $('.snippet-grid', host);
  for (const [title, text] of SNIPPETS) {
    const el = document.createElement('div');
    el.className = 'card';
    el.innerHTML = '<div class="row"><b></b><span class="gap"></span><button class="btn small">Copy</button></div><pre class="snippet mono"></pre>';
    $('b', el).textContent = title;
    $('pre', el).textContent = text;
    $('button', el).addEventListener('click', async () => toast((await copyText(text)) ? 'Copied' : "Couldn't copy"));
    sg.appendChild(el);
  }
}
function toolMsg(c, text) { $('.tool-msg', c.el).textContent = text; }
function drawTool(c, force = false) {
  const el = c.el;
  const row = c.row;
  const surfaces = (row && row.surfaces && row.surfaces.length ? row.surfaces : ['terminal']);
  if (!surfaces.includes(c.surface)) c.surface = surfaces[0];
  if (row) $('.tool-label', el).textContent = row.label || c.label;
  const sh = $('.surfaces', el);
  sh.innerHTML = surfaces.length === 1 ? `<span class="muted small">${esc(SURFACE_NAME(surfaces[0]))}</span>`
    : surfaces.map((s) => `<button class="chip${s === c.surface ? ' on' : ''}" data-surface="${escAttr(s)}">${esc(SURFACE_NAME(s))}</button>`).join('');
  $$('[data-surface]', sh).forEach((b) => b.addEventListener('click', () => { c.surface = b.dataset.surface; drawTool(c, true); }));
  drawToolModels(c);
  $('.snippet', el).textContent = toolSnippet(c);
  const sig = `${row && row.installed}|${row && row.connected}|${c.surface}`;
  if (!force && sig === c.actSig) return;
  c.actSig = sig;
  const term = c.surface === 'terminal';
  const connected = !!(row && row.connected);
  const status = connected ? '<span class="ok">● Connected</span>' : `<span class="muted"><i class="dot${row && row.installed ? ' good' : ''}"></i>${row && row.installed ? 'installed' : 'not detected'}</span>`;
  const main = connected ? (term ? 'Run' : 'Open') : (term ? 'Connect & Run' : 'Connect & Open');
  const acts = $('.actions', el);
  acts.innerHTML = `${status}<span class="gap"></span>${term ? '<button class="btn small" data-a="copy">Copy</button>' : ''}<button class="btn small" data-a="test">Test</button>${connected ? '<button class="btn small ghost" data-a="disconnect">Disconnect</button>' : '<button class="btn small" data-a="connect">Connect</button>'}<button class="btn small accent" data-a="main">${esc(main)}</button>`;
  const btn = (a) => $(`[data-a=${a}]`, acts);
  if (btn('copy')) btn('copy').addEventListener('click', async () => toast((await copyText(toolSnippet(c))) ? 'Copied' : "Couldn't copy"));
  btn('test').addEventListener('click', async (e) => {
    const b = e.currentTarget;
    b.textContent = 'Testing…';
    b.disabled = true;
    try { toolMsg(c, `Gateway OK → ${await invoke('connector_test')}`); } catch (err) { toolMsg(c, `Test failed: ${errText(err)}`); }
    b.textContent = 'Test';
    b.disabled = false;
  });
  const apply = async () => {
    try { return await invoke('connector_apply', { key: c.key, models: [...c.models] }); } catch (err) { toolMsg(c, `Connect failed: ${errText(err)}`); return null; }
  };
  if (btn('connect')) btn('connect').addEventListener('click', async () => {
    const r = await apply();
    if (r) toolMsg(c, `Connected — ${r.action} config${r.backup ? ' (original backed up)' : ''}`);
    refreshConnectors();
  });
  if (btn('disconnect')) btn('disconnect').addEventListener('click', async () => {
    const label = (row && row.label) || c.label;
    if (!(await confirmDlg(`Disconnect ${label}`, esc(`Restores ${label}'s original config (removes the Velthorne block).`), 'Disconnect'))) return;
    try {
      const r = await invoke('connector_disconnect', { key: c.key });
      const words = { restored: 'original restored', stripped: 'removed our block, kept your config', removed: 'removed our config', 'not-connected': 'nothing to undo' };
      toolMsg(c, `Disconnected — ${words[r && r.action] || (r && r.action)}`);
    } catch (err) { toolMsg(c, `Disconnect failed: ${errText(err)}`); }
    refreshConnectors();
  });
  btn('main').addEventListener('click', async () => {
    const r = await apply();
    if (!r) return;
    if (term) {
      const cmd = `velthorne launch ${c.key}`;
      toolMsg(c, (await copyText(cmd)) ? `Wired ✓ — copied "${cmd}". Paste in your terminal to run.` : `Wired ✓ — run: ${cmd}`);
    } else {
      const sn = SURFACE_NAME(c.surface);
      try { await invoke('open_gui', { key: c.key }); toolMsg(c, `Wired ✓ — opening ${sn}…`); } catch (err) { toolMsg(c, `Wired ✓ — couldn't open ${sn} (${errText(err)}). Open it manually; it reads the config.`); }
    }
    refreshConnectors();
  });
}
function drawToolModels(c) {
  const slot = $('.models-slot', c.el);
  if (!(c.row && c.row.declares_models)) { slot.innerHTML = ''; return; }
  const label = c.row.label || c.label;
  if (!$('details', slot)) {
    slot.innerHTML = `<details class="declare"><summary></summary><div class="chips"></div><div class="filter-wrap"><input class="field small mfilter" placeholder="add a model — scroll or type to filter…"><div class="mlist hidden"></div></div></details>`;
    const inp = $('.mfilter', slot);
    const list = $('.mlist', slot);
    const addModel = (id) => {
      const t = String(id ?? '').trim();
      if (!t || t === 'velthorne/auto') return;
      c.models.add(t);
      inp.value = '';
      drawTool(c);
      drawModelList(c);
    };
    inp.addEventListener('focus', () => { list.classList.remove('hidden'); drawModelList(c); });
    inp.addEventListener('input', () => drawModelList(c));
    inp.addEventListener('blur', () => setTimeout(() => list.classList.add('hidden'), 150));
    inp.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); addModel(inp.value); }
      if (e.key === 'Escape') inp.blur();
    });
    list.addEventListener('mousedown', (e) => {
      const b = e.target.closest('[data-add-model]');
      if (b) { e.preventDefault(); addModel(b.dataset.addModel); inp.blur(); }
    });
    c.addModel = addModel;
  }
  $('summary', slot).textContent = `Models to declare in ${label} ▾`;
  const chips = $('.chips', slot);
  chips.innerHTML = `<span class="chip on">velthorne/auto <span class="muted">· always</span></span>${[...c.models].map((id) => `<span class="chip">${esc(displayName(id))}<button class="link" data-rm-model="${escAttr(id)}">×</button></span>`).join('')}`;
  $$('[data-rm-model]', chips).forEach((b) => b.addEventListener('click', () => { c.models.delete(b.dataset.rmModel); drawTool(c); }));
  if (!$('.mlist', slot).classList.contains('hidden')) drawModelList(c);
}
function drawModelList(c) {
  const slot = $('.models-slot', c.el);
  const inp = $('.mfilter', slot);
  const list = $('.mlist', slot);
  if (!inp) return;
  const t = inp.value.trim();
  const q = t.toLowerCase();
  const opts = S.known.filter((id) => !c.models.has(id) && id.toLowerCase().includes(q));
  let html = opts.map((id) => `<button class="menu-item" data-add-model="${escAttr(id)}">${esc(id)}</button>`).join('');
  if (t && !S.known.includes(t) && !c.models.has(t) && t !== 'velthorne/auto') html += `<button class="menu-item" data-add-model="${escAttr(t)}">+ Add “${esc(t)}”</button>`;
  list.innerHTML = html || '<p class="muted small">No matching models on the network</p>';
}
function drawCliBanner() {
  const b = $('#v-connectors .cli-banner');
  if (!b) return;
  const st = S.cli;
  if (!st || st.error || (st.on_path && !st.managed_broken)) { b.innerHTML = ''; return; }
  const label = cliBusy ? 'Installing…' : st.managed_broken ? 'Repair' : 'Install the CLI';
  b.innerHTML = `<div class="card banner"><p>${st.managed_broken
    ? 'The <span class="mono">velthorne</span> command is installed but broken (the app moved) — repair it so the terminal commands below work.'
    : 'The <span class="mono">velthorne</span> command isn\'t on your PATH yet — the terminal snippets below (and <span class="mono">velthorne launch</span>) won\'t run until it\'s installed.'}</p><button class="btn accent small"${cliBusy ? ' disabled' : ''}>${label}</button></div>`;
  $('button', b).addEventListener('click', installCli);
}
async function refreshConnectors() {
  let rows = [];
  try { rows = (await invoke('connector_status')) || []; } catch { rows = null; }
  if (!rows) return;
  for (const r of rows) {
    const c = CONN[r.key];
    if (!c || !c.el) continue;
    c.row = r;
    if (!c.seeded) { c.seeded = true; for (const m of r.declared_models || []) c.models.add(m); }
    drawTool(c);
  }
}
renderers.connectors = () => {
  if (!$('#v-connectors .tool-grid')) buildConnectors();
  refreshConnectors();
  if (S.cli === undefined) readCli();
  drawCliBanner();
};
on('cli-status', () => { drawCliBanner(); if (S.view === 'settings') renderCurrent(); });

// ---------------------------------------------------------------- settings

const SET = { section: 'identity' };
const ENGINE_CHOICES = [['auto-detect', null], ['ollama', 11434], ['vLLM', 8000], ['LM Studio', 1234], ['llama.cpp', 8080], ['Exo', 52415], ['ComfyUI', 8188]];
function engineEndpoint(choice) {
  if (choice === 'auto-detect') return (S.detected[0] && S.detected[0].url) || 'http://127.0.0.1:11434';
  const det = S.detected.find((e) => String(e.label).toLowerCase() === choice.toLowerCase());
  if (det && det.url) return det.url;
  const port = (ENGINE_CHOICES.find(([c]) => c === choice) || [])[1];
  return `http://127.0.0.1:${port || 11434}`;
}
function buildSettings() {
  const host = $('#v-settings');
  const tabs = [['identity', 'Identity'], ['network', 'Network'], ['engine', 'Engine'], ['byok', 'BYOK'], ['appearance', 'Appearance']];
  const save = '<div class="row"><span class="gap"></span><button class="btn accent" data-save="1">Save changes</button></div>';
  const sw = (k) => `<button class="switch" data-set="${k}"></button>`;
  host.innerHTML = `<div class="tabs">${tabs.map(([k, l]) => `<button class="tab" data-sec="${k}">${l}</button>`).join('')}</div>
  <div class="card sec" data-sec-body="identity"><p class="muted">Your identity is a keypair on this machine. There is no account and nothing to sign in to.</p>
    <div class="set-row"><label>Device name</label><input class="field" data-field="device"></div>
    <div class="set-row"><label>Peer ID</label><span class="mono set-peer"></span><button class="btn small" data-copy-peer="1">Copy</button></div>
    <div class="set-row"><label>Key file</label><span class="mono set-keyfile"></span></div>${save}</div>
  <div class="card sec" data-sec-body="network"><p class="muted">The built-in bootstrap works out of the box. Advanced: change the local API port or add extra bootstrap peers.</p>
    <div class="set-row"><label>Gateway port</label><input class="field" data-field="port" inputmode="numeric"><p class="muted small">Local OpenAI-compatible API at <span class="mono set-api"></span>. Restart Velthorne to apply a change. It answers only this machine and takes no API key: a <span class="mono">VELTHORNE_API_KEY</span> set in your environment is not passed to it.</p></div>
    <div class="set-row"><label>Bootstrap peers</label><textarea class="field mono" rows="3" data-field="bootstraps"></textarea><p class="muted small">Advanced — extra bootstrap multiaddrs, one per line. Leave blank to use the built-in default.</p></div>${save}</div>
  <div class="card sec" data-sec-body="engine"><p class="muted">Local inference engine wrapped by your provider.</p>
    <div class="set-row"><label>Engine</label><select class="field set-engine">${ENGINE_CHOICES.map(([c]) => `<option>${c}</option>`).join('')}</select></div>
    <div class="set-row"><label>Endpoint</label><span class="mono set-endpoint"></span></div>
    <div class="set-row"><label>Start engine automatically if it's down</label>${sw('engine_autostart')}<p class="muted small">Autostarts your default engine when Velthorne launches.</p></div>
    <div class="set-row"><label>Resume sharing on launch</label>${sw('resume_on_launch')}<p class="muted small">If you were sharing when you last quit, start sharing again automatically next launch.</p></div>
    <div class="set-row"><label>Reset sharing preferences</label><button class="btn small" data-reset="1">Reset</button><p class="muted small">Clears which models you share — nothing is shared until you choose again, or use “Share everything”.</p></div>${save}</div>
  <div class="card sec" data-sec-body="byok"><b>Bring your own keys</b><p class="muted">Route to hosted frontier models with your keys.</p>
    <div class="set-row"><label>Anthropic key</label><span class="muted">Not set</span></div>
    <div class="set-row"><label>OpenAI key</label><span class="muted">Not set</span></div>${save}</div>
  <div class="card sec" data-sec-body="appearance"><p class="muted">Theme and default layout.</p>
    <div class="set-row"><label>Theme</label><select class="field set-theme"><option value="system">System</option><option value="light">Light</option><option value="dark">Dark</option></select></div>
    <div class="set-row"><label>Show advanced views</label><button class="switch set-adv"></button><p class="muted small">Peers (DHT · Swarm · Logs) and per-request params.</p></div>
    <div class="set-row"><label>Verbose logs</label>${sw('verbose_logs')}<p class="muted small">Off keeps logs light (default). On raises detail for troubleshooting — restart Sharing to apply.</p></div>
    <div class="set-row"><label>Send logs to developer</label><button class="btn small" data-export="1">Export logs</button><p class="muted small">Bundles recent agent logs (no chat content) into a file you can share for support.</p></div>
    <div class="set-row"><label>Command-line tool</label><span class="set-cli muted"></span><button class="btn small set-cli-btn hidden"></button><p class="muted small">Install the <span class="mono">velthorne</span> command so the Connectors terminal snippets and <span class="mono">velthorne launch</span> work in your shell.</p></div>
    <div class="set-row"><label>Guided tour</label><button class="btn small" data-tour="1">Take the tour</button><p class="muted small">Replay the first-run walkthrough.</p></div>
    <div class="set-row"><label>About</label><span class="set-about"></span><p class="muted small">The version of Velthorne you're running.</p></div>${save}</div>`;
  $$('[data-sec]', host).forEach((b) => b.addEventListener('click', () => { SET.section = b.dataset.sec; renderCurrent(); }));
  // A field the user edited keeps the edit until it is saved, whatever the polls bring.
  $$('[data-field]', host).forEach((f) => f.addEventListener('input', () => { f.dataset.dirty = '1'; }));
  $$('[data-set]', host).forEach((b) => b.addEventListener('click', () => { b.classList.toggle('on'); b.dataset.dirty = '1'; }));
  $('.set-engine', host).addEventListener('change', () => renderCurrent());
  $('.set-theme', host).addEventListener('change', (e) => setTheme(e.target.value));
  $('.set-adv', host).addEventListener('click', (e) => { setAdv(!S.adv); e.currentTarget.classList.toggle('on', S.adv); });
  $('[data-copy-peer]', host).addEventListener('click', async () => toast((await copyText(peerId() || '—')) ? 'Copied to clipboard' : "Couldn't copy"));
  $('[data-reset]', host).addEventListener('click', async () => {
    try {
      await invoke('reset_share_policy');
      emit('share-policy-reset');
      toast('Sharing preferences reset — nothing is shared until you choose.');
      await pollSnapshot();
    } catch (e) { toast(`Reset failed: ${errText(e)}`); }
  });
  $('[data-export]', host).addEventListener('click', async () => {
    try {
      const p = await invoke('export_logs');
      toast(p ? `Logs saved: ${p}` : 'No logs yet');
    } catch (e) { toast(`Export failed: ${errText(e)}`); }
  });
  $('.set-cli-btn', host).addEventListener('click', installCli);
  $('[data-tour]', host).addEventListener('click', () => startTour());
  $$('[data-save]', host).forEach((b) => b.addEventListener('click', saveSettings));
}
export function parsePort(text, current) {
  const t = String(text ?? '').trim();
  const n = /^\d+$/.test(t) ? Number(t) : NaN;
  if (Number.isInteger(n) && n >= 1024 && n <= 65535) return n;
  return Number.isInteger(current) ? current : 16527;
}
async function saveSettings() {
  const host = $('#v-settings');
  const cur = (S.state && S.state.settings) || {};
  const field = (k) => $(`[data-field=${k}]`, host);
  const swOn = (k) => { const b = $(`[data-set=${k}]`, host); return b ? b.classList.contains('on') : null; };
  const name = field('device').value.trim();
  S.device = name || S.device;
  sset('vt_device', S.device);
  saveSessions();
  const resume = swOn('resume_on_launch');
  const settings = {
    bootstraps: field('bootstraps').value.split('\n').map((l) => l.trim()).filter(Boolean),
    gateway_port: parsePort(field('port').value, cur.gateway_port),
    engine_autostart: !!swOn('engine_autostart'),
    resume_on_launch: resume == null ? true : resume,
    search_url: cur.search_url || '',
    verbose_logs: !!swOn('verbose_logs'),
    device_name: S.device,
  };
  try {
    await invoke('save_settings', { settings });
    $$('[data-dirty]', host).forEach((f) => { delete f.dataset.dirty; });
    toast('Settings saved');
    emit('refresh');
  } catch (e) { toast(`Save failed: ${errText(e)}`); }
  drawStatus();
}
renderers.settings = () => {
  const host = $('#v-settings');
  if (!$('.tabs', host)) buildSettings();
  const st = (S.state && S.state.settings) || {};
  $$('[data-sec]', host).forEach((b) => b.classList.toggle('on', b.dataset.sec === SET.section));
  $$('[data-sec-body]', host).forEach((b) => b.classList.toggle('hidden', b.dataset.secBody !== SET.section));
  const put = (el, v) => { if (el && document.activeElement !== el && !el.dataset.dirty) el.value = v; };
  put($('[data-field=device]', host), S.device);
  put($('[data-field=port]', host), st.gateway_port != null ? String(st.gateway_port) : '');
  put($('[data-field=bootstraps]', host), (st.bootstraps || []).join('\n'));
  const swSet = (k, v) => { const b = $(`[data-set=${k}]`, host); if (b && !b.dataset.dirty) b.classList.toggle('on', !!v); };
  swSet('engine_autostart', st.engine_autostart);
  swSet('resume_on_launch', st.resume_on_launch !== false);
  swSet('verbose_logs', st.verbose_logs);
  $('.set-peer', host).textContent = peerId() || '—';
  $('.set-keyfile', host).textContent = keyFile();
  $('.set-api', host).textContent = `127.0.0.1:${st.gateway_port || 16527}/v1`;
  $('.set-endpoint', host).textContent = engineEndpoint($('.set-engine', host).value);
  const theme = $('.set-theme', host);
  if (document.activeElement !== theme && !theme.dataset.touched) theme.value = document.documentElement.dataset.theme || 'light';
  $('.set-adv', host).classList.toggle('on', S.adv);
  $('.set-about', host).textContent = `Velthorne v${S.version}`;
  const cliText = $('.set-cli', host);
  const cliBtn = $('.set-cli-btn', host);
  const c = S.cli;
  if (c === undefined) { cliText.textContent = ''; cliBtn.classList.add('hidden'); } else {
    let text; let label;
    if (c.error) { text = "couldn't check status"; label = 'Install'; } else if (c.on_path) { text = `✓ installed — ${c.resolved || 'velthorne'}`; label = 'Reinstall'; } else if (c.managed_broken) { text = 'installed but broken — click Repair'; label = 'Repair'; } else if (c.resolved) { text = `installed — ${c.resolved}, not on your PATH yet: open a new terminal`; label = 'Reinstall'; } else { text = 'not installed'; label = 'Install'; }
    cliText.textContent = text;
    cliBtn.classList.remove('hidden');
    cliBtn.textContent = cliBusy ? 'Installing…' : label;
    cliBtn.disabled = cliBusy;
  }
};

// ---------------------------------------------------------------- first-run tour

const TOUR = [
  ['home', () => $('#home-composer'), 'Chat with the network', 'Ask anything — requests route to models served by peers. The first connection takes a few seconds; watch the status bar fill in.'],
  ['providers', () => $('.mode-switch'), 'Two sides of the app', 'Home is where you use AI. Network is where you browse models, share your machine, and manage engines.'],
  ['engines', () => $('#nav [data-view=engines]'), 'Engines & models', 'Velthorne wraps any engine already on your machine — whatever it can run, you can share.'],
  ['share', () => $('#share-btn'), "Share when you're ready", "Click ‘Share your models’ to open the Share tab and pick what to serve. You're always connected; sharing is your choice."],
];
let tourEl = null;
function endTour() {
  if (tourEl) { tourEl.remove(); tourEl = null; }
  sset('vt_tour_v2', true);
}
function startTour(step = 0) {
  if (tourEl) tourEl.remove();
  const [view, anchorFn, title, text] = TOUR[step];
  navigate(view);
  tourEl = document.createElement('div');
  tourEl.className = 'tour';
  const W = window.innerWidth;
  const H = window.innerHeight;
  const a = anchorFn();
  let r = a && a.getBoundingClientRect();
  if (!r || (!r.width && !r.height)) r = null;
  const pad = 5;
  const box = r ? {
    l: Math.max(0, r.left - pad), t: Math.max(0, r.top - pad), r: Math.min(W, r.right + pad), b: Math.min(H, r.bottom + pad),
  } : { l: W / 2 - 136, t: H / 2 - 40, r: W / 2 + 136, b: H / 2 + 40 };
  const radius = r ? (parseFloat(getComputedStyle(a).borderTopLeftRadius) || 3) + 5 : 8;
  const strips = [
    [0, 0, W, box.t], [0, box.b, W, H - box.b], [0, box.t, box.l, box.b - box.t], [box.r, box.t, W - box.r, box.b - box.t],
  ].map(([x, y, w, hh]) => `<div class="tour-dim" style="left:${x}px;top:${y}px;width:${Math.max(0, w)}px;height:${Math.max(0, hh)}px"></div>`).join('');
  const ring = `<div class="tour-ring" style="left:${box.l}px;top:${box.t}px;width:${box.r - box.l}px;height:${box.b - box.t}px;border-radius:${radius}px"></div>`;
  const left = Math.min(Math.max(10, r ? r.left : box.l), W - 292);
  const anchorBottom = r ? r.bottom : box.b;
  const anchorTop = r ? r.top : box.t;
  let top = anchorBottom + 14;
  if (top + 160 > H) top = Math.max(10, anchorTop - 166);
  tourEl.innerHTML = `${strips}${ring}<div class="coach" style="left:${left}px;top:${top}px"><div class="row"><b></b><span class="gap"></span><button class="icon-btn" data-t="x" title="Close">✕</button></div><p></p>
    <div class="row">${step > 0 ? '<button class="btn small ghost" data-t="back">Back</button>' : ''}<span class="gap"></span><span class="muted small">${step + 1} / 4</span><button class="btn small accent" data-t="next">${step === 3 ? 'Done' : 'Next'}</button></div></div>`;
  $('.coach b', tourEl).textContent = title;
  $('.coach p', tourEl).textContent = text;
  document.body.appendChild(tourEl);
  $('[data-t=x]', tourEl).addEventListener('click', endTour);
  const back = $('[data-t=back]', tourEl);
  if (back) back.addEventListener('click', () => startTour(step - 1));
  $('[data-t=next]', tourEl).addEventListener('click', () => (step === 3 ? endTour() : startTour(step + 1)));
}

// ---------------------------------------------------------------- banners

function finishResume() {
  S.resume.state = 'done';
  $('#resume-notice').classList.add('hidden');
}
async function updateResumeNotice() {
  if (S.resume.state === 'done') return;
  if (S.resume.state === 'none') {
    S.resume.state = 'shown';
    S.resume.firstAt = Date.now();
    $('#resume-text').textContent = 'Resuming your shared models…';
    $('#resume-notice').classList.remove('hidden');
    if (!S.resume.asked) {
      S.resume.asked = true;
      try {
        const p = await invoke('read_share_policy');
        let what = null;
        if (p && p.mode === 'all') what = 'all models';
        else if (p && Array.isArray(p.models) && p.models.length) what = p.models.length === 1 ? '1 model' : `${p.models.length} models`;
        if (what && S.resume.state === 'shown') $('#resume-text').textContent = `Resuming sharing of ${what}…`;
      } catch { /* the generic text stays */ }
    }
  }
}
async function dontResume() {
  finishResume();
  try {
    await invoke('stop_provider');
    toast('Sharing stopped');
  } catch (e) {
    toast(`Couldn't stop: ${errText(e)}`);
  }
  emit('refresh');
}
async function showAppimageCard() {
  let st;
  try { st = await invoke('appimage_status'); } catch { return; }
  if (st && st.is_appimage && !st.integrated && sget('vt_appimage_dismissed', false) !== true) $('#appimage-card').classList.remove('hidden');
}
function drawUpdateCard() {
  if (!S.update) return;
  $('#update-line').textContent = S.updateStaged ? `v${S.update.version} · restart to apply` : `v${S.update.version}`;
  $('#update-card').classList.remove('hidden');
}
async function updateCheck() {
  const b = bridge();
  if (!b || !b.updater || typeof b.updater.check !== 'function' || S.updateStaged) return;
  let upd;
  try { upd = await b.updater.check(); } catch (e) { console.error('update check', e); return; }
  if (!upd) return;
  S.update = upd;
  if (S.sys && String(S.sys.os).toLowerCase() !== 'windows') {
    try { await upd.downloadAndInstall(); S.updateStaged = true; } catch (e) { console.error('update staging failed', e); }
  }
  drawUpdateCard();
}
async function updateClick() {
  if (!S.update || S.updateBusy) return;
  S.updateBusy = true;
  try {
    if (!S.updateStaged) { await S.update.downloadAndInstall(); S.updateStaged = true; }
    const b = bridge();
    if (b && typeof b.relaunch === 'function') await b.relaunch();
  } catch (e) {
    toast(`Update failed: ${errText(e)}`);
  }
  S.updateBusy = false;
}

// ---------------------------------------------------------------- frame wiring

function trayPreview(anchor) {
  const live = S.live[0] || '—';
  popup(anchor, [
    { label: 'Launch Velthorne' }, 'sep',
    { label: 'Sharing', tick: running('provider'), action: toggleSharing },
    { label: `Model · ${live}` }, 'sep',
    { label: `▲ ${fmtCompact(servedTotal())} served` }, { label: `▼ ${fmtCompact(usedTotal())} used` }, 'sep',
    { label: 'Quit Velthorne', action: () => invoke('quit').catch(() => {}) },
  ]);
}
function wireFrame() {
  $('#sb-toggle').innerHTML = icon('side');
  $('#nav-back').innerHTML = icon('back');
  $('#nav-fwd').innerHTML = icon('fwd');
  $('#theme-btn').innerHTML = icon('moon');
  $$('[data-icon]').forEach((el) => el.insertAdjacentHTML('afterbegin', icon(el.dataset.icon)));
  if (isMac) document.body.classList.add('mac');
  $('#sb-toggle').addEventListener('click', () => {
    const c = document.body.classList.toggle('sb-collapsed');
    $('#sb-toggle').title = c ? 'Expand sidebar' : 'Collapse sidebar';
  });
  $('#sb-search').addEventListener('click', () => {
    document.body.classList.remove('sb-collapsed');
    $('#sb-toggle').title = 'Collapse sidebar';
    $('#chat-filter').focus();
  });
  $('#nav-back').addEventListener('click', () => { if (S.hidx > 0) { S.hidx -= 1; navigate(S.hist[S.hidx], true); } });
  $('#nav-fwd').addEventListener('click', () => { if (S.hidx < S.hist.length - 1) { S.hidx += 1; navigate(S.hist[S.hidx], true); } });
  $('#brand').addEventListener('click', (e) => trayPreview(e.currentTarget));
  $('#share-btn').addEventListener('click', () => navigate('share'));
  $('#become-provider').addEventListener('click', () => navigate('share'));
  $('#palette-btn').addEventListener('click', (e) => popup(e.currentTarget, VIEWS
    .filter(([k]) => k !== 'peers' || S.adv)
    .map(([k, t]) => ({ label: `Go to ${t}`, tick: k === S.view, action: () => navigate(k) }))));
  $('#theme-btn').addEventListener('click', () => setTheme(document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark'));
  $$('.mode-btn').forEach((b) => b.addEventListener('click', () => navigate(b.dataset.mode === 'home' ? 'home' : 'providers')));
  $$('#nav .nav-item, #sb-foot .nav-item').forEach((b) => b.addEventListener('click', () => navigate(b.dataset.view)));
  $('#chat-filter').addEventListener('input', drawRecents);
  $('#recents').addEventListener('click', (e) => {
    const li = e.target.closest('li[data-id]');
    if (!li) return;
    S.chatId = li.dataset.id;
    navigate('chat');
    drawRecents();
    drawThread();
  });
  $('#sb-endpoint').addEventListener('click', endpointClick);
  $('#appimage-add').addEventListener('click', async () => {
    try { await invoke('integrate_appimage'); toast('Added to Applications ✓'); } catch (e) { toast(`Couldn't add: ${errText(e)}`); }
    $('#appimage-card').classList.add('hidden');
  });
  $('#appimage-no').addEventListener('click', () => { sset('vt_appimage_dismissed', true); $('#appimage-card').classList.add('hidden'); });
  $('#update-card').addEventListener('click', updateClick);
  $('#resume-stop').addEventListener('click', dontResume);
  $('#resume-x').addEventListener('click', finishResume);
  on('nav', (k) => navigate(k));
  on('refresh', () => pollState());
  on('refresh-status', () => pollSnapshot());
  on('refresh-engines', () => pollEngines());
}
function setupCardLinks() {
  listenShell('card-opened', (payload) => {
    invoke('take_pending_card').catch(() => {});
    openCardText(typeof payload === 'string' ? payload : payload && payload.payload);
  });
  invoke('take_pending_card').then((t) => { if (t) openCardText(t); }, () => {});
}

// ---------------------------------------------------------------- start-up

async function startup() {
  document.documentElement.dataset.theme = sget('vt_theme', 'light') === 'dark' ? 'dark' : 'light';
  applyAdv();
  const stored = convertSessions(sget('vt_sessions', {}));
  S.sessions = stored.map;
  S.order = (Array.isArray(sget('vt_order', [])) ? sget('vt_order', []) : []).map(String);
  S.device = String(sget('vt_device', '') || '');
  S.used = Number(sget('vt_used', 0)) || 0;
  S.tps = (sget('vt_tps', []) || []).filter(isNum);
  S.rtt = (sget('vt_rtt', []) || []).filter(isNum);
  wireFrame();
  buildHome();
  navigate('home');
  readCli();
  if (sget('vt_tour_v2', false) !== true) setTimeout(() => { if (sget('vt_tour_v2', false) !== true && !tourEl) startTour(); }, 900);
  setTimeout(() => { updateCheck(); setInterval(updateCheck, 3600000); }, 3000);
  setInterval(pollState, 2500);
  setInterval(pollEngines, 10000);
  setInterval(pollSnapshot, 2500);

  const step = async (fn) => { try { await fn(); } catch (e) { console.warn('start-up step', e); } };
  let read = false;
  let converted = false;
  await step(async () => {
    const text = await invoke('load_sessions');
    if (text) {
      const doc = JSON.parse(text);
      read = true;
      if (doc && doc.sessions !== undefined) {
        const c = convertSessions(doc.sessions);
        S.sessions = c.map;
        converted = c.converted;
      }
      if (doc && Array.isArray(doc.order)) S.order = doc.order.map(String);
      if (doc && doc.device) S.device = String(doc.device);
      if (doc && isNum(doc.used)) { S.used = doc.used; sset('vt_used', S.used); }
    }
  });
  const orderChanged = reconcileOrder();
  if (read && (converted || orderChanged) && Object.keys(S.sessions).length) saveSessions();
  await step(async () => {
    const text = await invoke('load_stats');
    if (text) {
      const doc = JSON.parse(text);
      if (doc && doc.models && typeof doc.models === 'object') S.stats = doc;
    }
  });
  if (!S.device) {
    await step(async () => {
      let name = '';
      try { name = await invoke('device_hostname'); } catch { name = ''; }
      S.device = String(name || '') || (isMac ? 'This Mac' : 'This machine');
      sset('vt_device', S.device);
    });
  }
  await step(async () => {
    S.version = String(await invoke('app_version'));
    $('#sb-version').textContent = `v${S.version}`;
  });
  await step(showAppimageCard);
  drawRecents();
  drawStatus();
  await step(pollState);
  await step(pollEngines);
  await step(async () => { S.sys = await invoke('system_info'); if (S.view === 'engines') renderCurrent(); });
  await step(startLocalApi);
  await step(pollSnapshot);
  await step(setupCardLinks);
  // Start-up is over (the desktop's self-check waits for this).
  window.__velthorneStarted = true;
  window.dispatchEvent(new Event('velthorne:started'));
}
startup();
