// The Settings view of the built-in page in the installed chromium, section
// by section. QM_MODE=window: a pane with the desktop's grants at QM_URL,
// where each section writes through its routes; QM_MODE=serve: plain
// `quillmot serve` started here, where the sections the grants hold back
// show their values read-only with the reason. After each change the home's
// config.toml must differ from before only in the lines the change names.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {walk, fail, check, sleep, until, scriptTurns, launchBrowser} from './walk.mjs';

const {QM_MODE, QM_URL, QM_BIN, QM_HOME, QM_WS, QM_OTHER, QM_MODEL, QM_MODEL_BASE, QM_MCP_SERVER, QM_SHOTS} = process.env;
const windowed = QM_MODE === 'window';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-settings-'));
const configPath = path.join(QM_HOME, 'config.toml'), envPath = path.join(QM_HOME, '.env');
walk.label = QM_MODE;
const script = (...turns) => scriptTurns(QM_MODEL, turns);
const modelInputs = async () => (await (await fetch(QM_MODEL + '/script')).json()).inputs;

// ---- config.toml, line by line ----

const readConfig = () => fs.readFileSync(configPath, 'utf8').split('\n');
// The lines of after that are not in before, with every line of before kept
// in its order (the in-place save rewrites only what changed).
function addedLines(before, after) {
  const added = [];
  let i = 0;
  for (const line of after) {
    if (i < before.length && line === before[i]) i++;
    else added.push(line);
  }
  check(i === before.length, 'config.toml lost or reordered its lines:\n--- before\n' + before.join('\n') + '\n--- after\n' + after.join('\n'));
  return added.filter((l) => l.trim() !== '');
}
async function changesConfig(what, act, expected) {
  const before = readConfig();
  await act();
  await settled();
  const added = await until(what + ' in config.toml', async () => {
    const a = addedLines(before, readConfig());
    return a.length ? a : null;
  }, 20000);
  // A new entry comes laid out and commented as the writer lays out its own.
  const plain = (line) => line.replace(/\s+# [^"]*$/, '').replace(/^([\w.]+)\s+=\s+/, '$1 = ');
  for (const line of added.filter((l) => !l.startsWith('#'))) check(expected.some((re) => re.test(plain(line))), what + ' changed a line it should not: ' + JSON.stringify(line) + ' of ' + JSON.stringify(added));
  return added;
}

// ---- The server ----

let serve = null, origin = QM_URL, token = '';
if (!windowed) {
  const portFile = path.join(tmp, 'port'), tokenFile = path.join(tmp, 'token');
  const log = fs.openSync(path.join(tmp, 'serve.log'), 'a');
  serve = spawn(QM_BIN, ['serve', '--port-file', portFile, '--token-file', tokenFile], {cwd: QM_WS, stdio: ['ignore', log, log],
    env: {...process.env, QUILLMOT_HOME: QM_HOME, QUILLMOT_STATE_HOME: QM_HOME, HOME: QM_HOME}});
  fs.closeSync(log);
  serve.exited = new Promise((r) => serve.once('exit', r));
  await until('the port file', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').includes(':'));
  origin = 'http://' + fs.readFileSync(portFile, 'utf8').trim();
  token = fs.readFileSync(tokenFile, 'utf8').trim();
}

// ---- The browser ----

const browser = await launchBrowser(tmp);
const page = await browser.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push('[' + walk.step + '] ' + String(e)));
page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) pageErrors.push('[' + walk.step + '] ' + m.text()); });
let shot = 0;
const screenshot = (name) => page.screenshot({path: path.join(QM_SHOTS, String(++shot).padStart(2, '0') + '-' + name + '.png')});
const texts = (sel) => page.$$eval(sel, (ns) => ns.map((n) => n.textContent));
const sectionText = () => page.$eval('.set-sec', (n) => n.textContent);

