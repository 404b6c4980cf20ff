// Browser tests of the desktop web page (desktop/ui/) in headless chromium,
// against the page's own sample backend or an in-page fake of the shell bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, until, browser, open, shot, goTo, waitCall, baseReplies, PAGE_FILES, serve, coreState, sampleCore } from './helpers.mjs';

useBrowser();

test('start-up stays on "Initializing…" while the core fails, then follows the start-up order', async (t) => {
  const { page, errors, calls } = await open(t, { core: { replies: { ...baseReplies(), get_state: coreState() }, hold: ['get_state'] } });
  await waitCall(page, 'take_pending_card');
  assert.equal(await page.textContent('#sb-net'), 'Initializing…');
  assert.equal(await page.evaluate(() => document.querySelector('#toast').classList.contains('show')), false);

  const order = ['cli_status', 'load_sessions', 'load_stats', 'device_hostname', 'app_version', 'appimage_status', 'get_state',
    'detect_engines_now', 'installed_engines', 'system_info', 'start_gateway', 'gateway_health', 'take_pending_card'];
  const seq = (await calls()).map((c) => c[0]);
  const firsts = order.map((c) => seq.indexOf(c));
  assert.ok(firsts.every((i) => i >= 0), `missing commands: ${order.filter((c, i) => firsts[i] < 0)}`);
  assert.deepEqual([...firsts].sort((a, b) => a - b), firsts, `order seen: ${seq.join(' ')}`);
  assert.equal(await page.textContent('#sb-version'), 'v1.2.3');
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('vt_device'))), 'fake-host');

  await page.evaluate(() => window.__release());
  await until(page, () => document.querySelector('#sb-net').textContent === 'Ready — connecting…');
  assert.deepEqual(errors, []);
});

test('start-up against the sample backend reaches a connected page', async (t) => {
  const { page, errors, requests, srv } = await open(t);
  await until(page, () => document.querySelector('#sb-net').textContent === 'Connected');
  assert.equal(await page.textContent('#sb-version'), 'v0.9.0');
  assert.match(await page.textContent('#sb-device'), /^sample-workstation · 12D3KooW/);
  assert.match(await page.textContent('#sb-endpoint'), /^127\.0\.0\.1:16527\/v1$/);
  await until(page, () => /models live on the network/.test(document.querySelector('#home-conn').textContent));
  await shot(page, 'home');
  for (const u of requests) assert.ok(u.startsWith(srv.origin) && PAGE_FILES.has(new URL(u).pathname), `unexpected request ${u}`);
  assert.deepEqual(errors, []);
});

test('every view is reachable from the navigation; history, palette and advanced views', async (t) => {
  const { page, errors } = await open(t, { storage: { vt_adv: 'true' } });
  await until(page, () => document.querySelector('#sb-net').textContent === 'Connected');
  // back from the first entry does nothing
  assert.equal(await page.evaluate(() => document.querySelector('#nav-back').classList.contains('disabled')), true);
  await page.click('#nav-back');
  assert.equal(await page.isVisible('#v-home'), true);
  const views = [['activity', 'Activity'], ['connectors', 'Connectors'], ['providers', 'Models'], ['share', 'Share'], ['swarms', 'Swarms'],
    ['engines', 'Engines'], ['ledger', 'Ledger'], ['peers', 'Diagnostics and Stats'], ['settings', 'Settings'], ['home', 'Home']];
  for (const [key, title] of views) {
    await goTo(page, key);
    assert.equal(await page.locator('#content > .view:visible').count(), 1, key);
    if (key !== 'home') assert.equal(await page.textContent('#view-title'), title);
    assert.equal(await page.isVisible('#main-head'), key !== 'home');
    assert.equal(await page.isVisible('#become-provider'), key === 'providers');
    assert.equal(await page.isVisible('#search'), key === 'providers' || key === 'peers');
    await page.waitForTimeout(150);
    if (key !== 'home') await shot(page, key);
  }
  // history: the mode button "Network" navigates to Models; the same view twice adds one entry
  await goTo(page, 'share');
  await goTo(page, 'share');
  const titles = [];
  for (let i = 0; i < 3; i++) { await page.click('#nav-back'); titles.push(await page.textContent('#view-title')); }
  assert.deepEqual(titles, ['Models', 'Home', 'Settings']);
  for (let i = 0; i < 3; i++) await page.click('#nav-fwd');
  assert.equal(await page.textContent('#view-title'), 'Share');
  assert.equal(await page.evaluate(() => document.querySelector('#nav-fwd').classList.contains('disabled')), true);

  // palette: all views, current ticked; a second click closes it
  await page.click('#palette-btn');
  const items = await page.$$eval('.menu .menu-item', (els) => els.map((e) => [e.textContent.replace('✓', '').trim(), e.querySelector('.tick').textContent]));
  assert.equal(items.length, 11);
  assert.deepEqual(items.find((i) => i[1] === '✓'), ['Go to Share', '✓']);
  await page.click('#palette-btn');
  assert.equal(await page.locator('.menu').count(), 0);
  await page.click('#palette-btn');
  await page.click('.menu-item:has-text("Go to Ledger")');
  assert.equal(await page.textContent('#view-title'), 'Ledger');

  // advanced off hides Diagnostics and the charts
  await goTo(page, 'settings');
  await page.click('[data-sec=appearance]');
  await page.click('.set-adv');
  await page.click('.mode-btn[data-mode=network]');
  assert.equal(await page.isVisible('#nav [data-view=peers]'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('vt_adv')), 'false');
  assert.deepEqual(errors, []);
});

