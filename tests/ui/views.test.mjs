// Main paths of the dialog-driven views (swarms, connectors, cards, settings)
// and the chat's failure paths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, until, browser, open, shot, goTo, waitCall, baseReplies, coreState } from './helpers.mjs';

useBrowser();

const toastIs = (page, text) => until(page, (t) => document.querySelector('#toast').textContent === t, text);

test('swarms with the sample backend: create, approve both credentials, join, revoke', async (t) => {
  const { page, errors } = await open(t);
  await goTo(page, 'swarms');
  await page.waitForSelector('#v-swarms :text("No swarms yet.")');
  await page.click('#sw-create');
  await page.click('.dialog [data-act=ok]');
  await toastIs(page, 'Give the swarm a name');
  await page.fill('.dialog input', 'Home rig');
  await page.click('.dialog [data-act=ok]');
  await toastIs(page, 'Created “Home rig”');
  await page.waitForSelector('.swarm:has-text("0 members")');

  await page.click('.swarm [data-add]');
  await page.click('.dialog [data-choice=both]');
  await page.fill('.dialog .req1', 'velthorne:enroll:one');
  await page.click('.dialog .preview');
  assert.equal(await page.textContent('.dialog .result'), 'Paste the control request too (their second magnet)');
  await page.fill('.dialog .req2', 'velthorne:enroll:two');
  await page.click('.dialog .preview');
  await page.waitForSelector('.dialog [data-act=approve]');
  assert.equal(await page.locator('.dialog .result .summary').count(), 2);
  assert.match(await page.textContent('.dialog .result'), /consume key.*🔒 control key/s);
  assert.match(await page.textContent('.dialog .result [data-fp]'), /^[0-9A-F]{4}( [0-9A-F]{4}){3}$/);
  await page.fill('.dialog .member-label', "Sam's laptop");
  await page.click('.dialog [data-act=approve]');
  await page.waitForSelector('.dialog :text("Approved. Send the credentials back")');
  const magnets = await page.$$eval('.dialog .magnet-block input', (els) => els.map((e) => e.value));
  assert.equal(magnets.length, 2);
  assert.ok(magnets.every((m) => m.startsWith('velthorne:cred:')));
  await shot(page, 'swarm-approved');
  await page.click('.dialog .dlg-foot button');
  await page.waitForSelector('.swarm:has-text("2 members")');

  page.once('dialog', (d) => d.accept());
  await page.click('.swarm [data-revoke="0:0"]');
  await toastIs(page, 'Member revoked');
  await page.waitForSelector('.swarm:has-text("1 member · 1 revoked")');

  await page.click('#sw-join');
  await page.click('.dialog [data-choice=both]');
  await page.click('.dialog .gen');
  assert.equal(await page.textContent('.dialog .jreq'), 'Name this device first');
  await page.fill('.dialog .jname', 'laptop');
  await page.click('.dialog .gen');
  await page.waitForSelector('.dialog .jreq .magnet-block >> nth=1');
  assert.deepEqual(await page.$$eval('.dialog .jreq .magnet-block b', (b) => b.map((x) => x.textContent)), ['Enrollment request', '🔒 Control request']);
  await page.fill('.dialog .c1', 'velthorne:cred:abc.serve');
  await page.fill('.dialog .c2', 'velthorne:cred:abc.control');
  await page.click('.dialog .cprev');
  await page.waitForSelector('.dialog .cadd:not(.hidden)');
  assert.match(await page.textContent('.dialog .cres'), /Home rig.*✔ signature valid.*🔒 control/s);
  await page.click('.dialog .cadd');
  await toastIs(page, 'Joined “Home rig”');
  await page.waitForSelector('.swarm:has-text("member") [data-control]');
  assert.deepEqual(errors, []);
});