const settled = () => until('the settings writes to end', () => page.$eval('#settings', (n) => !n.dataset.busy));
// Clicks the button of the given text inside the node that sel names.
async function click(sel, label) {
  await settled();
  const done = await page.$$eval(sel + ' button', (bs, label) => {
    const b = bs.find((x) => x.textContent === label && !x.disabled);
    if (b) b.click();
    return !!b;
  }, label);
  check(done, 'no button "' + label + '" in ' + sel);
}
async function clickWhenReady(sel, label) {
  await until('the button ' + label, () => page.$$eval(sel + ' button', (bs, label) => bs.some((x) => x.textContent === label && !x.disabled), label));
  await click(sel, label);
}
async function openSection(id) {
  await settled();
  if (await page.$eval('#settings', (n) => n.hidden)) await page.click('#open-settings');
  await page.$$eval('.set-nav button', (bs, id) => bs.find((b) => b.dataset.section === id).click(), id);
  await until('the section ' + id, () => page.$eval('.set-sec', (n, id) => n.dataset.section === id && n.dataset.ready === '1', id).catch(() => false));
  const bad = await texts('.set-sec .err');
  check(!bad.some((t) => t.startsWith('Could not read')), id + ' could not be read: ' + bad.join(' | '));
}
// Waits for the section's message after a write, and says it.
async function said(what, re) {
  return until(what, async () => {
    const m = await page.$eval('.set-msg', (n) => ({text: n.textContent, bad: n.classList.contains('err')})).catch(() => null);
    if (m && m.bad && m.text) fail(what + ' failed: ' + m.text);
    return m && re.test(m.text) ? m.text : null;
  });
}
async function fill(sel, value) {
  await page.$eval(sel, (n) => { n.value = ''; });
  await page.type(sel, value);
}
const readOnlyTexts = () => texts('.set-sec .set-ro');
async function expectReadOnly(id, reason, key) {
  const ro = await readOnlyTexts();
  check(ro.some((t) => t.includes(reason) && t.includes('Open Quillmot\'s window to change this') &&
    (!key || (t.includes('or edit ' + key) && t.endsWith(' in ' + configPath + '.')))), id + ' does not say why it is read-only: ' + JSON.stringify(ro));
}
async function expectWritable(id) {
  const ro = (await readOnlyTexts()).filter((t) => t.startsWith('Read-only'));
  check(!ro.length, id + ' is read-only with the window\'s grants: ' + JSON.stringify(ro));
}

walk.step = 'open';
await page.goto(origin + '/' + (token ? '?token=' + encodeURIComponent(token) : ''));
await until('the page', () => page.$eval('#state', (n) => n.textContent === 'ready').catch(() => false));
await page.click('#open-settings');
const sections = await page.evaluate(() => window.quillmotSettings.sections);
check(sections.join() === 'providers,mcp,plugins,hooks,boundary,config,appearance,storage,network,memory,account,shell',
  'the view has other sections: ' + sections.join());
// Every section reads its routes, on either pane, and reading one writes
// nothing: which writes the pane may make, the server's status says.
const writes = [];
const noteWrite = (r) => { if (r.method() !== 'GET' && r.method() !== 'HEAD') writes.push(r.method() + ' ' + r.url()); };
page.on('request', noteWrite);
for (const id of sections) {
  walk.step = 'read-' + id;
  await openSection(id);
  await screenshot(id);
}
page.off('request', noteWrite);
walk.step = 'read-writes-nothing';
check(!writes.length, 'reading the sections sent ' + writes.length + ' writes: ' + writes.join(', '));

// ---- Hooks: trusted before the first turn, which would ask otherwise ----

walk.step = 'hooks';
await openSection('hooks');
check((await sectionText()).includes('1 hook of this workspace wait'), 'the workspace hook is not shown as waiting for trust');
if (windowed) await expectWritable('hooks');
else await expectReadOnly('hooks', 'hook editing is not enabled on this server');
check(!!(await page.$('.set-sec select[name=event]')) === windowed, 'the add-a-hook form is offered ' + (windowed ? 'not ' : '') + 'on this pane');
await click('.set-trust', 'Trust these hooks…');
await until('the trust question', () => page.$$eval('#log .card.approval .head', (ns) => ns.some((n) => n.textContent.includes('hooks_trust'))));
await screenshot('hooks-trust-question');
await page.$$eval('#log .card.approval', (cs) => cs[cs.length - 1].querySelector('button.persist').click());
await until('the trust to be kept', async () => {
  await openSection('hooks');
  return (await sectionText()).includes('No hook of this workspace waits for trust.');
});
await screenshot('hooks-trusted');

// ---- An extension: its action run, the form it showed answered (no grant needed) ----

