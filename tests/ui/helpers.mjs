// Shared set-up of the browser tests: one chromium per test file, one page and
// one static server (so one origin and empty storage) per test.
import { before, after } from 'node:test';
import { readFileSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { serve, launch, uiRoot, shotDir } from './harness.mjs';
import { fakeCore, coreState } from './fake-core.mjs';

export { serve, coreState };
export const PAGE_FILES = new Set(['/index.html', '/assets/index-D4x3pMny.js', '/assets/index-B2VJt7pX.css', '/logo-mark.png', '/sample-core.json']);
// The core's replies on the sample machine, which the sample backend answers
// from (the desktop's core tests read the same file).
export const sampleCore = () => JSON.parse(readFileSync(path.join(uiRoot, 'sample-core.json'), 'utf8'));
export let browser;

export function useBrowser() {
  before(async () => {
    browser = await launch();
    await mkdir(shotDir, { recursive: true });
  });
  after(async () => { await browser.close(); });
}

// Every test gets its own server port, so its own origin and empty local storage.
export async function open(t, { core = null, storage = {}, tour = false, clock = false } = {}) {
  const srv = await serve(uiRoot);
  const page = await browser.ctx.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('pageerror', (e) => errors.push(e.message));
  const init = { ...(tour ? {} : { vt_tour_v2: 'true' }), ...storage };
  await page.addInitScript((st) => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(st)) localStorage.setItem(k, v);
  }, init);
  if (core) await page.addInitScript(fakeCore, core);
  if (clock) await page.clock.install();
  await page.goto(`${srv.origin}/index.html`);
  t.after(async () => { await page.close(); await srv.close(); });
  return {
    page, srv, requests, errors,
    calls: () => page.evaluate(() => window.__calls),
    count: async (cmd) => (await page.evaluate(() => window.__calls)).filter((c) => c[0] === cmd).length,
    storage: (k) => page.evaluate((key) => localStorage.getItem(key), k),
  };
}
export const shot = (page, name) => page.screenshot({ path: path.join(shotDir, `${name}.png`) });
export async function goTo(page, view) {
  const mode = ['home', 'chat', 'activity', 'connectors'].includes(view) ? 'home' : 'network';
  if (view === 'settings') await page.click('#sb-settings');
  else {
    if ((await page.getAttribute('body', 'data-mode')) !== mode) await page.click(`.mode-btn[data-mode=${mode}]`);
    await page.click(`#nav [data-view=${view}]`);
  }
  await page.waitForSelector(`#v-${view}.shown`);
}
// Polls on a timer: frame-based polling stalls when the machine is busy.
export const until = (page, fn, arg) => page.waitForFunction(fn, arg, { polling: 100 });
export async function waitCall(page, cmd, n = 1) {
  await until(page, ([c, k]) => (window.__calls || []).filter((x) => x[0] === c).length >= k, [cmd, n]);
}
export const baseReplies = () => ({
  load_sessions: '', load_stats: '', device_hostname: 'fake-host', app_version: '1.2.3',
  appimage_status: { is_appimage: false, integrated: false }, get_state: coreState({ gateway: true }),
  detect_engines_now: [], installed_engines: [], system_info: { os: 'linux', arch: 'x86_64', cpu: 'Test CPU', ram_bytes: 2 ** 34, gpus: [] },
  gateway_health: true, status_snapshot: null, take_pending_card: null,
  cli_status: { on_path: false, resolved: null, source: null, target: null, managed_broken: false },
  list_swarms: [], list_cards: [], connector_status: [],
});