test('chat with the sample backend: plain answer, reasoning with code, empty answer, kept in storage', async (t) => {
  const { page, errors, storage } = await open(t);
  await until(page, () => document.querySelector('#home-composer .picker').value !== '');
  await page.fill('#home-composer .prompt', 'hello there');
  await page.press('#home-composer .prompt', 'Enter');
  await page.waitForSelector('#v-chat.shown');
  await page.waitForSelector('#thread .msg.ai .meta');
  assert.equal(await page.textContent('#thread .msg.me .bubble'), 'hello there');
  assert.match(await page.textContent('#thread .msg.ai .meta'), /42 tok.*38 tok\/s.*23 ms RTT/);

  await page.fill('#chat-composer .prompt', 'please think first');
  await page.press('#chat-composer .prompt', 'Enter');
  await until(page, () => document.querySelectorAll('#thread .msg.ai .meta').length === 2);
  const second = page.locator('#thread .msg.ai').nth(1);
  assert.equal(await second.locator('details.reasoning summary').textContent(), '🧠 Thinking');
  assert.match(await second.locator('details.reasoning pre').textContent(), /Plan: greet/);
  assert.equal(await second.locator('.code-card .code-head span').textContent(), 'python');
  assert.equal(await second.locator('.code-card .hl-kw').first().textContent(), 'def');
  assert.doesNotMatch(await second.locator('.prose').first().textContent(), /think/);

  await page.fill('#chat-composer .prompt', 'give me an empty reply');
  await page.press('#chat-composer .prompt', 'Enter');
  await until(page, () => document.querySelectorAll('#thread .msg.ai .meta').length === 3);
  assert.match(await page.locator('#thread .msg.ai').nth(2).textContent(), /The model returned no visible text/);
  await shot(page, 'chat');

  const sessions = JSON.parse(await storage('vt_sessions'));
  const order = JSON.parse(await storage('vt_order'));
  assert.equal(order.length, 1);
  assert.match(order[0], /^c[0-9a-z]+$/);
  assert.equal(sessions[order[0]].t, 'hello there');
  assert.deepEqual(sessions[order[0]].m.map((m) => m[0]), ['me', 'ai', 'me', 'ai', 'me', 'ai']);
  assert.equal(sessions[order[0]].m[3][3].includes('Plan: greet'), true);
  assert.equal(JSON.parse(await storage('vt_used')), 84);

  // after a reload the chat is in Recents and opens with its thread
  await page.reload();
  await page.waitForSelector('#recents li');
  assert.equal(await page.textContent('#recents li'), 'hello there');
  await page.click('#recents li');
  await page.waitForSelector('#v-chat.shown');
  assert.equal(await page.locator('#thread .msg.ai').count(), 3);
  assert.equal(await page.evaluate(() => document.querySelector('#recents li').classList.contains('on')), true);

  // the chat filter hides other titles; the collapsed sidebar's search button expands it and focuses the filter
  await page.fill('#chat-filter', 'ZZZ');
  assert.equal(await page.isVisible('#recents li'), false);
  await page.fill('#chat-filter', 'THERE');
  assert.equal(await page.isVisible('#recents li'), true);
  await page.click('#sb-toggle');
  assert.equal(await page.getAttribute('#sb-toggle', 'title'), 'Expand sidebar');
  assert.equal(await page.isVisible('#chat-filter'), false);
  await page.click('#sb-search');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chat-filter');
  assert.equal(await page.getAttribute('#sb-toggle', 'title'), 'Collapse sidebar');
  assert.deepEqual(errors, []);
});