test('connectors with the sample backend: test, connect, run, disconnect', async (t) => {
  const { page, errors } = await open(t);
  await until(page, () => document.querySelector('#sb-net').textContent === 'Connected');
  await goTo(page, 'connectors');
  const card = page.locator('.tool[data-key=opencode]');
  await card.locator('.actions [data-a=test]').waitFor();
  assert.equal(await card.locator('.snippet').textContent(), 'velthorne connect opencode\nvelthorne launch opencode');
  await card.locator('[data-a=test]').click();
  await until(page, () => document.querySelector('.tool[data-key=opencode] .tool-msg').textContent === 'Gateway OK → granite4.1:3b');

  // declare a model: the known models are offered, "velthorne/auto" is never added
  await card.locator('details.declare summary').click();
  await card.locator('.mfilter').fill('velthorne/auto');
  await card.locator('.mfilter').press('Enter');
  await card.locator('.mfilter').fill('llama');
  await card.locator('[data-add-model="llama3.1:8b"]').click();
  assert.equal(await card.locator('.snippet').textContent(), 'velthorne connect opencode --model llama3.1:8b\nvelthorne launch opencode');

  await card.locator('[data-a=connect]').click();
  await until(page, () => document.querySelector('.tool[data-key=opencode] .tool-msg').textContent === 'Connected — added config');
  await card.locator('.actions .ok:has-text("● Connected")').waitFor();
  assert.equal(await card.locator('[data-a=main]').textContent(), 'Run');

  await card.locator('[data-surface=app]').click();
  // The row's kind, as the core names the configuration format.
  assert.match(await card.locator('.snippet').textContent(), /^# Connect writes opencode's config, then open the app — it reads it\.\n# picker models: llama3\.1:8b\n# model: velthorne\/auto$/);
  await card.locator('[data-a=main]').click();
  await until(page, () => document.querySelector('.tool[data-key=opencode] .tool-msg').textContent === 'Wired ✓ — opening App…');

  await card.locator('[data-a=disconnect]').click();
  await page.click('.dialog [data-act=ok]');
  await until(page, () => document.querySelector('.tool[data-key=opencode] .tool-msg').textContent === 'Disconnected — original restored');
  await card.locator('[data-a=connect]').waitFor();

  // the command-line banner installs the tool and then goes away
  await page.click('#v-connectors .cli-banner button');
  await toastIs(page, 'velthorne installed → /home/you/.local/bin/velthorne');
  await until(page, () => document.querySelector('#v-connectors .cli-banner').innerHTML === '');
  assert.deepEqual(errors, []);
});

test('connectors: the terminal snippet keeps each model id one shell word', async (t) => {
  const { page, errors } = await open(t);
  await goTo(page, 'connectors');
  const card = page.locator('.tool[data-key=opencode]');
  await card.locator('.actions [data-a=test]').waitFor();
  await card.locator('details.declare summary').click();
  // Ids as a hostile provider might announce them.
  const ids = ['m; echo owned', "it's $(echo owned)", 'a`echo owned`\\c"d', 'plain:7b'];
  for (const id of ids) {
    await card.locator('.mfilter').fill(id);
    await card.locator('.mfilter').press('Enter');
  }
  const line = (await card.locator('.snippet').textContent()).split('\n')[0];
  // The line run by a shell whose `velthorne` prints its arguments.
  const { execFileSync } = await import('node:child_process');
  const out = execFileSync('sh', ['-c', `velthorne() { printf '%s\\0' "$@"; }\n${line}`], { encoding: 'utf8' });
  assert.deepEqual(out.split('\0').slice(0, -1), ['connect', 'opencode', ...ids.flatMap((id) => ['--model', id])]);
  assert.ok(line.includes(' --model plain:7b'), line);
  assert.deepEqual(errors, []);
});

test('cards: import by preview, a card link opens once, private export needs an owned swarm, public export copies', async (t) => {
  const card = { model_id: 'granite4.1:3b', libp2p_peer_id: '12D3KooWCardProviderPeer0000000000000000001', region: 'eu', canonical_id: 'granite4.1/3b/int4/h', swarm_public_key: null, expires_at: 1900000000, pricing_mode: 'reciprocal' };
  const replies = {
    ...baseReplies(), preview_card: card, import_card: card,
    get_state: coreState({ gateway: true }),
    detect_engines_now: [{ label: 'ollama', url: 'http://127.0.0.1:11434', models: ['m-priv', 'm-pub'] }],
    read_share_policy: { version: 3, mode: 'list', models: ['m-priv', 'm-pub'], default_scope: 'global', scopes: { 'm-priv': 'private' } },
    export_card: { card: { model_id: 'm-pub' }, magnet: 'velthorne:card:bS1wdWI' },
  };
  const { page, srv, errors, calls, count } = await open(t, { core: { replies } });
  await browser.ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.origin });
  await waitCall(page, 'take_pending_card');
  await page.evaluate(() => { window.__emit('card-opened', 'velthorne:card:first'); window.__emit('card-opened', 'velthorne:card:second'); });
  await page.waitForSelector('#v-share.shown .card-result .summary');
  assert.equal(await page.inputValue('.card-input'), 'velthorne:card:first');
  const previews = (await calls()).filter((c) => c[0] === 'preview_card');
  assert.deepEqual(previews.map((c) => c[1].input), ['velthorne:card:first']);
  assert.equal(await count('take_pending_card'), 3);
  assert.match(await page.textContent('.card-result'), /granite4\.1:3b.*✔ signature valid.*provider 12D3KooWCard…0001 · free \(reciprocal\) · eu · expires/s);

  await page.click('.card-add');
  await toastIs(page, 'Added granite4.1:3b via card');
  assert.equal(await page.inputValue('.card-input'), '');

  await page.waitForSelector('tr[data-id="m-priv"] [data-card]');
  await page.click('tr[data-id="m-priv"] [data-card]');
  await toastIs(page, 'Create a swarm first (Swarms tab) — a private card is bound to a swarm you own');
  assert.equal(await count('export_card'), 0);

  await page.click('tr[data-id="m-pub"] [data-card]');
  await page.waitForSelector('.dialog:has-text("Share “m-pub” as a card")');
  assert.equal(await page.inputValue('.dialog textarea'), 'velthorne:card:bS1wdWI');
  assert.deepEqual((await calls()).find((c) => c[0] === 'export_card')[1], { model: 'm-pub', ttlSecs: 2592000, region: null, swarm: null });
  await page.click('.dialog [data-act=magnet]');
  await toastIs(page, 'Card copied — send it to add your model');
  assert.equal(await page.locator('.dialog').count(), 0);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'velthorne:card:bS1wdWI');
  assert.deepEqual(errors, []);
});