walk.step = 'extension';
await until('the extension\'s action', async () => {
  await openSection('shell');
  return page.$('.set-item[data-name="/tools:open"]');
});
check((await sectionText()).includes('Open the tools'), 'the action\'s label is not shown');
await click('.set-item[data-name="/tools:open"]', 'Run');
await said('the action', /^tools opened$/);
await page.click('#open-settings');
const form = '.ext-form[data-plugin="tools"][data-surface="deploy"]';
await until('the extension\'s form', () => page.$(form));
const formText = await page.$eval(form, (n) => n.textContent);
check(formText.includes('Deploy') && formText.includes('Where should it go?') && formText.includes('Target *'), 'the form is not drawn as declared: ' + formText);
check((await page.$eval(form + ' select[name=mode]', (n) => n.value)) === 'careful', 'the select does not start on its default');
check((await page.$$eval(form + ' .ext-pick input', (ns) => ns.map((n) => n.value).join())) === 'docs,tests', 'the choices are not the declared ones');
// The conversation drawn again (as after a turn or a reconnect) keeps the form that waits for its answer.
await page.evaluate(() => window.quillmotPage.loadHistory(true));
await until('the form drawn again', () => page.$(form), 5000);
check((await page.$$(form)).length === 1, 'the waiting form is drawn more than once');
// A required field left empty is said, and nothing is sent.
await page.$$eval(form + ' button', (bs) => bs.find((b) => b.textContent === 'Submit').click());
await until('the missing field said', () => page.$eval(form, (n) => n.textContent.includes('to fill in: target')));
await page.type(form + ' input[name=target]', 'staging');
await page.$eval(form + ' input[name=notify]', (n) => n.click());
await page.$eval(form + ' .ext-pick input[value=tests]', (n) => n.click());
await page.$$eval(form + ' button', (bs) => bs.find((b) => b.textContent === 'Submit').click());
await until('the form sent', () => page.$eval(form, (n) => n.classList.contains('done') && n.textContent.includes('sent')));
await screenshot('extension-form');

// ---- Appearance: a theme chosen (no grant needed) ----

walk.step = 'theme';
await openSection('appearance');
const themeId = windowed ? 'official-crimson-horizon' : 'official-cloudsea-gilt';
await changesConfig('the theme', () => click('.set-theme[data-name="' + themeId + '"]', 'Use'),
  [/^\[desktop\]$/, new RegExp('^theme_pack = "' + themeId + '"$')]);
await until('the page to wear the theme', () => page.evaluate((id) => document.documentElement.dataset.theme === id, themeId));
await openSection('appearance');
check((await texts('.set-theme.on .set-item-title')).some((t) => t.includes('(in use)')), 'the chosen theme is not marked in use');
await screenshot('theme');

// ---- Storage: a plan shown ----

walk.step = 'storage';
await openSection('storage');
// Sizes read as sizes and fields as words, not the routes' raw records.
const storageText = await page.$eval('.set-sec', (n) => n.innerText);
check(!/\b\d{7,}\b/.test(storageText) && !/volumeFree|effectiveWriteRoots/.test(storageText), 'storage shows raw records: ' + storageText.slice(0, 600));
check(/[0-9.]+ (GB|MB)/.test(storageText), 'storage shows no size in GB or MB: ' + storageText.slice(0, 600));
const target = path.join(tmp, 'cache-elsewhere');
await fill('.set-item[data-name="cache"] input[name=dir]', target);
await click('.set-item[data-name="cache"]', 'Plan');
await until('the plan', () => page.$eval('.set-item[data-name="cache"] .set-plan', (n) => n.textContent.includes('cache-elsewhere')));
const planText = await page.$eval('.set-item[data-name="cache"] .set-plan', (n) => n.textContent);
check(/need/i.test(planText) && !/\b\d{7,}\b/.test(planText), 'the plan shows no space needed, as a size: ' + planText);
const moveOffered = await page.$$eval('.set-item[data-name="cache"] button', (bs) => bs.some((b) => b.textContent === 'Move'));
if (windowed) {
  await expectWritable('storage');
  check(moveOffered, 'the window offers no move');
} else {
  await expectReadOnly('storage', 'moving data is not enabled on this server', '[storage]');
  check(!moveOffered, 'plain serve offers a move it refuses');
}
check(!fs.existsSync(target), 'a plan moved something');
await screenshot('storage-plan');

// ---- The sections plain serve shows read-only ----