test('sharing: one model off in mode "all" saves mode "list" with the others; cancelled publish sends nothing', async (t) => {
  const replies = {
    ...baseReplies(), get_state: coreState({ gateway: true }),
    detect_engines_now: [{ label: 'ollama', url: 'http://127.0.0.1:11434', models: ['m-a', 'm-b', 'm-c'] }],
    read_share_policy: { version: 3, mode: 'all', models: [], default_scope: 'global', default_global_consent: 1 },
  };
  const { page, errors, calls, count } = await open(t, { core: { replies } });
  await goTo(page, 'share');
  await page.waitForSelector('tr[data-id="m-c"]');
  await page.click('tr[data-id="m-b"] [data-toggle]');
  await waitCall(page, 'save_share_policy');
  let saves = (await calls()).filter((c) => c[0] === 'save_share_policy');
  assert.equal(saves[0][1].policy.mode, 'list');
  assert.deepEqual([...saves[0][1].policy.models].sort(), ['m-a', 'm-c']);
  assert.equal(saves[0][1].policy.version, 3);
  assert.equal(await count('start_provider'), 0);
  await until(page, () => !document.querySelector('tr[data-id="m-b"] [data-toggle]').classList.contains('on'));
  assert.equal(await page.evaluate(() => document.querySelector('#share-all').classList.contains('half')), true);

  // back on: scope "private", and sharing starts since the provider was off
  await page.click('tr[data-id="m-b"] [data-toggle]');
  await waitCall(page, 'save_share_policy', 2);
  saves = (await calls()).filter((c) => c[0] === 'save_share_policy');
  assert.deepEqual([...saves[1][1].policy.models].sort(), ['m-a', 'm-b', 'm-c']);
  assert.equal(saves[1][1].policy.scopes['m-b'], 'private');
  await waitCall(page, 'start_provider');

  // Private → Global asks first; Cancel keeps everything and saves nothing
  await page.click('tr[data-id="m-b"] [data-reach]');
  await page.click('.menu-item:has-text("Global")');
  await page.waitForSelector('.dialog:has-text("Publish “m-b” to the global network?")');
  await page.click('.dialog [data-act=cancel]');
  assert.equal(await count('save_share_policy'), 2);
  assert.deepEqual(errors, []);
});

// What the dialog logs of each event: phases after ▸, log lines as they are,
// the closing line after ✓ or ✗; download progress moves the bar only.
const dialogLog = (events) => events.flatMap((e) => (e.kind === 'phase' ? [`▸ ${e.message}`] : e.kind === 'log' ? [e.message]
  : e.kind === 'done' ? [`✓ ${e.message}`] : e.kind === 'error' ? [`✗ ${e.message}`] : []));

test('engine install dialog shows the progress of the sample backend, which is the core\'s', async (t) => {
  const core = sampleCore();
  const { page, errors } = await open(t);
  await goTo(page, 'engines');
  await page.waitForSelector('.engine[data-key="lm-studio"] [data-install]');
  await page.click('.engine[data-key="lm-studio"] [data-install]');
  await page.waitForSelector('.install-overlay:not(.hidden) .inst-actions button:has-text("Install LM Studio")');
  assert.equal(await page.textContent('.install-overlay h3'), 'Install LM Studio');
  assert.equal(await page.textContent('.install-overlay .inst-body'), core.install_plan['lm-studio'].summary);
  assert.equal(await page.isVisible('.install-overlay [data-v=cli]'), false, 'no CLI variant on Linux');
  // What the bar and the body showed on the way (each lasts a moment only).
  await page.evaluate(() => {
    window.__widths = [];
    window.__bodies = [];
    const bar = document.querySelector('.install-overlay .bar i');
    const body = document.querySelector('.install-overlay .inst-body');
    new MutationObserver(() => window.__widths.push(bar.style.width)).observe(bar, { attributes: true });
    new MutationObserver(() => window.__bodies.push(body.textContent)).observe(body, { childList: true, characterData: true, subtree: true });
  });
  await page.click('.inst-actions button:has-text("Install LM Studio")');
  await page.waitForSelector('.inst-actions button:has-text("Done")');
  await shot(page, 'install-dialog');
  const downloads = core.install_engine['lm-studio'].filter((e) => e.kind === 'download').map((e) => `Downloading — ${e.message}`);
  assert.deepEqual((await page.evaluate(() => window.__bodies)).filter((b) => b.startsWith('Downloading —')), downloads);
  const log = await page.textContent('.install-overlay .inst-log');
  assert.deepEqual(log.trim().split('\n'), dialogLog(core.install_engine['lm-studio']));
  assert.deepEqual(await page.evaluate(() => [...new Set(window.__widths)]), ['25%', '75%', '100%']);
  assert.equal((await page.textContent('.install-overlay .inst-body')).trim(), `done ${core.install_engine['lm-studio'].at(-1).message}`);
  await page.click('.inst-actions button:has-text("Done")');
  await page.waitForSelector('.engine[data-key="lm-studio"] .badge:has-text("installed")');

  // an unverified recipe says so; a blocker names itself and offers no install
  await page.click('.engine[data-key="comfyui"] [data-install]');
  await page.waitForSelector('.install-overlay:not(.hidden) .inst-actions button:has-text("Install ComfyUI")');
  assert.match(await page.textContent('.install-overlay .inst-extra'), /unverified on your OS/);
  await page.click('.install-overlay .inst-actions button:has-text("Cancel")');
  await page.click('.engine[data-key="vllm"] [data-install]');
  await page.waitForSelector('.install-overlay:not(.hidden) .inst-body:has-text("Can\'t install vLLM here")');
  assert.match(await page.textContent('.install-overlay .inst-extra'), /NVIDIA GPU with drivers/);
  assert.deepEqual(errors, []);
});