test('chat failures: no model, a timed-out provider', async (t) => {
  const snap = { libp2p_peer_id: 'x', network: { peers: [], known_models: ['m1'], known_providers: [] } };
  const replies = { ...baseReplies(), status_snapshot: null };
  const { page, errors, storage, calls } = await open(t, { core: { replies, errors: { chat_completion: 'gateway returned 504 Gateway Timeout' } } });
  await waitCall(page, 'take_pending_card');
  await page.fill('#home-composer .prompt', 'hi');
  await page.press('#home-composer .prompt', 'Enter');
  await toastIs(page, 'No routable model yet — connecting to the network…');
  assert.equal(await storage('vt_sessions'), null);

  await page.evaluate((s) => { window.__VELTHORNE__.invoke = ((orig) => (cmd, args) => (cmd === 'status_snapshot' ? Promise.resolve(s) : orig(cmd, args)))(window.__VELTHORNE__.invoke); }, snap);
  // The gateway chooses unless the user does: the first id of the network's list is not preselected.
  await until(page, () => document.querySelector('#home-composer .picker').value === 'velthorne/auto');
  assert.deepEqual(await page.$$eval('#home-composer .picker option', (os) => os.map((o) => o.value)), ['velthorne/auto', 'm1']);
  await page.fill('#home-composer .prompt', 'hi');
  await page.press('#home-composer .prompt', 'Enter');
  await page.waitForSelector('#thread .msg.error');
  assert.match(await page.textContent('#thread .msg.error'), /^The provider didn't respond in time \(\d+s\)\. Cold model loads can be slow/);
  const sessions = JSON.parse(await storage('vt_sessions'));
  assert.deepEqual(Object.values(sessions)[0].m, [['me', 'hi']]);

  // sending again carries the unanswered message as well
  await page.fill('#chat-composer .prompt', 'hi');
  await page.press('#chat-composer .prompt', 'Enter');
  await waitCall(page, 'chat_completion', 2);
  const sent = (await calls()).filter((c) => c[0] === 'chat_completion')[1][1];
  assert.deepEqual(sent.messages, [{ role: 'user', content: 'hi' }, { role: 'user', content: 'hi' }]);
  assert.equal(sent.model, 'velthorne/auto');
  assert.equal(sent.maxTokens, 2048);
  assert.deepEqual(errors, []);
});

test('resume notice names what resumes; "Don\'t resume" reports a failed stop; tray preview', async (t) => {
  const state = { ...coreState({ provider: true, gateway: true }), resumed_on_launch: true };
  const replies = { ...baseReplies(), get_state: state, read_share_policy: { version: 3, mode: 'list', models: ['a', 'b'] } };
  const { page, errors } = await open(t, { core: { replies, errors: { stop_provider: 'agent did not stop' } } });
  await until(page, () => document.querySelector('#resume-text').textContent === 'Resuming sharing of 2 models…');
  await shot(page, 'resume-notice');
  await page.click('#resume-stop');
  await toastIs(page, "Couldn't stop: agent did not stop");
  assert.equal(await page.isVisible('#resume-notice'), false);

  // the tray preview mirrors the tray menu; its Quit sends quit
  await page.click('#brand');
  const items = await page.$$eval('.menu > *', (els) => els.map((e) => (e.tagName === 'HR' ? '—' : e.textContent.trim())));
  assert.deepEqual(items, ['Launch Velthorne', '—', '✓Sharing', 'Model · —', '—', '▲ 0 served', '▼ 0 used', '—', 'Quit Velthorne']);
  await page.click('.menu-item:has-text("Quit Velthorne")');
  await waitCall(page, 'quit');
  assert.deepEqual(errors, []);
});

test('settings: command-line tool status, log export, share-policy reset', async (t) => {
  const { page, errors } = await open(t);
  await goTo(page, 'settings');
  await page.click('[data-sec=appearance]');
  await until(page, () => document.querySelector('.set-cli').textContent === 'not installed');
  await page.click('.set-cli-btn');
  await until(page, () => document.querySelector('.set-cli').textContent === '✓ installed — /home/you/.local/bin/velthorne');
  assert.equal(await page.textContent('.set-cli-btn'), 'Reinstall');
  await page.click('[data-export]');
  await toastIs(page, 'Logs saved: ~/Downloads/velthorne-logs.txt');
  assert.equal(await page.textContent('.set-about'), 'Velthorne v0.9.0');
  await page.click('[data-sec=engine]');
  await page.selectOption('.set-engine', 'vLLM');
  assert.equal(await page.textContent('.set-endpoint'), 'http://127.0.0.1:8000');
  await page.click('[data-reset]');
  await toastIs(page, 'Sharing preferences reset — nothing is shared until you choose.');
  await goTo(page, 'share');
  await until(page, () => [...document.querySelectorAll('#v-share [data-toggle]')].every((s) => !s.classList.contains('on')));
  assert.deepEqual(errors, []);
});

// An install that could not reach PATH says so, and Settings then says the
// same: installed where it is, not on PATH yet.
test('settings: a command-line tool installed off PATH reads as such, not as installed', async (t) => {
  const none = { on_path: false, resolved: null, source: '/opt/velthorne/velthorne-agent', target: '/home/you/.local/bin/velthorne', managed_broken: false };
  const off = { ...none, resolved: '/home/you/.local/bin/velthorne' };
  const { page, errors } = await open(t, {
    core: {
      replies: { ...baseReplies(), install_cli: { path: '/home/you/.local/bin/velthorne', method: 'symlink', on_path: false, note: 'Open a new terminal to use `velthorne`.' } },
      sequences: { cli_status: [none, off] },
    },
  });
  await goTo(page, 'settings');
  await page.click('[data-sec=appearance]');
  await until(page, () => document.querySelector('.set-cli').textContent === 'not installed');
  await page.click('.set-cli-btn');
  await toastIs(page, 'velthorne installed → /home/you/.local/bin/velthorne. Open a new terminal to use `velthorne`.');
  await until(page, () => /not on your PATH/.test(document.querySelector('.set-cli').textContent));
  assert.equal(await page.textContent('.set-cli'), 'installed — /home/you/.local/bin/velthorne, not on your PATH yet: open a new terminal');
  assert.equal(await page.textContent('.set-cli-btn'), 'Reinstall');
  assert.deepEqual(errors, []);
});

test('settings name the key file behind the peer id shown, and say the local API takes no key', async (t) => {
  const cases = [
    [coreState({ gateway: true }), '~/.velthorne/desktop-consumer.key', '12D3KooWGatewayTestPeer0000000000000000002'],
    [coreState({ provider: true, gateway: true }), '~/.velthorne/desktop-provider.key', '12D3KooWProviderTestPeer000000000000000001'],
    [coreState(), '~/.velthorne/desktop-provider.key', '—'],
  ];
  for (const [state, file, peer] of cases) {
    const { page, errors } = await open(t, { core: { replies: { ...baseReplies(), get_state: state } } });
    await goTo(page, 'settings');
    await until(page, (p) => document.querySelector('.set-peer').textContent === p, peer);
    assert.equal(await page.textContent('.set-keyfile'), file);
    await page.click('[data-sec=network]');
    assert.match(await page.textContent('[data-sec-body=network]'), /takes no API key: a VELTHORNE_API_KEY set in your environment is not passed to it\./);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('an update found by the shell is staged at once on Linux; the card relaunches', async (t) => {
  const { page, errors, count } = await open(t, { clock: true, core: { replies: baseReplies(), update: '2.0.0' } });
  await waitCall(page, 'take_pending_card');
  assert.equal(await page.isVisible('#update-card'), false);
  await page.clock.runFor(3100);
  await until(page, () => document.querySelector('#update-line').textContent === 'v2.0.0 · restart to apply');
  assert.equal(await count('updater:download_and_install'), 1);
  await page.click('#update-card');
  await waitCall(page, 'relaunch');
  assert.equal(await count('updater:download_and_install'), 1, 'a staged update is not downloaded again');
  assert.deepEqual(errors, []);
});

test('paste limit, attachments, image mode and menu placement at the window edges', async (t) => {
  const { page, errors, storage } = await open(t);
  await until(page, () => document.querySelector('#home-composer .picker').value !== '');
  await page.selectOption('#home-composer .picker', 'flux-schnell');
  assert.equal(await page.textContent('#home-composer .send'), 'Generate');
  assert.equal(await page.getAttribute('#chat-composer .prompt', 'placeholder'), 'Describe an image…');
  assert.equal(await page.inputValue('#chat-composer .picker'), 'flux-schnell');
  await page.selectOption('#home-composer .picker', 'qwen3:1.7b');
  assert.equal(await page.textContent('#home-composer .send'), 'Send');

  // pasting inserts plain text only, cut to 100 KB
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'x'.repeat(102500));
    dt.setData('text/html', '<b>bold</b>');
    document.querySelector('#home-composer .prompt').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await toastIs(page, 'Pasted text truncated to 100 KB');
  assert.equal((await page.inputValue('#home-composer .prompt')).length, 102400);
  await page.fill('#home-composer .prompt', '');

  const pick = async (files) => {
    const chooser = page.waitForEvent('filechooser');
    await page.click('#home-composer .attach');
    await (await chooser).setFiles(files);
  };
  await pick([{ name: 'big.txt', mimeType: 'text/plain', buffer: Buffer.alloc(524289, 97) }]);
  await toastIs(page, 'big.txt: too large (512 KB max)');
  await pick([{ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('alpha') }, { name: 'b.md', mimeType: 'text/markdown', buffer: Buffer.from('beta') }]);
  await until(page, () => document.querySelector('#v-home .attach-note').textContent === '2 file(s) attached to next message');
  await page.fill('#home-composer .prompt', 'summarise');
  await page.press('#home-composer .prompt', 'Enter');
  await page.waitForSelector('#thread .msg.ai .meta');
  const sessions = JSON.parse(await storage('vt_sessions'));
  assert.equal(Object.values(sessions)[0].m[0][1], '--- file: a.txt ---\nalpha\n\n--- file: b.md ---\nbeta\n\nsummarise');
  assert.equal(await page.textContent('#v-chat .attach-note'), '');

  // a menu that would pass the bottom opens above or is held 8 px from the top; it stays 10 px inside on the right
  await page.setViewportSize({ width: 900, height: 240 });
  await page.click('#palette-btn');
  const box = await page.evaluate(() => { const r = document.querySelector('.menu').getBoundingClientRect(); return { top: r.top, right: r.right }; });
  assert.equal(box.top, 8);
  assert.ok(box.right <= 900 - 10, `menu right edge ${box.right}`);
  await page.setViewportSize({ width: 1280, height: 800 });
  await until(page, () => !document.querySelector('.menu')); // a resize closes menus
  assert.deepEqual(errors, []);
});

test('share switches: a failed save restores them; right after a save the page keeps its own until the agent agrees or 10 s pass', async (t) => {
  const detect = [{ label: 'ollama', url: 'http://127.0.0.1:11434', models: ['m-a', 'm-b'] }];
  const policy = { version: 3, mode: 'all', models: [], default_scope: 'global', default_global_consent: 1 };
  const state = coreState({ provider: true, gateway: true });
  const snap = { libp2p_peer_id: 'x', network: { peers: [], known_models: [], known_providers: [] }, share: { share_mode: 'all', shared_models: [], announced_models: ['m-a', 'm-b'] } };
  const on = (page, id) => page.evaluate((m) => document.querySelector(`tr[data-id="${m}"] [data-toggle]`).classList.contains('on'), id);

  await t.test('failed save', async (t2) => {
    const replies = { ...baseReplies(), get_state: state, detect_engines_now: detect, read_share_policy: policy, status_snapshot: snap };
    const { page, errors } = await open(t2, { core: { replies, errors: { save_share_policy: 'disk full' } } });
    await goTo(page, 'share');
    await page.waitForSelector('tr[data-id="m-b"] [data-toggle].on');
    await page.click('tr[data-id="m-b"] [data-toggle]');
    await toastIs(page, 'Save failed: disk full');
    assert.equal(await on(page, 'm-b'), true);
    assert.deepEqual(errors, []);
  });

  await t.test('pending save', async (t2) => {
    const replies = { ...baseReplies(), get_state: state, detect_engines_now: detect, read_share_policy: policy, status_snapshot: snap };
    const { page, errors } = await open(t2, { clock: true, core: { replies } });
    t2.after(() => browser.ctx.clock.resume());
    await goTo(page, 'share');
    await page.waitForSelector('tr[data-id="m-b"] [data-toggle].on');
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.click('tr[data-id="m-b"] [data-toggle]');
    await waitCall(page, 'save_share_policy');
    await page.clock.runFor(5000); // two snapshots still report mode "all"
    assert.equal(await on(page, 'm-b'), false);
    await page.clock.runFor(13000); // well past 10 s (polls come every 2.5 s) the agent's report wins
    await until(page, () => document.querySelector('tr[data-id="m-b"] [data-toggle]').classList.contains('on'));
    assert.deepEqual(errors, []);
  });
});

test('approving sends the previewed requests even when the fields were edited afterwards', async (t) => {
  const swarm = { swarm_public_key: 'aa'.repeat(32), fingerprint: 'AAAA BBBB', label: 'Lab', role: 'owner', members: [], member_count: 0, revoked_count: 0 };
  const replies = {
    ...baseReplies(), list_swarms: [swarm],
    preview_enroll_request: { label: 'Sam', member_public_key: 'zz-not-hex', member_velthorne_peer_id: 'vt1sam' },
    swarm_approve_member: { consume: { magnet: 'velthorne:cred:a.serve' }, control: { magnet: 'velthorne:cred:b.control' } },
  };
  const { page, errors, calls } = await open(t, { core: { replies } });
  await goTo(page, 'swarms');
  await page.click('.swarm [data-add]');
  await page.click('.dialog [data-choice=both]');
  await page.fill('.dialog .req1', 'velthorne:enroll:first');
  await page.fill('.dialog .req2', 'velthorne:enroll:second');
  await page.click('.dialog .preview');
  await page.waitForSelector('.dialog [data-act=approve]');
  await until(page, () => document.querySelector('.dialog [data-fp]').textContent === 'invalid-key');
  await page.fill('.dialog .req1', 'velthorne:enroll:edited');
  await page.fill('.dialog .req2', '');
  await page.fill('.dialog .member-label', '  Sam  ');
  await page.click('.dialog [data-act=approve]');
  await waitCall(page, 'swarm_approve_member');
  assert.deepEqual((await calls()).find((c) => c[0] === 'swarm_approve_member')[1], {
    swarmPublicKey: swarm.swarm_public_key, request: 'velthorne:enroll:first', controlRequest: 'velthorne:enroll:second',
    memberLabel: 'Sam', ttlSecs: 7776000, grant: 'both',
  });
  assert.deepEqual(errors, []);
});