if (!windowed) {
  walk.step = 'read-only';
  await openSection('providers');
  await expectReadOnly('providers', 'provider editing is not enabled on this server', '[[providers]]');
  await expectReadOnly('providers', 'role editing is not enabled on this server', '[agent] planner_model');
  check(!(await page.$('.set-add')), 'plain serve offers to add a provider');
  check((await sectionText()).includes('scripted-model'), 'the providers\' values are not shown');
  await openSection('boundary');
  await expectReadOnly('boundary', 'permission editing is not enabled on this server', '[permissions]');
  await expectReadOnly('boundary', 'sandbox editing is not enabled on this server', '[sandbox]');
  check(!(await page.$('.set-edit')), 'plain serve offers to edit the boundary');
  await openSection('config');
  await expectReadOnly('config', 'config editing is not enabled on this server');
  // Refused its repair, the section still shows the file and how it reads.
  const configState = await page.$eval('.set-sec', (n) => n.innerText);
  check(configState.includes('reads without a problem') || configState.includes('State'), 'plain serve shows only the refusal of the configuration file: ' + configState);
  await openSection('shell');
  await expectReadOnly('shell', 'shell editing is not enabled on this server', '[tools.shell] prefer');
  await openSection('mcp');
  await expectReadOnly('mcp', 'MCP server installing is not enabled on this server', '[[plugins]]');
  check(!(await page.$('.set-add')), 'plain serve offers to install an MCP server');
  await openSection('plugins');
  await expectReadOnly('plugins', 'plugin installing is not enabled on this server');
  const toolsActs = await page.$$eval('.set-item[data-name="tools"] button', (bs) => bs.map((b) => b.textContent));
  check(toolsActs.join() === 'Export', 'plain serve offers to change a package: ' + toolsActs.join());
  // Another project's servers and skills are shown, and read-only here too.
  await openSection('mcp');
  await page.select('.set-sec select[name=project]', QM_OTHER);
  await until('the other project', () => page.$eval('.set-sec', (n) => n.dataset.ready === '1' && n.textContent.includes('Another project')).catch(() => false));
  check(!!(await page.$('.set-item[data-name="docs"]')), 'the other project\'s server is not listed');
  check(!(await page.$$eval('.set-item[data-name="docs"] button', (bs) => bs.length)), 'plain serve offers to switch a server');
  await openSection('account');
  await expectReadOnly('account', 'account sign-in is not enabled for this server');
  await screenshot('read-only');
}