test('a CLI variant plans again and names itself on the install button', async (t) => {
  const plan = { ...sampleCore().install_plan['lm-studio'], cli_available: true };
  const { page, errors, calls } = await open(t, { core: { replies: { ...baseReplies(), install_plan: plan } } });
  await goTo(page, 'engines');
  await page.waitForSelector('.engine[data-key="lm-studio"] [data-install]');
  await page.click('.engine[data-key="lm-studio"] [data-install]');
  await page.click('.install-overlay [data-v=cli]');
  await page.waitForSelector('.inst-actions button:has-text("Install LM Studio · CLI")');
  const plans = (await calls()).filter((c) => c[0] === 'install_plan').map((c) => c[1]);
  assert.deepEqual(plans, [{ engine: 'lm-studio', accel: null, variant: null }, { engine: 'lm-studio', accel: null, variant: 'cli' }]);
  assert.deepEqual(errors, []);
});

// The sample backend answers these three from sample-core.json, which the
// core's tests hold against the real core: same keys, same order, same texts.
test('the sample backend answers connector_status, install_plan and install_engine as the core does', async (t) => {
  const core = sampleCore();
  const { page, errors } = await open(t);
  const engines = [...Object.keys(core.install_plan), 'nope'];
  const got = await page.evaluate(async (names) => {
    const m = await import('./assets/index-D4x3pMny.js');
    const json = (v) => JSON.stringify(v);
    const events = [];
    m.sample.onProgress((p) => events.push(p));
    const plans = {};
    for (const e of names) plans[e] = json(await m.sample.invoke('install_plan', { engine: e, accel: null, variant: null }));
    const rows = json(await m.sample.invoke('connector_status'));
    const done = await m.sample.invoke('install_engine', { engine: 'comfyui', accel: null, variant: null });
    let refused = null;
    try { await m.sample.invoke('install_engine', { engine: 'exo', accel: null, variant: null }); } catch (e) { refused = e; }
    const after = await m.sample.invoke('install_plan', { engine: 'comfyui', accel: null, variant: null });
    return { plans, rows, done, refused, events: json(events), installedAfter: after.already_installed };
  }, engines);
  // Key order counts: the texts are compared, not the parsed values.
  const json = (v) => JSON.stringify(v);
  for (const e of engines) {
    const want = e === 'nope' ? { ...core.install_plan.whisper, engine: 'nope', blocker: "no installer for engine 'nope'" } : core.install_plan[e];
    // The sample machine starts with Ollama installed and running.
    assert.equal(got.plans[e], json({ ...want, already_installed: e === 'ollama' }), e);
  }
  assert.equal(got.rows, json(core.connector_status));
  assert.equal(got.done, null);
  assert.equal(got.refused, core.install_plan.exo.blocker);
  assert.equal(got.events, json([...core.install_engine.comfyui, { engine: 'exo', kind: 'error', message: core.install_plan.exo.blocker }]));
  assert.equal(got.installedAfter, true);
  assert.deepEqual(errors, []);
});

test('hostile outside texts render as inert text and nothing is fetched from elsewhere', async (t) => {
  const evil = await serve(null);
  t.after(() => evil.close());
  const E = evil.origin;
  const answer = [
    'Look: <img src=x onerror="window.__pwned=1">',
    '<script>window.__pwned=2</script>',
    '[click me](javascript:window.__pwned=3)',
    `![remote](${E}/pic.png) and ![upper](${E}/pic.PNG?x=1) and ![vid](${E}/clip.mp4)`,
    `[a page](${E}/index.html)`,
    '![js](javascript:alert(1)//.png)',
    '![svg](data:image/svg+xml,<svg onload=window.__pwned=6>)',
    '![inline](data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==)',
    '[doc](data:text/html;base64,PHNjcmlwdD53aW5kb3cuX19wd25lZD03PC9zY3JpcHQ+)',
    `<a href="${E}/a">raw link</a> <iframe src="${E}/f"></iframe>`,
    '```html\n<img src=x onerror="window.__pwned=8">\n```',
  ].join('\n');
  const bad = (tag) => `<img src=${E}/${tag}.png onerror="window.__pwned='${tag}'">`;
  const peers = [{ peer_id: `<b>peer</b>${bad('peer')}`, path: 'direct', quic_direct_v6: false }];
  const snap = {
    libp2p_peer_id: 'x', uptime_secs: 5,
    network: { peers, relay_reservations: [], listen_addrs: [], known_models: [bad('model')], known_providers: [{ model_id: bad('model'), velthorne_peer_id: 'v', libp2p_peer_id: peers[0].peer_id }], counters: {} },
    transfers: { recent: [{ ts_ms: 1, kind: 'served', model: bad('ledger'), counterparty: bad('cp'), tokens: 5 }], per_model: {}, consumed_per_model: {} },
    economy: { reputation: [{ velthorne_peer_id: 'v', score: '<img src=x>' }] },
  };
  const card = { model_id: bad('card'), libp2p_peer_id: '<script>window.__pwned=9</script>', region: bad('region'), canonical_id: `<iframe src="${E}/cf"></iframe>`, swarm_public_key: null, expires_at: 1, pricing_mode: '<b>x</b>' };
  const state = coreState({ gateway: true });
  state.gateway.logs = [bad('log')];
  const replies = {
    ...baseReplies(), get_state: state, status_snapshot: snap,
    detect_engines_now: [{ label: bad('engine'), url: 'http://127.0.0.1:9', models: [bad('detected')] }],
    chat_completion: { choices: [{ message: { role: 'assistant', content: answer, reasoning_content: bad('reasoning') } }], usage: { completion_tokens: bad('tok') }, velthorne: {}, model: bad('replymodel') },
    list_cards: [card], preview_card: card,
    list_swarms: [{ swarm_public_key: 'ab', fingerprint: bad('fp'), label: bad('swarm'), role: 'owner', members: [{ member_public_key: 'cd', fingerprint: bad('mfp'), label: bad('member'), expires_at: 1 }], member_count: 1, revoked_count: 0 }],
  };
  const { page, errors, requests, srv } = await open(t, { core: { replies }, storage: { vt_adv: 'true' } });
  await until(page, () => document.querySelector('#home-composer .picker').value !== '');
  await page.fill('#home-composer .prompt', 'show me');
  await page.press('#home-composer .prompt', 'Enter');
  await page.waitForSelector('#thread .msg.ai .meta');
  await shot(page, 'hostile-chat');
  const thread = await page.textContent('#thread');
  assert.ok(thread.includes('Look: <img src=x onerror="window.__pwned=1">'), 'markup shown as text');
  assert.ok(thread.includes('[click me](javascript:window.__pwned=3)'), 'javascript: link left as text');
  assert.ok(thread.includes('[a page]('), 'web page link left as text');
  assert.equal(await page.locator('#thread img.media').count(), 1, 'only the data: image is embedded');
  const ext = await page.$$eval('#thread a.ext-link', (as) => as.map((a) => [a.getAttribute('href'), a.target, a.rel]));
  assert.deepEqual(ext.map((e) => e[0]), [`${E}/pic.png`, `${E}/pic.PNG?x=1`, `${E}/clip.mp4`]);
  assert.ok(ext.every((e) => e[1] === '_blank' && e[2].includes('noopener')));

  await goTo(page, 'share');
  await page.fill('.card-input', 'velthorne:card:abc');
  await page.click('.card-preview');
  await page.waitForSelector('.card-result .summary');
  await page.waitForSelector('.card-list .card-row');
  for (const v of ['providers', 'peers', 'ledger', 'swarms', 'engines', 'connectors']) {
    await goTo(page, v);
    await page.waitForTimeout(100);
  }
  await goTo(page, 'peers');
  for (const tab of ['dht', 'logs', 'peers']) await page.click(`[data-tab=${tab}]`);
  await page.click('#v-peers [data-row="0"]');
  await page.waitForSelector('.menu');

  const report = await page.evaluate(() => {
    const out = { handlers: [], media: [], hrefs: [], frames: document.querySelectorAll('iframe, object, embed').length, scripts: document.scripts.length };
    for (const el of document.querySelectorAll('*')) {
      for (const a of el.attributes) if (/^on/i.test(a.name)) out.handlers.push(`${el.tagName} ${a.name}`);
    }
    for (const el of document.querySelectorAll('img, video, audio, source, iframe')) out.media.push(el.getAttribute('src') || '');
    for (const el of document.querySelectorAll('[href]')) out.hrefs.push(el.getAttribute('href'));
    return { ...out, pwned: window.__pwned };
  });
  assert.equal(report.pwned, undefined);
  assert.deepEqual(report.handlers, []);
  assert.equal(report.frames, 0);
  assert.equal(report.scripts, 1);
  for (const src of report.media) assert.ok(src === 'logo-mark.png' || src.startsWith('data:image/png;base64,'), `media src ${src}`);
  for (const href of report.hrefs) {
    assert.ok(/^(https?:|data:(image|video|audio)\/)/i.test(href) || PAGE_FILES.has(`/${href}`) || href.startsWith('assets/') || href === 'logo-mark.png', `href ${href}`);
  }
  assert.deepEqual(evil.hits, [], 'no request reached the outside server');
  for (const u of requests) assert.ok(u.startsWith(srv.origin) && PAGE_FILES.has(new URL(u).pathname), `unexpected request ${u}`);
  assert.deepEqual(errors, []);
});