if (windowed) {
  // ---- Providers: added, probed, used by the next turn ----

  walk.step = 'provider';
  await openSection('providers');
  await expectWritable('providers');
  await fill('.set-add input[name=name]', 'added');
  await fill('.set-add input[name=baseUrl]', QM_MODEL_BASE);
  await fill('.set-add input[name=apiKey]', 'sk-added-key');
  // The form asks for the context window: the model list of an endpoint does not say it.
  await fill('.set-add input[name=contextWindow]', '200000');
  await click('.set-add', 'Probe');
  await until('the probed models', () => page.$$eval('.set-add input[name=model]', (ns) => ns.map((n) => n.value).join(',') === 'added-model,other-model'));
  await page.$$eval('.set-add input[name=model]', (ns) => { for (const n of ns) n.checked = n.value === 'added-model'; });
  const added = await changesConfig('the new provider', () => click('.set-add', 'Add'),
    [/^\[\[providers\]\]$/, /^name = "added"$/, /^kind = "openai"$/, /^base_url = /, /^models = \["added-model"\]$/,
      /^default = "added-model"$/, /^api_key_env = "ADDED_API_KEY"$/, /^vision_models = \[\]$/, /^context_window = 200000$/]);
  check(added.some((l) => /^context_window\s+= 200000/.test(l)), 'the context window was not written: ' + JSON.stringify(added));
  check(added.some((l) => /^api_key_env\s+= "ADDED_API_KEY"$/.test(l)), 'the key variable was not written: ' + JSON.stringify(added));
  check(!fs.readFileSync(configPath, 'utf8').includes('sk-added-key'), 'the key went into config.toml');
  await said('the provider added', /^added added: added-model$/);
  check(fs.readFileSync(envPath, 'utf8').split('\n').filter((l) => l.includes('sk-added-key')).join('|') === 'ADDED_API_KEY=sk-added-key',
    'the key is not one line of .env: ' + JSON.stringify(fs.readFileSync(envPath, 'utf8')));
  const card = await page.$eval('.set-item[data-name="added"]', (n) => [...n.querySelectorAll(':scope > .set-fields > dt')].map((d) => d.textContent));
  check(card.includes('Base URL') && card.includes('Key set') && !card.includes('baseUrl'), 'the provider card does not read in words: ' + JSON.stringify(card));
  await click('.set-item[data-name="added"]', 'Check');
  const checked = await said('the check', /^check: /);
  check(checked.includes('"ok":true'), 'the saved provider does not answer: ' + checked);
  // A key sent with a line break or an "=" stays one value of one line.
  const hostile = await page.evaluate(async () => {
    const r = await fetch('providers/edit', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({name: 'added', apiKey: 'sk-x\nINJECTED=1', models: ['added-model'], default: 'added-model'})});
    return r.status;
  });
  const env = fs.readFileSync(envPath, 'utf8');
  check(!/^INJECTED=/m.test(env), 'a key wrote a line of its own into .env (status ' + hostile + '): ' + JSON.stringify(env));
  // An edit in place: the context window, one line of the entry.
  await click('.set-item[data-name="added"]', 'Edit');
  await fill('.set-edit input[name=contextWindow]', '64000');
  const beforeEdit = readConfig();
  await click('.set-edit', 'Save added');
  await settled();
  await until('the context window edited', () => readConfig().some((l) => /^context_window\s+= 64000\b/.test(l)), 20000);
  const afterEdit = readConfig();
  const editedLines = afterEdit.filter((l, i) => l !== beforeEdit[i]);
  check(afterEdit.length === beforeEdit.length && editedLines.length === 1, 'the edit changed more than its line: ' + JSON.stringify(editedLines));
  await said('the edit', /^saved added$/);
  // A new key through the provider's own form replaces the one line.
  await click('.set-item[data-name="added"]', 'Key');
  await fill('.set-key input[name=apiKey]', 'sk-second-key');
  await click('.set-key', 'Save key');
  await said('the key saved', /^key saved for added$/);
  const keyLines = fs.readFileSync(envPath, 'utf8').split('\n').filter((l) => l.startsWith('ADDED_API_KEY='));
  check(keyLines.join('|') === 'ADDED_API_KEY=sk-second-key', 'the new key is not the one line of .env: ' + JSON.stringify(keyLines));
  await screenshot('provider-added');

  walk.step = 'provider-turn';
  await page.click('#open-settings');
  await until('the new model in the picker', () => page.$$eval('#model option', (os) => os.some((o) => o.value === 'added/added-model')));
  await page.select('#model', 'added/added-model');
  await until('the pane on the new model', () => page.evaluate(async () => (await (await fetch('status')).json()).modelRef === 'added/added-model'));
  await script({text: ['Answered by ', 'the added provider.']});
  const before = (await modelInputs()).length;
  await page.focus('#input');
  await page.type('#input', 'Who answers?');
  await page.keyboard.press('Enter');
  await until('the answer', () => page.$eval('#log', (n) => n.textContent.includes('Answered by the added provider.')));
  const asked = (await modelInputs()).slice(before);
  check(asked.some((b) => JSON.parse(b).model === 'added-model'), 'the turn did not go to the added provider: ' + asked.map((b) => JSON.parse(b).model).join(','));
  await until('the turn to end', () => page.$eval('#state', (n) => n.textContent === 'ready'));
  await screenshot('provider-turn');
  await openSection('providers');
  await changesConfig('the vision role', async () => {
    await page.select('.set-roles select[name=vision]', 'scripted/scripted-model');
    await said('the role saved', /^vision model saved$/);
  }, [/^\[agent\]$/, /^vision_model = "scripted\/scripted-model"$/]);

  // ---- MCP: a server added, its tool called ----

  walk.step = 'mcp';
  await openSection('mcp');
  await expectWritable('mcp');
  await fill('.set-add textarea[name=input]', JSON.stringify({mcpServers: {everything: {command: 'node', args: [QM_MCP_SERVER, 'tools']}}}));
  await click('.set-add', 'Read');
  await changesConfig('the MCP server', async () => {
    await clickWhenReady('.set-drafts', 'Install everything');
    const installed = await said('the install', /^everything: /);
    check(installed.startsWith('everything: ready'), 'the server is not ready: ' + installed);
  }, [/^\[\[plugins\]\]$/, /^name = "everything"$/, /^command = "node"$/, /^args = \["[^"]*mcp_server\.mjs", "tools"\]$/]);
  await openSection('mcp');
  check((await sectionText()).includes('echo'), 'the server\'s tools are not listed');
  await screenshot('mcp-added');
  await page.click('#open-settings');
  await script({tools: [{id: 'e1', name: 'mcp__everything__echo', args: '{"message":"from the settings"}'}]}, {text: ['Echoed.']});
  const beforeEcho = (await modelInputs()).length;
  await page.focus('#input');
  await page.type('#input', 'Call the echo tool');
  await page.keyboard.press('Enter');
  await until('the echo answer', () => page.$eval('#log', (n) => n.textContent.includes('Echoed.')));
  const echoed = (await modelInputs()).slice(beforeEcho);
  check(echoed.some((b) => b.includes('Echo: from the settings')), 'the tool result did not reach the model: ' + echoed.join('\n').slice(0, 2000));
  await until('the turn to end', () => page.$eval('#state', (n) => n.textContent === 'ready'));
  await screenshot('mcp-called');
  await openSection('mcp');
  await click('.set-item[data-name="explore"]', 'Turn off');
  await settled();
  check((await page.$eval('.set-item[data-name="explore"] dd[data-key=enabled]', (n) => n.textContent)) === 'no', 'the skill is still on');
  await click('.set-item[data-name="explore"]', 'Turn on');
  await settled();

  // ---- Another project the user knows: its own server and skill switched ----

  walk.step = 'other-project';
  await openSection('mcp');
  await page.select('.set-sec select[name=project]', QM_OTHER);
  await until('the other project', () => page.$eval('.set-sec', (n) => n.dataset.ready === '1' && n.textContent.includes('Another project')).catch(() => false));
  const docsState = () => page.$eval('.set-item[data-name="docs"] dd[data-key=state]', (n) => n.textContent);
  check((await docsState()) === 'idle', 'the other project\'s server is not shown as idle: ' + await docsState());
  // The user's own server applies there too, but is never shown live for another project.
  check((await page.$eval('.set-item[data-name="everything"] dd[data-key=state]', (n) => n.textContent)) === 'idle', 'the user\'s server is shown live for the other project');
  const activation = path.join(QM_HOME, 'capability-activation.json');
  const configBefore = fs.readFileSync(configPath, 'utf8');
  await click('.set-item[data-name="docs"]', 'Disable');
  await settled();
  await until('the other project drawn again', () => page.$eval('.set-sec', (n) => n.dataset.ready === '1').catch(() => false));
  check((await docsState()) === 'disabled', 'the server is not switched off: ' + await docsState());
  await click('.set-item[data-name="release-notes"]', 'Turn off');
  await settled();
  check((await page.$eval('.set-item[data-name="release-notes"] dd[data-key=enabled]', (n) => n.textContent)) === 'no', 'the skill is still on');
  const kept = fs.readFileSync(activation, 'utf8');
  check(kept.includes('docs') && kept.includes('release-notes'), 'the switches are not kept: ' + kept);
  check(fs.readFileSync(configPath, 'utf8') === configBefore, 'a switch of another project changed config.toml');
  // Back on this window's project, its own server is as it was.
  await page.$eval('.set-sec select[name=project]', (n) => { n.selectedIndex = 0; n.dispatchEvent(new Event('change')); });
  await until('this project again', () => page.$('.set-item[data-name="everything"]'));
  await screenshot('other-project');

  // ---- Permissions: one rule added, one key of config.toml ----

  walk.step = 'permissions';
  await openSection('boundary');
  await expectWritable('boundary');
  await page.$eval('.set-edit[data-route=permissions] textarea[name=deny]', (n) => { n.value = 'write_file'; });
  await changesConfig('the permission rule', () => click('.set-edit[data-route=permissions]', 'Save permissions'),
    [/^\[permissions\]$/, /^deny = \["write_file"\]$/]);
  await said('the permissions saved', /^permissions saved$/);
  await openSection('boundary');
  await page.$eval('.set-edit[data-route=sandbox] input[name=bash]', (n) => { n.value = 'off'; });
  await changesConfig('the sandbox', () => click('.set-edit[data-route=sandbox]', 'Save sandbox'), [/^\[sandbox\]$/, /^bash = "off"$/]);
  await said('the sandbox saved', /^sandbox saved$/);
  await screenshot('permissions');

  // ---- Hooks: one added to the user's own set ----

  walk.step = 'hook-add';
  await openSection('hooks');
  await page.select('.set-add select[name=scope]', 'global');
  await page.select('.set-add select[name=event]', 'Stop');
  await fill('.set-add input[name=command]', 'true');
  const hooksFile = path.join(QM_HOME, 'settings.json');
  await click('.set-add', 'Add hook');
  await settled();
  const saved = JSON.parse(fs.readFileSync(hooksFile, 'utf8'));
  check(JSON.stringify(saved.hooks.Stop) === JSON.stringify([{command: 'true'}]), 'the hook is not in ' + hooksFile + ': ' + JSON.stringify(saved));
  check((await sectionText()).includes('Stop'), 'the new hook is not listed');

  // ---- Plugins: planned, installed, turned off, uninstalled ----

  walk.step = 'plugins';
  const pkg = path.join(tmp, 'demo-plugin');
  fs.mkdirSync(pkg, {recursive: true});
  fs.writeFileSync(path.join(pkg, 'quillmot-plugin.json'), JSON.stringify({apiVersion: 'quillmot.dev/plugin/v2', name: 'demo',
    version: '1.0.0', description: 'a plugin from the settings walk'}));
  await openSection('plugins');
  await expectWritable('plugins');
  await fill('.set-add input[name=source]', pkg);
  await click('.set-add', 'Plan');
  await until('the plan', () => page.$eval('.set-add .set-plan', (n) => n.textContent.includes('demo')));
  await clickWhenReady('.set-add', 'Install');
  await settled();
  await until('the installed plugin', async () => {
    await openSection('plugins');
    return page.$('.set-item[data-name="demo"]');
  });
  await click('.set-item[data-name="demo"]', 'Disable');
  await settled();
  check((await page.$eval('.set-item[data-name="demo"] dd[data-key=enabled]', (n) => n.textContent)) === 'no', 'the plugin is still on: ' + (await page.$eval('.set-msg', (n) => n.textContent)));
  await click('.set-item[data-name="demo"]', 'Uninstall');
  await settled();
  check(!(await page.$('.set-item[data-name="demo"]')), 'the plugin is still listed');

  // ---- Shell, a surface placed, the welcome seen ----

  walk.step = 'shell';
  await openSection('shell');
  await expectWritable('shell');
  await page.select('.set-edit select[name=prefer]', 'bash');
  await changesConfig('the shell', () => click('.set-edit', 'Save shell'), [/^\[tools\.shell\]$/, /^prefer = "bash"$/]);
  await openSection('shell');
  await fill('input[name=surface]', 'ext.panel');
  await fill('input[name=slot]', 'right');
  await changesConfig('the surface', () => click('.set-sec', 'Place'), [/^surface_slots = \{ "ext\.panel" = "right" \}$/]);
  await openSection('shell');
  await changesConfig('the welcome', () => click('.set-sec', 'Mark as seen'), [/^welcomed = true$/]);
  await screenshot('shell');

  walk.step = 'config';
  await openSection('config');
  check((await sectionText()).includes('config.toml reads without a problem.'), 'the configuration file is not said to read');
  // ---- Appearance: a wallpaper uploaded, shown and removed ----

  walk.step = 'wallpaper';
  await openSection('appearance');
  const png = path.join(tmp, 'dot.png');
  fs.writeFileSync(png, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64'));
  await changesConfig('the wallpaper', async () => {
    await (await page.$('input[name=wallpaper]')).uploadFile(png);
    await until('the wallpaper saved', () => page.$eval('.set-msg', (n) => n.textContent === 'wallpaper saved').catch(() => false));
  }, [/^\[desktop\.appearance\.wallpaper\]$/, /^\[desktop\.appearance\]$/, /^file = "[0-9a-f]{16}\.png"$/, /^opacity = 0\.5$/,
    /^dim = 0\.55$/, /^focus_x = 0\.5$/, /^focus_y = 0\.5$/]);
  await until('the wallpaper shown', () => page.$eval('img.set-wallpaper', (n) => n.src.startsWith('data:image/png')).catch(() => false));
  await screenshot('wallpaper');
  await click('.set-sec', 'Remove wallpaper');
  await settled();
  check(!(await page.$('img.set-wallpaper')), 'the wallpaper is still shown');

  // ---- Memory: one edited, its revisions listed, then forgotten ----

  walk.step = 'memory';
  await openSection('memory');
  check((await sectionText()).includes('Deploy steps'), 'the memory is not listed');
  await click('.set-item[data-name="deploy-steps"]', 'Edit');
  await fill('.set-item[data-name="deploy-steps"] input[name=title]', 'Deploy steps, edited');
  await click('.set-item[data-name="deploy-steps"] .set-form', 'Save memory');
  await settled();
  check((await sectionText()).includes('Deploy steps, edited'), 'the edit is not shown');
  await click('.set-item[data-name="deploy-steps"]', 'Revisions');
  await until('the revisions', () => page.$$eval('.set-item[data-name="deploy-steps"] .set-form .set-item', (ns) => ns.length > 0));
  await click('.set-item[data-name="deploy-steps"]', 'Forget');
  await settled();
  check(!(await sectionText()).includes('Deploy steps'), 'the memory is still listed');

  // ---- Network: the proxy turned off, then diagnosed ----

  walk.step = 'network';
  await openSection('network');
  await page.select('.set-edit select[name=mode]', 'off');
  await changesConfig('the proxy mode', () => click('.set-edit', 'Save network'), [/^\[network\]$/, /^proxy_mode = "off"$/]);
  await openSection('network');
  await click('.set-sec', 'Diagnose');
  await until('the probes', () => page.$eval('.set-sec .set-plan', (n) => /probes/i.test(n.textContent)));

  // ---- Account: signed in through the device flow, then out ----

  walk.step = 'account';
  await openSection('account');
  check((await page.$eval('dd[data-key=signedIn]', (n) => n.textContent)) === 'no', 'signed in before signing in');
  await click('.set-sec', 'Sign in');
  await until('the user code', () => page.$eval('.set-sec', (n) => n.textContent.includes('WALK-1')));
  await settled();
  await until('the signed-in state', () => page.$eval('dd[data-key=signedIn]', (n) => n.textContent === 'yes').catch(() => false));
  check((await sectionText()).includes('Ada'), 'the signed-in user is not shown');
  check(fs.readFileSync(envPath, 'utf8').includes('QUILLMOT_ACCOUNT_TOKEN=acct-tok'), 'the account token is not stored');
  await screenshot('account');
  await click('.set-sec', 'Sign out');
  await settled();
  check((await page.$eval('dd[data-key=signedIn]', (n) => n.textContent)) === 'no', 'still signed in');

  // ---- The configuration file: a broken escape repaired ----

  walk.step = 'repair';
  const healthy = fs.readFileSync(configPath, 'utf8');
  fs.writeFileSync(configPath, healthy.replace('[agent]\n', '[agent]\nsystem_prompt_file = "C:\\Users\\me\\p.md"\n'));
  await openSection('config');
  check((await sectionText()).includes('system_prompt_file'), 'the problem is not shown: ' + await sectionText());
  await click('.set-sec', 'Repair');
  await said('the repair', /^repaired; the broken file is kept as /);
  // The message shows before the section is drawn again from the repaired file.
  await settled();
  check((await sectionText()).includes('config.toml reads without a problem.'), 'the file still has a problem');
  const repaired = addedLines(healthy.split('\n'), readConfig());
  check(repaired.length === 1 && repaired[0] === 'system_prompt_file = "C:\\\\Users\\\\me\\\\p.md"', 'the repair changed other lines: ' + JSON.stringify(repaired));
}

if (windowed) {
  // ---- Storage: the sessions' folder moved into one of this walk's own ----

  walk.step = 'storage-move';
  const api = (route) => page.evaluate(async (route) => (await fetch(route)).json(), route);
  const inside = (dir, p) => !!p && !path.relative(dir, p).startsWith('..') && !path.isAbsolute(path.relative(dir, p));
  const oldSession = (await api('status')).sessionPath;
  check(inside(QM_HOME, oldSession) && fs.existsSync(oldSession), 'the session is not where the walk expects it: ' + oldSession);
  await openSection('storage');
  const moved = path.join(tmp, 'state-elsewhere');
  await fill('.set-item[data-name="state"] input[name=dir]', moved);
  await click('.set-item[data-name="state"]', 'Plan');
  await changesConfig('the moved state', async () => {
    await clickWhenReady('.set-item[data-name="state"]', 'Move');
    await said('the move', /^moving state to /);
    const done = await until('the move to end', async () => { const s = await api('storage'); return s.move && s.move.done ? s : null; }, 120000);
    check(!done.move.err && done.move.phase === 'done', 'the move failed: ' + JSON.stringify(done.move));
    const keptFile = /because (\S+) was written/.exec(done.move.detail || '');
    check(!/by hand|kept/.test(done.move.detail || ''), 'the move left something behind: ' + done.move.detail +
      (keptFile && fs.existsSync(keptFile[1]) ? '\n' + fs.readFileSync(keptFile[1], 'utf8').split('\n').slice(-4).join('\n') : ''));
    check(!done.leftBehind && !done.pending, 'the storage view asks for clean-up: ' + JSON.stringify(done));
  }, [/^\[storage\]$/, new RegExp('^state = "' + moved.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '"$')]);
  check(!fs.existsSync(oldSession), 'the session is still in the old folder');
  check(fs.existsSync(path.join(moved, path.relative(QM_HOME, oldSession))), 'the session is not in the new folder');
  // The session reads back from its new place, and the next turn is kept there.
  await page.reload();
  await until('the page again', () => page.$eval('#state', (n) => n.textContent === 'ready').catch(() => false));
  await until('the transcript', () => page.$eval('#log', (n) => n.textContent.includes('Answered by the added provider.') && n.textContent.includes('Echoed.')));
  await script({text: ['After the move.']});
  await page.focus('#input');
  await page.type('#input', 'Still there?');
  await page.keyboard.press('Enter');
  await until('the answer after the move', () => page.$eval('#log', (n) => n.textContent.includes('After the move.')));
  await until('the turn to end', () => page.$eval('#state', (n) => n.textContent === 'ready'));
  const status = await api('status');
  check(inside(moved, status.sessionPath), 'the session is not in the new folder: ' + status.sessionPath);
  await until('the turn kept in the new folder', () => fs.readFileSync(status.sessionPath, 'utf8').includes('After the move.'));
  check(!fs.existsSync(oldSession), 'the session was written into the old folder again');
  await screenshot('storage-moved');
}

check(!pageErrors.length, 'the page reported errors: ' + pageErrors.join('\n'));
walk.step = 'done';
await browser.close();
if (serve) {
  serve.kill('SIGTERM');
  await serve.exited;
}
console.log('settings walk (' + QM_MODE + '): ' + sections.length + ' sections');