test('storage: theme, tour, app-menu card, policy-reset toast', async (t) => {
  const { page, errors, storage } = await open(t, { tour: true, clock: true, storage: { vt_mock_appimage: '1', vt_mock_policy_reset: '1' } });
  await page.clock.runFor(1000);
  await page.waitForSelector('.coach');
  assert.match(await page.textContent('.coach'), /Chat with the network.*1 \/ 4/s);
  for (let i = 0; i < 3; i++) await page.click('.coach [data-t=next]');
  assert.match(await page.textContent('.coach'), /Share when you're ready.*4 \/ 4/s);
  await shot(page, 'tour');
  await page.click('.coach [data-t=next]');
  assert.equal(await page.locator('.tour').count(), 0);
  assert.equal(await storage('vt_tour_v2'), 'true');

  assert.equal(await page.isVisible('#appimage-card'), true);
  await page.click('#appimage-no');
  assert.equal(await page.isVisible('#appimage-card'), false);
  assert.equal(await storage('vt_appimage_dismissed'), 'true');
  await page.clock.runFor(2600);
  await until(page, () => /couldn't be read and were reset/.test(document.querySelector('#toast').textContent));
  assert.equal(await storage('vt_mock_policy_reset'), null);

  await page.click('#theme-btn');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await storage('vt_theme'), '"dark"');
  await page.reload();
  await page.clock.runFor(1000);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.locator('.tour').count(), 0, 'tour not offered again');
  assert.equal(await page.isVisible('#appimage-card'), false, 'declined card stays hidden');
  await shot(page, 'home-dark');
  assert.deepEqual(errors, []);
});

test('old stored sessions are converted at start-up and saved once', async (t) => {
  const old = { sessions: [{ t: 'old one', m: ['hi', { role: 'assistant', content: 'hello' }] }, { name: 'second', history: [{ role: 'user', text: 'q' }, 42] }], order: [] };
  const { page, errors, calls, storage } = await open(t, { core: { replies: { ...baseReplies(), load_sessions: JSON.stringify(old) } } });
  await waitCall(page, 'take_pending_card');
  const saves = (await calls()).filter((c) => c[0] === 'save_sessions');
  assert.equal(saves.length, 1);
  const doc = JSON.parse(saves[0][1].data);
  assert.deepEqual(doc.sessions, { mig0: { t: 'old one', m: [['me', 'hi'], ['ai', 'hello']] }, mig1: { t: 'second', m: [['me', 'q'], ['me', '42']] } });
  assert.deepEqual(doc.order, ['mig0', 'mig1']);
  assert.deepEqual(JSON.parse(await storage('vt_order')), ['mig0', 'mig1']);
  assert.deepEqual(await page.$$eval('#recents li', (l) => l.map((x) => x.textContent)), ['old one', 'second']);
  assert.deepEqual(errors, []);
});

test('polls: cadences, live models ageing to idle and out', async (t) => {
  const snapWith = { libp2p_peer_id: 'x', network: { peers: [], known_models: ['m-live'], known_providers: [] } };
  const snapWithout = { libp2p_peer_id: 'x', network: { peers: [], known_models: [], known_providers: [] } };
  const replies = { ...baseReplies(), get_state: coreState({ gateway: true }) };
  const { page, errors, count } = await open(t, { clock: true, core: { replies, sequences: { status_snapshot: [snapWith, snapWith, snapWithout] } } });
  await waitCall(page, 'take_pending_card');
  // The fake clock also follows real time until paused; paused, only runFor moves it.
  t.after(() => browser.ctx.clock.resume());
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const before = { s: await count('get_state'), n: await count('status_snapshot'), e: await count('detect_engines_now') };
  await page.clock.runFor(10000);
  assert.equal(await count('get_state'), before.s + 4);
  assert.equal(await count('status_snapshot'), before.n + 4);
  assert.equal(await count('detect_engines_now'), before.e + 1);

  // m-live was last listed before these 10 s; it turns idle after 130 s and leaves after 180 s
  await page.click('.mode-btn[data-mode=network]');
  await page.clock.runFor(125000);
  await page.waitForSelector('#v-providers tr[data-id="m-live"]');
  assert.equal(await page.locator('#v-providers tr.idle').count(), 1);
  assert.match(await page.textContent('#v-providers tr[data-id="m-live"]'), /· idle/);
  await page.clock.runFor(50000);
  await until(page, () => document.querySelector('#sb-models').textContent === '0 models');
  assert.equal(await page.locator('#v-providers tr[data-id="m-live"]').count(), 0);
  assert.deepEqual(errors, []);
});

test('local-API start gives up waiting for health after 24 tries and continues', async (t) => {
  const replies = { ...baseReplies(), get_state: coreState(), gateway_health: false };
  const { page, errors, count } = await open(t, { clock: true, core: { replies } });
  await waitCall(page, 'start_gateway');
  await page.clock.runFor(9000);
  await waitCall(page, 'take_pending_card');
  assert.equal(await count('gateway_health'), 24);
  assert.deepEqual(errors, []);
});

test('diagnostics copies the real peer id and offers no fake drop; settings save reads the form', async (t) => {
  const peer = '12D3KooWRealPeerIdForTheClipboard0000000099';
  const snap = { libp2p_peer_id: 'x', network: { peers: [{ peer_id: peer, path: 'relay', quic_direct_v6: true }], relay_reservations: [], known_models: [], known_providers: [] } };
  const replies = { ...baseReplies(), status_snapshot: snap, get_state: coreState({ gateway: true, settings: { gateway_port: 17000 } }) };
  const { page, srv, errors, calls } = await open(t, { core: { replies }, storage: { vt_adv: 'true' } });
  await browser.ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.origin });
  await goTo(page, 'peers');
  await page.waitForSelector('#v-peers [data-row="0"]');
  await page.click('#v-peers [data-row="0"]');
  const entries = await page.$$eval('.menu .menu-item', (els) => els.map((e) => e.textContent.trim()));
  assert.deepEqual(entries, ['Copy peer id']);
  await page.click('.menu-item:has-text("Copy peer id")');
  await until(page, () => document.querySelector('#toast').textContent === 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), peer);

  await goTo(page, 'settings');
  await page.click('[data-sec=network]');
  assert.equal(await page.locator('#v-settings :text("Act as a relay")').count(), 0);
  await page.fill('[data-field=port]', '80');
  await page.fill('[data-field=bootstraps]', '/ip4/127.0.0.1/tcp/1/p2p/A\n\n  \n /ip4/127.0.0.1/tcp/2/p2p/B ');
  await page.click('[data-sec-body=network] [data-save]');
  await waitCall(page, 'save_settings');
  const saved = (await calls()).find((c) => c[0] === 'save_settings')[1].settings;
  assert.equal(saved.gateway_port, 17000);
  assert.deepEqual(saved.bootstraps, ['/ip4/127.0.0.1/tcp/1/p2p/A', '/ip4/127.0.0.1/tcp/2/p2p/B']);
  assert.equal(saved.resume_on_launch, true);
  await page.click('[data-sec=byok]');
  assert.equal(await page.locator('#v-settings input[type=password], #v-settings [data-sec-body=byok] input').count(), 0);
  assert.deepEqual(errors, []);
});

test('formatting and parsing rules', async (t) => {
  const { page } = await open(t);
  const got = await page.evaluate(async () => {
    const m = await import('./assets/index-D4x3pMny.js');
    const now = 1_700_000_000_000;
    return {
      age: [m.fmtAge(now - 59_600, now), m.fmtAge(now + 5000, now), m.fmtAge(now - 90 * 60_000, now)],
      dur: [m.fmtDuration(42.9), m.fmtDuration(3599), m.fmtDuration(3 * 3600 + 300), m.fmtDuration(86400)],
      compact: [m.fmtCompact(999), m.fmtCompact(1800), m.fmtCompact(9999), m.fmtCompact(10000)],
      mem: [m.fmtMem(1.05 * 2 ** 30), m.fmtMem(10.4 * 2 ** 30), m.fmtMem(0), m.fmtMem(2 * 2 ** 30)],
      side: [m.shortSide('a'.repeat(20)), m.shortSide('abcdefghij0123456789X'), m.shortSide('')],
      table: [m.shortTable('a'.repeat(18)), m.shortTable('abcdefghijkl0123456789')],
      names: [m.displayName('/models/Qwen-7B.Q4.GGUF'), m.displayName('C:\\m\\x.gguf'), m.displayName('qwen2.5:7b')],
      badges: [m.modelBadge('qwen2.5:7b').letter, m.modelBadge('deepseek-coder:6.7b').letter, m.modelBadge('').letter, m.modelBadge('zeta').colour],
      cats: [m.category('deepseek-coder:6.7b'), m.category('flux-dev'), m.category('nomic-embed'), m.category('llama3')],
      think: [m.splitThink('<think>r</think>'), m.splitThink('pre</think> post'), m.splitThink('a <THINK>b'), m.splitThink('x<think>1</think>y<think>2</think>')],
      media: [m.mediaKind('http://h/a.PNG?x=1'), m.mediaKind('http://h/page.html'), m.mediaKind('data:audio/flac;base64,AA'), m.mediaKind('data:text/html,x')],
      ports: [m.parsePort('80', 17000), m.parsePort('70000', 17000), m.parsePort('abc', undefined), m.parsePort('1024', 1), m.parsePort('65535', 1)],
      fp: [await m.keyFingerprint('zz'), (await m.keyFingerprint('00'.repeat(32))).length],
      esc: [m.esc('<a href="x">&</a>'), m.escAttr('"\'<')],
      colour: m.seriesColour('ab'),
    };
  });
  assert.deepEqual(got.age, ['60s ago', '0s ago', '2h ago']);
  assert.deepEqual(got.dur, ['42s', '59m', '3h 5m', '1d 0h']);
  assert.deepEqual(got.compact, ['999', '1.8k', '10.0k', '10k']);
  assert.deepEqual(got.mem, ['1.1 GB', '10 GB', '—', '2 GB']);
  assert.deepEqual(got.side, ['a'.repeat(20), 'abcdefghij…56789X', '—']);
  assert.deepEqual(got.table, ['a'.repeat(18), 'abcdefghijkl…6789']);
  assert.deepEqual(got.names, ['Qwen-7B.Q4', 'x', 'qwen2.5:7b']);
  assert.deepEqual(got.badges, ['Q', 'DS', '?', '#7c3aed']); // 'z' is 122, 122 mod 6 = 2
  assert.deepEqual(got.cats, ['code', 'image', 'embeddings', 'chat']);
  assert.deepEqual(got.think, [{ answer: '', reasoning: 'r' }, { answer: 'post', reasoning: 'pre' }, { answer: 'a', reasoning: 'b' }, { answer: 'xy', reasoning: '1\n2' }]);
  assert.deepEqual(got.media, ['image', null, 'audio', null]);
  assert.deepEqual(got.ports, [17000, 17000, 16527, 1024, 65535]);
  assert.equal(got.fp[0], 'invalid-key');
  assert.equal(got.fp[1], 19);
  assert.deepEqual(got.esc, ['&lt;a href="x"&gt;&amp;&lt;/a&gt;', '&quot;&#39;&lt;']);
  assert.equal(got.colour, `hsl(${(97 * 31 + 98) % 360} 60% 55%)`);
});
