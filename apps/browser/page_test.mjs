// The built-in page in the installed chromium, step by step, against the real
// `quillmot serve`. The browser reaches the server through a small loopback
// relay here, so that a step can cut the page's event stream; the model is
// the scripted provider of the C++ side (QM_MODEL), told each answer just
// before the step that needs it. Every step checks the DOM and leaves a
// screenshot in QM_SHOTS. Exits non-zero on the first failed check.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {walk, fail, check, sleep, until, clickRendered, scriptTurns, scriptState as modelScriptState, launchBrowser} from './walk.mjs';

const {QM_BIN, QM_HOME, QM_WS, QM_MODEL, QM_SHOTS} = process.env;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-page-'));
const portFile = path.join(tmp, 'port'), tokenFile = path.join(tmp, 'token');
const serveLog = path.join(tmp, 'serve.log');
const ticksGo = path.join(tmp, 'ticks-go');
const figures = [];

// ---- The model script ----

const script = (...turns) => scriptTurns(QM_MODEL, turns);
const scriptState = () => modelScriptState(QM_MODEL);

// ---- quillmot serve ----

let serve = null, backend = '';
async function startServe(addr) {
  fs.rmSync(portFile, {force: true});
  const args = ['serve', '--port-file', portFile, '--token-file', tokenFile];
  if (addr) args.push('--addr', addr);
  const log = fs.openSync(serveLog, 'a');
  serve = spawn(QM_BIN, args, {cwd: QM_WS, stdio: ['ignore', log, log],
    env: {...process.env, QUILLMOT_HOME: QM_HOME, QUILLMOT_STATE_HOME: QM_HOME, HOME: QM_HOME}});
  fs.closeSync(log);
  const exited = new Promise((r) => serve.once('exit', r));
  serve.exited = exited;
  await until('the port file', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').includes(':'), 60000);
  backend = fs.readFileSync(portFile, 'utf8').trim();
}
async function stopServe() {
  serve.kill('SIGTERM');
  await serve.exited;
}
const token = () => fs.readFileSync(tokenFile, 'utf8').trim();
async function api(method, route, body) {
  const r = await fetch('http://' + backend + route, {method, headers: {Cookie: 'quillmot_token=' + token(),
    ...(body ? {'Content-Type': 'application/json'} : {})}, body: body ? JSON.stringify(body) : undefined});
  const text = await r.text();
  try { return JSON.parse(text); } catch (e) { return text; }
}

// ---- The relay the browser talks through ----

const pairs = new Set();
let paused = null;  // connections held back while the page is to stay away
let refusing = null;  // requests the relay answers with a failure instead of passing on
const relay = net.createServer((client) => {
  if (paused) { client.pause(); paused.push(client); return; }
  forward(client);
});
function forward(client) {
  const [host, port] = backend.split(':');
  const up = net.connect(Number(port), host);
  const pair = {client, up, events: false};
  pairs.add(pair);
  const end = () => { client.destroy(); up.destroy(); pairs.delete(pair); };
  client.on('data', (d) => {
    const head = d.toString('latin1', 0, 200);
    if (refusing && refusing.test(head)) {
      client.end('HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nConnection: close\r\n\r\nrefused\n');
      up.destroy();
      return;
    }
    if (/^GET \S*\/events[?\s]/.test(head)) pair.events = true;
    up.write(d);
  });
  up.on('data', (d) => client.write(d));
  client.on('error', end).on('close', end);
  up.on('error', end).on('close', end);
  client.resume();
}
await new Promise((r) => relay.listen(0, '127.0.0.1', r));
const origin = 'http://127.0.0.1:' + relay.address().port;
function holdConnections() { paused = []; }
function letConnectionsThrough() {
  const waiting = paused || [];
  paused = null;
  for (const c of waiting) if (!c.destroyed) forward(c);
}
function cutEventStreams() {
  let n = 0;
  for (const p of [...pairs]) if (p.events) { p.client.destroy(); p.up.destroy(); pairs.delete(p); n++; }
  return n;
}

// A server that no page of ours should ever reach.
let offServerHits = 0;
const decoy = http.createServer((req, res) => { offServerHits++; res.end('no'); });
await new Promise((r) => decoy.listen(0, '127.0.0.1', r));
const decoyURL = 'http://127.0.0.1:' + decoy.address().port;

// ---- The browser ----

const browser = await launchBrowser(tmp);
const page = await browser.newPage();
const requests = [];
page.on('request', (r) => requests.push(r.url()));
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
// The policy refusing something is only right for the hostile step: anywhere
// else it means the page broke its own policy.
page.on('console', (m) => {
  if (/Content Security Policy/i.test(m.text()) && walk.step !== 'hostile-output') pageErrors.push('[' + walk.step + '] ' + m.text());
});
let shot = 0;
async function screenshot(name) {
  await page.screenshot({path: path.join(QM_SHOTS, String(++shot).padStart(2, '0') + '-' + name + '.png')});
}

const $$text = (sel) => page.$$eval(sel, (ns) => ns.map((n) => n.textContent));
const count = (sel) => page.$$eval(sel, (ns) => ns.length);
const stateText = () => page.$eval('#state', (n) => n.textContent);
async function submit(text) {
  await page.focus('#input');
  await page.$eval('#input', (n) => { n.value = ''; });
  await page.type('#input', text);
  await page.keyboard.press('Enter');
}
// Every tool row names its tool and its call, once.
async function checkToolRows() {
  const rows = await page.$$eval('#log .tool', (ns) => ns.map((n) => ({id: n.dataset.id || '', name: n.querySelector('.name').textContent})));
  for (const r of rows) check(r.name && r.name !== '__quillmot_local_only__', 'a tool row without a proper name: ' + JSON.stringify(r));
  const ids = rows.map((r) => r.id).filter(Boolean);
  check(new Set(ids).size === ids.length, 'a tool call shows twice: ' + JSON.stringify(rows));
  return rows;
}
// Shown as the user sees it, not only as the markup says.
const shown = (sel) => page.$eval(sel, (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden');
async function idle() {
  await until('the turn to end', async () => (await stateText()) === 'ready' && !(await count('#log .assistant.streaming')));
  check(!(await shown('#busy')), 'the page still offers to queue after the turn');
  const canceled = await page.$eval('#log', (n) => { const t = n.textContent, i = t.indexOf('context canceled'); return i < 0 ? '' : t.slice(Math.max(0, i - 200), i + 40); });
  check(!canceled, 'a stop shows as an error: ' + canceled);
  // Every model request of the step was one the script planned.
  check(!(await page.$eval('#log', (n) => n.textContent.includes('the script has no answer here'))), 'the turn asked the model more than scripted');
}

// ---- What other servers and model answers may not take ----
// QM_FLOW=guard runs these steps in place of the whole walk.

async function cookieValues() {
  const cdp = await page.target().createCDPSession();
  const {cookies} = await cdp.send('Network.getAllCookies');
  await cdp.detach();
  return cookies.map((c) => c.name + '=' + c.value);
}
// Another server on this machine, a dev server say: it keeps every request's headers.
const seenElsewhere = [];
const elsewhere = http.createServer((req, res) => {
  seenElsewhere.push({url: req.url, headers: req.headers});
  res.setHeader('Content-Type', 'text/html');
  res.end(req.url === '/' ? '<!doctype html><p>dev server</p><script>fetch("/probe", {credentials: "include"})</script>' : 'ok');
});
await new Promise((r) => elsewhere.listen(0, '127.0.0.1', r));
const elsewhereURL = 'http://127.0.0.1:' + elsewhere.address().port;
async function visitElsewhere(tab, tokens) {
  const before = seenElsewhere.length;
  await tab.goto(elsewhereURL + '/');
  await until('the dev server probe', async () => seenElsewhere.slice(before).some((q) => q.url === '/probe'));
  for (const q of seenElsewhere) {
    const said = JSON.stringify(q.headers);
    for (const t of tokens) check(!said.includes(t), 'another server on 127.0.0.1 was sent the token: ' + said);
  }
}
// The page's own controls, each once, and the dialog not drawn over the page.
async function ownControls() {
  for (const id of ['overlay', 'dialog', 'send', 'stop', 'state', 'input', 'composer', 'log']) {
    check(await count('#' + id) === 1, 'the page holds ' + await count('#' + id) + ' elements with id ' + id);
  }
  check(await count('#log [id], #log [name]') === 0, 'an answer kept ids or names: ' + await page.$eval('#log', (n) => n.innerHTML.slice(-600)));
  check(!(await shown('#overlay')), 'a dialog covers the page');
  // What the desktop window adds shows only inside it.
  check(await count('.window-buttons, .open-folder, html[data-window]') === 0, 'a browser shows the window\'s own controls');
  check(await page.$eval('#send', (b) => {
    const r = b.getBoundingClientRect();
    return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === b;
  }), 'something lies over the Send button');
}
async function sendWorks(words) {
  await script({text: [words]});
  await submit('say ' + words);
  await until('the answer', async () => (await $$text('#log .assistant')).some((t) => t.includes(words)));
  await idle();
}
async function stopWorks() {
  const stops = await count('#log .turn-end.stopped');
  // An earlier stopped answer says the same: only one more is this turn's.
  const stalls = async () => (await $$text('#log .assistant')).filter((t) => t.includes('then a stall')).length;
  const before = await stalls();
  await script({text: ['Half an answer', ' then a stall'], end: 'stall'});
  await submit('start and be stopped');
  await until('the partial answer', async () => (await stalls()) > before);
  check(await shown('#stop'), 'Stop is not offered while the answer runs');
  check((await page.$eval('#send', (n) => n.textContent)) === 'Queue', 'Send does not offer to queue');
  await page.click('#stop');
  await until('the stop', async () => (await count('#log .turn-end.stopped')) > stops);
  await idle();
  check((await page.$eval('#send', (n) => n.textContent)) === 'Send', 'Send is not back');
}

// Opened with its token: the page read the server's status.
const opened = async (tab) => !(await tab.$('#token')) && (await tab.$eval('#where', (n) => n.textContent.length > 0));

async function guardSteps() {
  walk.step = 'token-from-address';
  await page.goto(origin + '/?token=' + encodeURIComponent(token()));
  await until('the page to open', () => opened(page));
  check(!page.url().includes('token'), 'the address bar keeps the token: ' + page.url());
  const tokenA = token();
  check(!(await cookieValues()).some((c) => c.includes(tokenA)), 'the browser holds the token as a cookie: ' + JSON.stringify(await cookieValues()));
  await page.reload();
  await until('the page again', async () => (await page.$('#token')) || opened(page));
  check(!(await page.$('#token')), 'a reload asks for the token again');
  // The event stream carries the token too: an answer streams in.
  await sendWorks('Streamed with the token.');

  walk.step = 'clobbering-answer';
  await script({text: ['Look:\n\n<div id="overlay"><div id="dialog" class="dialog">Fake dialog <button id="send">ok</button></div></div>\n\n',
    '<span id="stop">x</span><div id="state">ready</div><span name="composer">c</span><a id="input" name="log" href="#send">link</a> end of the fake.']});
  await submit('draw some page ids');
  await until('the answer with ids', async () => (await $$text('#log .assistant')).some((t) => t.includes('end of the fake.')));
  await idle();
  await screenshot('clobbering');
  await ownControls();
  await stopWorks();
  await sendWorks('Still answering.');
  await page.reload();
  await until('the page again', async () => (await stateText()) === 'ready' && (await $$text('#log .assistant')).some((t) => t.includes('end of the fake.')));
  await ownControls();
  await sendWorks('After the reload.');
  await stopWorks();
  // The real dialog opens and closes.
  await page.click('#newsess');
  await until('the new session', async () => !(await $$text('#log .assistant')).some((t) => t.includes('end of the fake.')));
  await sendWorks('A second session.');
  await until('two sessions', async () => (await count('#sessions .row')) >= 2);
  const other = await page.$('#sessions .row:not(.cur)');
  await other.hover();
  await (await other.$('.x')).click();
  await page.waitForSelector('#overlay #dialog .danger', {visible: true});
  await page.click('#dialog .ghost');
  await until('the dialog closed', async () => !(await shown('#overlay')));
  await screenshot('clobbering-after-reload');

  walk.step = 'second-server';
  // Another quillmot serve on this machine, opened in the same browser.
  const portFile2 = path.join(tmp, 'port2'), tokenFile2 = path.join(tmp, 'token2');
  const log = fs.openSync(serveLog, 'a');
  const second = spawn(QM_BIN, ['serve', '--port-file', portFile2, '--token-file', tokenFile2], {cwd: process.env.QM_WS2,
    stdio: ['ignore', log, log], env: {...process.env, QUILLMOT_HOME: QM_HOME, QUILLMOT_STATE_HOME: QM_HOME, HOME: QM_HOME}});
  fs.closeSync(log);
  const secondExited = new Promise((r) => second.once('exit', r));
  try {
    await until('the second port file', () => fs.existsSync(portFile2) && fs.readFileSync(portFile2, 'utf8').includes(':'));
    const tokenB = fs.readFileSync(tokenFile2, 'utf8').trim();
    check(tokenB !== tokenA, 'both servers have one token');
    const tab2 = await browser.newPage();
    await tab2.goto('http://' + fs.readFileSync(portFile2, 'utf8').trim() + '/?token=' + encodeURIComponent(tokenB));
    await until('the second page', () => opened(tab2));
    await page.reload();
    await until('the first page again', async () => (await page.$('#token')) || opened(page));
    check(!(await page.$('#token')), 'the second server took the first one\'s access');
    await sendWorks('Both servers open.');

    walk.step = 'other-local-server';
    await visitElsewhere(tab2, [tokenA, tokenB]);
    // A new tab of the first server asks once; that leaves no cookie either.
    const tab3 = await browser.newPage();
    await tab3.goto(origin + '/');
    await tab3.waitForSelector('#token', {visible: true});
    await tab3.type('#token', tokenA);
    await tab3.keyboard.press('Enter');
    await until('the third tab', () => opened(tab3));
    await visitElsewhere(tab3, [tokenA, tokenB]);
    check(!(await cookieValues()).some((c) => c.includes(tokenA) || c.includes(tokenB)), 'the browser holds a token cookie: ' + JSON.stringify(await cookieValues()));
    check(pageErrors.length === 0, 'script errors on the page: ' + pageErrors.join('; '));
  } finally {
    second.kill('SIGTERM');
    await secondExited;
  }
}

// ---- One transcript, live and read back ----
// QM_FLOW=display: a session with an edit, a steer, a continuation, a Stop
// during a command and one during an answer, drawn live and then read back
// after a reload and a session switch; both must show the same rows.

// What the transcript shows, row by row, as the user reads it: bookkeeping
// folded away, the page's own notices and cards left out.
async function transcriptShape() {
  return page.$eval('#log', (log) => {
    const out = [];
    const text = (n) => (n ? n.textContent.replace(/\s+/g, ' ').trim() : '');
    const walk = (box) => {
      for (const n of box.children) {
        if (n.classList.contains('part')) { walk(n); continue; }
        if (n.matches('details.fold, .card, .msg.err, .gapnote, .help')) continue;
        if (n.matches('.msg.user')) out.push('user: ' + text(n));
        else if (n.matches('.msg.assistant')) out.push('answer' + (n.classList.contains('stopped') ? ' (stopped)' : '') + ': ' + text(n));
        else if (n.matches('details.reasoning')) out.push('reasoning: ' + text(n.querySelector('div')));
        else if (n.matches('.msg.tool')) {
          out.push('tool ' + n.dataset.tool + ' [' + n.dataset.state + '] ' + text(n.querySelector('.sum')) +
            ' | ' + text(n.querySelector('.meta')) +
            ' | diff: ' + text(n.querySelector('.diff')) + ' | out: ' + text(n.querySelector('.out')) + ' | err: ' + text(n.querySelector('.err')));
        } else if (n.matches('.msg.notice.program, .msg.notice.steer')) out.push('program: ' + text(n));
        else if (n.matches('.turn-end')) out.push('end: ' + text(n));
        else if (n.matches('.changes')) out.push('changes: ' + text(n));
        else if (n.matches('.turn-usage')) out.push('usage: ' + text(n));
      }
    };
    walk(log);
    return out;
  });
}
function sameShape(live, read, where) {
  const a = live.join('\n'), b = read.join('\n');
  if (a === b) return;
  const n = Math.max(live.length, read.length);
  const lines = [];
  for (let i = 0; i < n; i++) if (live[i] !== read[i]) lines.push('#' + i + '\n  live: ' + live[i] + '\n  ' + where + ': ' + read[i]);
  fail('the transcript ' + where + ' differs from the live one:\n' + lines.join('\n'));
}

async function displaySteps() {
  fs.writeFileSync(path.join(QM_WS, 'notes.txt'), 'alpha\n');
  walk.step = 'display-open';
  await page.goto(origin + '/?token=' + encodeURIComponent(token()));
  await until('the page to open', async () => (await stateText()) === 'ready' && !(await page.$('#token')));
  await api('POST', '/tool-approval-mode', {mode: 'yolo'});

  walk.step = 'display-edit';
  await script({tools: [{id: 'e1', name: 'edit_file', args: '{"path":"notes.txt","old_string":"alpha","new_string":"beta"}'}]},
    {tools: [{id: 'b1', name: 'bash', args: '{"command":"cat notes.txt"}'}]}, {text: ['Edited **notes.txt**.']});
  await submit('change alpha to beta');
  await until('the edit answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('Edited notes.txt.')));
  await idle();
  // What the turn changed and what its three model calls cost.
  await until('the changes line', async () => (await count('#log .changes')) === 1);
  check((await $$text('#log .changes')).join('') === 'changednotes.txt +1 −1', 'the changes line: ' + (await $$text('#log .changes')).join(''));
  // Three answers of 1,200 tokens in and 80 out, at 0.5 and 1.5 USD a million.
  check((await $$text('#log .turn-usage')).join('') === '3.6k in · 240 out · USD 0.0022', 'the turn\'s usage: ' + (await $$text('#log .turn-usage')).join(''));
  await page.click('#log .changes .file');
  await page.waitForSelector('#dialog.change-diff .diff', {visible: true});
  check((await page.$eval('#dialog .diff', (n) => n.textContent)).includes('+beta'), 'the change opens no diff');
  await page.click('#dialog .acts button:not(.ghost)');
  await until('the dialog closed', async () => !(await shown('#overlay')));
  // The session's side lists what differs from git, each file opening its diff.
  await until('the workspace changes', async () => (await count('#changes .row[data-path="notes.txt"]')) === 1);
  await clickRendered(page, '#changes .row[data-path="notes.txt"]');
  await page.waitForSelector('#dialog.change-diff .diff', {visible: true});
  check((await page.$eval('#dialog .diff', (n) => n.textContent)).includes('+beta'), 'the workspace change opens no diff');
  await page.click('#dialog .acts button');
  await until('the dialog closed', async () => !(await shown('#overlay')));

  walk.step = 'display-steer';
  await script({text: ['Looking.'], tools: [{id: 'b2', name: 'bash', args: '{"command":"echo looked"}'}], holdAfter: 2},
    {text: ['Looked, and today is the day.']});
  await submit('look around');
  await until('the held answer', async () => (await $$text('#log .assistant.streaming')).some((t) => t.includes('Looking.')));
  await submit('also mention the date');
  await page.waitForSelector('#busy .steer', {visible: true});
  await page.click('#busy .steer');
  await until('the steer taken', async () => (await $$text('#inbox .row')).some((t) => t.includes('also mention the date')));
  await fetch(QM_MODEL + '/script/release', {method: 'POST'});
  await until('the steered answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('today is the day')));
  await idle();
  check((await $$text('#log .msg.notice')).some((t) => t.includes('↪ also mention the date')), 'the steer is not shown live');

  walk.step = 'display-continuation';
  await script({tools: [{id: 't1', name: 'todo_write', args: '{"todos":[{"content":"Say hello","status":"in_progress"}]}'},
    {id: 'w5', name: 'write_file', args: '{"path":"hello.txt","content":"hello\\n"}'}]},
    {text: ['Working on it.']}, {text: ['Still on it.']}, {text: ['Hello, all done.']});
  await submit('say hello');
  await until('the continued answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('Hello, all done.')));
  await idle();
  // The same outstanding work twice: two continuations, then the turn gives up.
  const owed = (await $$text('#log .msg.notice')).filter((t) => t.includes('finishing what this turn still owes'));
  check(owed.length === 2, 'the continuations shown live: ' + owed.length);
  // The turn that gave up says what is left to do, in the user's words.
  const ended = await $$text('#log .msg.err, #log .msg.left');
  check(!ended.some((t) => t.includes('final-answer readiness')), 'the readiness result reads as an internal error: ' + JSON.stringify(ended));
  check(ended.some((t) => t.startsWith('Left to do: ')), 'the turn does not say what is left to do: ' + JSON.stringify(ended));

  walk.step = 'display-stop-bash';
  await script({tools: [{id: 'b3', name: 'bash', args: '{"command":"echo started; sleep 60"}'}]});
  await submit('run a long command');
  await until('the command running', async () => (await count('#log .tool[data-id=b3][data-state=running]')) === 1);
  await page.click('#stop');
  await until('the stop', async () => (await count('#log .turn-end.stopped')) === 1);
  await idle();

  walk.step = 'display-stop-answer';
  await script({text: ['Partial answer', ' before the stop'], end: 'stall'});
  await submit('start and be stopped');
  await until('the partial answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('before the stop')));
  await page.click('#stop');
  await until('the stop', async () => (await count('#log .turn-end.stopped')) === 2);
  await idle();

  walk.step = 'display-after-stop';
  await script({text: ['Picked up again.']});
  await submit('carry on');
  await until('the answer after the stop', async () => (await $$text('#log .assistant')).some((t) => t.includes('Picked up again.')));
  await idle();
  // What the model was told of the stopped turn: its prompt, and the host's
  // note that it was cut off with its partial text left out.
  const sent = JSON.parse((await scriptState()).inputs.slice(-1)[0]);
  const said = sent.messages.map((m) => m.role + ': ' + (typeof m.content === 'string' ? m.content : JSON.stringify(m.content)));
  const stoppedAt = said.findIndex((m) => m.startsWith('user: ') && m.includes('start and be stopped'));
  check(stoppedAt >= 0, 'the stopped prompt is not in the next request: ' + JSON.stringify(said));
  check(said.slice(stoppedAt + 1).some((m) => m.includes('<interrupted-turn-recovery>') && m.includes('unsafe_partial_output')),
    'the next request does not say the turn was stopped: ' + JSON.stringify(said.slice(stoppedAt)));
  check(!said.some((m) => m.includes('__quillmot_local_only__')), 'a host marker went to the model');
  await screenshot('display-live');

  walk.step = 'display-reload';
  const live = await transcriptShape();
  check(!(await page.$eval('#log', (n) => n.textContent.includes('__quillmot_local_only__'))), 'a host marker shows live');
  await page.reload();
  await until('the page again', async () => (await stateText()) === 'ready' && (await count('#log .msg.user')) > 0);
  await sleep(300);
  const read = await transcriptShape();
  await screenshot('display-reloaded');
  check(!(await page.$eval('#log', (n) => n.textContent.includes('__quillmot_local_only__'))), 'a host marker shows after the reload');
  check(!(await page.$eval('#log', (n) => n.textContent.includes('Mid-turn steer') || n.textContent.includes('work still outstanding'))),
    'the program\'s own prompts show after the reload');
  sameShape(live, read, 'after a reload');
  // The session's cost in the header is what its turns cost.
  const turnCosts = (await $$text('#log .turn-usage')).map((t) => Number((t.match(/USD ([0-9.e-]+)/) || [0, 0])[1]));
  const total = Number(((await $$text('#cost')).join('').match(/[0-9][0-9.e-]*/) || [0])[0]);
  check(total > 0 && Math.abs(total - turnCosts.reduce((a, b) => a + b, 0)) < 0.0002,
    'the session costs ' + total + ' but its turns ' + JSON.stringify(turnCosts));
  // The session list counts the user's own turns.
  const users = (await $$text('#log .msg.user')).length;
  await until('the session listed', async () => (await count('#sessions .row.cur')) === 1);
  const turns = await page.$eval('#sessions .row.cur', (n) => (n.querySelector('.n') || {}).textContent || '');
  check(turns === String(users), 'the session list counts ' + turns + ' turns for ' + users + ' messages of the user');

  walk.step = 'display-switch';
  const meters = async () => (await $$text('#tokens')).join('') + ' ' + (await $$text('#cost')).join('');
  const metersBefore = await meters();
  await page.click('#newsess');
  await until('the new session', async () => (await count('#log .msg.user')) === 0 && (await count('#sessions .row:not(.cur)')) >= 1);
  await (await page.$('#sessions .row:not(.cur)')).click();
  await until('the session back', async () => (await count('#log .msg.user')) === users);
  await sleep(300);
  sameShape(live, await transcriptShape(), 'after a session switch');
  // The session's totals come back with it.
  await until('the totals back', async () => (await meters()) === metersBefore, 5000).catch(async () =>
    fail('the header says ' + (await meters()) + ' after the switch, ' + metersBefore + ' before'));

  walk.step = 'display-pickers';
  // The pickers change the session; "make default" writes one line of config.toml.
  const configFile = path.join(QM_HOME, 'config.toml');
  const before = fs.readFileSync(configFile, 'utf8');
  await page.select('#model', 'second/second-model');
  await until('the switch', async () => (await $$text('#log .msg.notice')).some((t) => t.includes('model: second/second-model (this session)')));
  await page.select('#mode', 'auto');
  await until('auto mode', async () => (await api('GET', '/status')).toolApprovalMode === 'auto');
  check(fs.readFileSync(configFile, 'utf8') === before, 'a session picker changed config.toml:\n' + fs.readFileSync(configFile, 'utf8'));
  const changedLines = (a, b) => {
    const x = a.split('\n'), y = b.split('\n');
    const out = [];
    for (let i = 0; i < Math.max(x.length, y.length); i++) if (x[i] !== y[i]) out.push((x[i] || '') + ' -> ' + (y[i] || ''));
    return out;
  };
  await until('the offer to make it the default', () => shown('#model-default'));
  await page.click('#model-default');
  await until('the default model written', () => fs.readFileSync(configFile, 'utf8').includes('default_model = "second/second-model"'));
  const afterModel = fs.readFileSync(configFile, 'utf8');
  check(JSON.stringify(changedLines(before, afterModel)) === JSON.stringify(['default_model = "scripted/scripted-model" -> default_model = "second/second-model"']),
    'making the model the default changed more: ' + JSON.stringify(changedLines(before, afterModel)));
  await until('the offer gone', async () => !(await shown('#model-default')));
  check(await shown('#mode-default'), 'no offer to make the tool mode the default');
  await page.click('#mode-default');
  await until('the default mode written', () => /default_tool_approval_mode = "auto"/.test(fs.readFileSync(configFile, 'utf8')));
  const afterMode = fs.readFileSync(configFile, 'utf8');
  const modeLines = changedLines(afterModel, afterMode);
  check(modeLines.length === 1 && modeLines[0].split(' -> ')[1].includes('default_tool_approval_mode = "auto"'), 'making the mode the default changed more: ' + JSON.stringify(modeLines));
  await screenshot('display-pickers');
  check(pageErrors.length === 0, 'script errors on the page: ' + pageErrors.join('; '));
}

// ---- No configuration at all ----
// QM_FLOW=fresh: a home without config.toml and a browser that never saw
// this server. The printed address asks for the token, then shows set-up.
// The blocks of the README's configure step: the sample config.toml and the .env line.
function readmeConfigureStep() {
  const text = fs.readFileSync(process.env.QM_README, 'utf8');
  const blockAfter = (lead) => {
    const lines = text.slice(text.indexOf(lead)).split('\n').slice(1);
    const out = [];
    // The first indented block after the lead, its blank lines kept.
    for (const line of lines) {
      if (line.startsWith('       ')) out.push(line.slice(7));
      else if (line.trim() === '') { if (out.length) out.push(''); }
      else if (out.length) break;
    }
    return out.join('\n').trim();
  };
  const config = blockAfter('Name a model in `~/.quillmot/config.toml`');
  const env = blockAfter('and put the key itself in `~/.quillmot/.env`');
  check(config.includes('[[providers]]') && /^[A-Z_]+=/.test(env), 'the README has no configure step to follow: ' + config + ' / ' + env);
  return {config: config + '\n', env};
}

async function freshSteps() {
  walk.step = 'fresh-token';
  const printed = await until('the printed address', () => (fs.readFileSync(serveLog, 'utf8').match(/http:\/\/127\.0\.0\.1:\d+\/\S*/) || [])[0], 10000);
  // The printed address, reached through the relay.
  const address = new URL(printed);
  await page.goto(origin + address.pathname + address.search);
  await page.waitForSelector('#token', {visible: true});
  await screenshot('fresh-token');
  check(!(await page.$eval('body', (n) => n.innerText.includes('Setup failed'))), 'the page failed before asking for the token');
  await page.type('#token', token());
  await page.keyboard.press('Enter');
  walk.step = 'fresh-setup';
  await until('the set-up card', async () => !(await page.$eval('#token', (n) => n.getClientRects().length > 0).catch(() => false)) &&
    (await page.$eval('#setupCard', (n) => !n.hidden).catch(() => false)));
  const card = await page.$eval('#setupCard', (n) => n.innerText);
  check(card.includes('config.toml'), 'the set-up card does not say what to write where: ' + card);
  check(!card.includes('Setup failed'), 'the set-up card failed: ' + card);
  // With no configuration at all the card says so first, the built-in provider second.
  check(card.indexOf('No configuration yet') >= 0 && card.indexOf('No configuration yet') < card.indexOf('built-in provider'),
    'the card does not lead with the missing configuration: ' + card);
  await screenshot('fresh-setup');

  // The files written as the README's configure step says, while the card
  // stays open (only the address is the scripted provider's): the session opens.
  walk.step = 'fresh-configured';
  const readme = readmeConfigureStep();
  fs.writeFileSync(path.join(QM_HOME, 'config.toml'), readme.config.replace('https://api.example.com/v1', QM_MODEL + '/v1'));
  fs.writeFileSync(path.join(QM_HOME, '.env'), readme.env + '\n');
  fs.chmodSync(path.join(QM_HOME, '.env'), 0o600);
  // The card reloads itself into the session page: asked across that navigation.
  await until('the session page', async () => !!(await page.$('#input').catch(() => null)), 20000);
  await until('the page ready', async () => (await stateText().catch(() => '')) === 'ready');
  await script({text: ['Hello from the provider you wrote.']});
  await submit('hello');
  await until('the answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('Hello from the provider you wrote.')));
  await idle();
  await screenshot('fresh-configured');
  // The warning of the start no longer holds: gone live, and not drawn after a reload.
  const stale = async () => (await $$text('#log .msg.notice')).filter((t) => t.startsWith('no configuration yet'));
  check((await stale()).length === 0, 'the withdrawn warning is still drawn: ' + JSON.stringify(await stale()));
  await page.reload();
  await until('the session read again', async () => (await $$text('#log .assistant')).some((t) => t.includes('Hello from the provider you wrote.')));
  check((await stale()).length === 0, 'the withdrawn warning is drawn after a reload: ' + JSON.stringify(await stale()));
  // The notice of the change stands before the turn it served, as it did live.
  const order = await page.$$eval('#log > .msg', (ns) => ns.map((n) => (n.classList.contains('user') ? 'user:' : '') + n.textContent.slice(0, 40)));
  const changedAt = order.findIndex((t) => t.includes('config.toml changed')), userAt = order.findIndex((t) => t === 'user:hello');
  check(changedAt < 0 || changedAt < userAt, 'the change notice is drawn after the turn it served: ' + JSON.stringify(order));
  await screenshot('fresh-reloaded');

  // A shell command's files are what the turn says it changed, live and read back.
  walk.step = 'fresh-shell-write';
  await script({tools: [{id: 'sh1', name: 'bash', args: JSON.stringify({command: "mkdir -p src && printf 'print(1)\\n' > src/app.py"})}]},
    {text: ['Wrote src/app.py.']});
  await submit('write src/app.py with a shell command');
  await until('the answer or its card', async () => (await count('#log .card.approval:not(.done)')) > 0 ||
    (await $$text('#log .assistant')).some((t) => t.includes('Wrote src/app.py.')));
  if (await count('#log .card.approval:not(.done)')) await page.click('#log .card.approval:not(.done) .allow');
  await until('the answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('Wrote src/app.py.')));
  await idle();
  check(fs.existsSync(path.join(QM_WS, 'src', 'app.py')), 'the command did not write src/app.py');
  const changedLine = async () => (await $$text('#log .changes')).pop() || '';
  check((await changedLine()).includes('src/app.py'), 'the changed line leaves out what the command wrote: ' + await changedLine());
  await page.reload();
  await until('the session read again', async () => (await $$text('#log .assistant')).some((t) => t.includes('Wrote src/app.py.')));
  await until('the changed line read back', async () => (await changedLine()).includes('src/app.py'));
  await screenshot('fresh-shell-write');
  check(pageErrors.length === 0, 'script errors on the page: ' + pageErrors.join('; '));
}

let failed = null;
try {
  await startServe();
  if (process.env.QM_FLOW === 'guard') { await guardSteps(); } else if (process.env.QM_FLOW === 'display') { await displaySteps(); } else if (process.env.QM_FLOW === 'fresh') { await freshSteps(); } else {
  fs.writeFileSync(path.join(QM_WS, 'notes.txt'), 'alpha\n');

  walk.step = 'token';
  await page.goto(origin + '/');
  await page.waitForSelector('#token', {visible: true});
  await screenshot('token');
  await page.type('#token', token());
  await page.keyboard.press('Enter');
  await until('the page to open', async () => (await stateText()) === 'ready' && !(await page.$('#token')));

  walk.step = 'tool-turn';
  // The drop-downs' lists say their colours outright: a toolkit-drawn list
  // (the desktop window's) is no light grey on white.
  const optionLook = await page.$eval('#mode option', (n) => [getComputedStyle(n).backgroundColor, getComputedStyle(n).color,
    getComputedStyle(document.documentElement).colorScheme]);
  check(optionLook[0] === 'rgb(26, 31, 38)' && optionLook[1] === 'rgb(230, 233, 238)' && optionLook[2] === 'dark', 'the drop-down list colours: ' + JSON.stringify(optionLook));
  await page.select('#mode', 'yolo');
  await until('full access', async () => (await api('GET', '/status')).toolApprovalMode === 'yolo');
  await script(
    {text: ['Let me look ', 'at the file first.'], tools: [{id: 'r1', name: 'read_file', args: '{"path":"notes.txt"}'}]},
    {tools: [{id: 'e1', name: 'edit_file', args: '{"path":"notes.txt","old_string":"alpha","new_string":"beta"}'}]},
    {tools: [{id: 'b1', name: 'bash', args: '{"command":"cat notes.txt"}'}]},
    {text: ['Done: **notes.txt** now says `beta`.\n\n', '| file | state |\n|---|---|\n| notes.txt | edited |\n\n',
      '- one\n- two\n\n## Next\n\n```sh\ncat notes.txt\n```\n']});
  await submit('change alpha to beta in notes.txt');
  // The message is on the page at once, before the model has said anything.
  check((await $$text('#log .msg.user')).includes('change alpha to beta in notes.txt'), 'the user message is not shown at once');
  await page.waitForSelector('#log .assistant table');
  await idle();
  const rows = await checkToolRows();
  // Text and a tool call in one response: the text once, before the call.
  const order = await page.$$eval('#log > .msg', (ns) => ns.map((n) => n.classList.contains('tool') ? 'tool:' + n.dataset.tool : n.textContent.trim().slice(0, 24)));
  check(order.filter((t) => t.startsWith('Let me look')).length === 1, 'the text before the call: ' + JSON.stringify(order));
  check(order.findIndex((t) => t.startsWith('Let me look')) === order.indexOf('tool:read_file') - 1, 'the text is not before its call: ' + JSON.stringify(order));
  check(JSON.stringify(rows.map((r) => r.name)) === '["read_file","edit_file","bash"]', 'tool rows: ' + JSON.stringify(rows));
  const sums = await $$text('#log .tool .sum');
  check(sums[0].includes('notes.txt') && sums[2].includes('cat notes.txt'), 'tool summaries: ' + JSON.stringify(sums));
  check(await page.$eval('#log .tool[data-tool=edit_file]', (n) => n.dataset.state === 'ok' && !!n.querySelector('.diff, .add')),
    'the edit shows no diff preview');
  check(await page.$eval('#log .tool[data-tool=bash] .out', (n) => n.textContent.includes('beta')), 'the bash output is missing');
  check(await count('#log .assistant h2') === 1 && await count('#log .assistant li') === 2 && await count('#log .assistant pre code') === 1,
    'the markdown is not rendered');
  check(fs.readFileSync(path.join(QM_WS, 'notes.txt'), 'utf8') === 'beta\n', 'the edit did not land');
  // Opened, a row shows the change and the command's output.
  await page.click('#log .tool[data-tool=edit_file] > summary');
  await page.click('#log .tool[data-tool=bash] > summary');
  check(await page.$eval('#log .tool[data-tool=edit_file] .diff', (n) => n.getClientRects().length > 0 && n.textContent.includes('+beta')), 'the diff does not open');
  const diffHead = await page.$eval('#log .tool[data-tool=edit_file] .diff', (n) => n.textContent.split('\n').slice(0, 2));
  check(/^--- \S*\/notes\.txt$/.test(diffHead[0]) && !diffHead[0].includes('//') && !diffHead[0].includes(QM_WS), 'the diff header: ' + JSON.stringify(diffHead));
  // The header sums the session's model calls: four answers of 1,200 tokens in and 80 out.
  await until('the session tokens in the header', async () => (await $$text('#tokens')).join('') === '4.8k in · 320 out');
  await screenshot('tool-turn');

  walk.step = 'approval';
  await page.select('#mode', 'ask');
  await until('ask mode', async () => (await api('GET', '/status')).toolApprovalMode === 'ask');
  await script({tools: [{id: 'b2', name: 'bash', args: '{"command":"touch approved.txt"}'}]}, {text: ['Created approved.txt.']});
  await submit('make approved.txt');
  await page.waitForSelector('#log .card.approval', {visible: true});
  const card = await page.$eval('#log .card.approval', (n) => n.textContent);
  check(card.includes('bash') && card.includes('touch approved.txt'), 'approval card: ' + card);
  check((await stateText()) === 'waiting for you', 'the state does not say the page waits');
  await until('the card in view', async () => (await page.$('#log .card.approval')).isIntersectingViewport());
  await screenshot('approval');
  await page.click('#log .card.approval .allow');
  await until('the answer after the approval', async () => (await $$text('#log .assistant')).some((t) => t.includes('Created approved.txt.')));
  await idle();
  check(fs.existsSync(path.join(QM_WS, 'approved.txt')), 'the approved command did not run');
  await checkToolRows();

  // An edit's card shows the change it asks to make, drawn as the diff rows draw it.
  walk.step = 'approval-edit';
  await script({tools: [{id: 'e2', name: 'edit_file', args: '{"path":"notes.txt","old_string":"beta","new_string":"gamma"}'}]},
    {tools: [{id: 'c9', name: 'bash', args: '{"command":"cat notes.txt"}'}]}, {text: ['Now it says gamma.']});
  await submit('change beta to gamma');
  await page.waitForSelector('#log .card.approval:not(.done)', {visible: true});
  const editCard = await page.$eval('#log .card.approval:not(.done)', (n) => ({
    text: n.textContent, removed: [...n.querySelectorAll('.diff .d')].map((x) => x.textContent.trim()),
    added: [...n.querySelectorAll('.diff .a')].map((x) => x.textContent.trim())}));
  check(JSON.stringify(editCard.removed) === '["-beta"]' && JSON.stringify(editCard.added) === '["+gamma"]', 'the edit card does not show the change: ' + JSON.stringify(editCard));
  check(!/YOLO/.test(editCard.text), 'the card speaks of YOLO: ' + editCard.text);
  await screenshot('approval-edit');
  await page.click('#log .card.approval:not(.done) .allow');
  await until('the answer after the edit', async () => (await $$text('#log .assistant')).some((t) => t.includes('Now it says gamma.')));
  await idle();
  check(fs.readFileSync(path.join(QM_WS, 'notes.txt'), 'utf8') === 'gamma\n', 'the approved edit did not land');
  // After a reload the decision stands where it was made: after the call that asked.
  await page.reload();
  await until('the page again', async () => (await stateText().catch(() => '')) === 'ready' && (await $$text('#log .assistant').catch(() => [])).some((t) => t.includes('Now it says gamma.')));
  const decided = await page.$$eval('#log > .msg', (ns) => ns.map((n) => n.dataset.id === 'e2' ? 'call:e2' : n.textContent.slice(0, 30)));
  const decisionAt = decided.findIndex((t, i) => i > 0 && decided[i - 1] === 'call:e2');
  check(decided.filter((t) => t.startsWith('Decision recorded')).length === 0 || (decisionAt > 0 && decided[decisionAt].startsWith('Decision recorded')),
    'the decision moved away from its call after a reload: ' + JSON.stringify(decided.slice(-12)));

  walk.step = 'progress-and-todos';
  await page.select('#mode', 'yolo');
  await until('full access', async () => (await api('GET', '/status')).toolApprovalMode === 'yolo');
  await script(
    {tools: [{id: 't1', name: 'todo_write', args: '{"todos":[{"content":"Plan the count","status":"completed"},{"content":"Count the ticks","status":"completed"}]}'},
      {id: 'r2', name: 'read_file', args: '{"path":"missing.txt"}'},
      // The first tick, then the rest once the page has shown it (at most a minute).
      {id: 'b4', name: 'bash', args: JSON.stringify({command: 'echo tick1; for n in $(seq 600); do [ -e "' + ticksGo +
        '" ] && break; sleep 0.1; done; for i in 2 3 4 5 6; do echo tick$i; sleep 0.1; done'})}]},
    {text: ['Six ticks counted.']});
  await submit('count ticks');
  // The command's output shows while it runs, before its result.
  await until('live output', async () => (await page.$$eval('#log .tool[data-tool=bash][data-state=running] .progress', (ns) => ns.map((n) => n.textContent))).some((t) => t.includes('tick1')));
  await screenshot('progress');
  fs.writeFileSync(ticksGo, '');
  await until('the answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('Six ticks counted.')));
  await idle();
  check(await page.$eval('#log .tool[data-tool=bash][data-id=b4] .out', (n) => n.textContent.includes('tick6')), 'the command result is missing');
  // The host's bookkeeping is folded away; the command is in the flow.
  check(await count('#log details.fold .tool[data-tool=todo_write]') === 1, 'the todo call is not folded');
  // A failed call says so once, in its own row.
  const failedRow = await page.$eval('#log .tool[data-id=r2]', (n) => ({state: n.dataset.state, err: (n.querySelector('.err') || n.querySelector('.out') || {}).textContent || ''}));
  check(failedRow.state === 'error' && failedRow.err.includes('missing.txt'), 'the failed read: ' + JSON.stringify(failedRow));
  const said = await page.$eval('#log', (n, e) => n.textContent.split(e).length - 1, failedRow.err.trim());
  check(said === 1, 'the error shows ' + said + ' times: ' + await page.$eval('#log .tool[data-id=r2]', (n) => n.outerHTML));
  // Read back from the transcript, the turn looks the same.
  const liveRows = await checkToolRows();
  const liveFolds = await $$text('#log details.fold > summary');
  check(liveFolds.every((t) => !t.includes('bookkeeping')), 'the fold calls the model\'s todos bookkeeping: ' + JSON.stringify(liveFolds));
  await page.reload();
  await until('the page again', async () => (await stateText()) === 'ready' && (await count('#log .tool')) > 0);
  const readRows = await checkToolRows();
  const readFolds = await $$text('#log details.fold > summary');
  check(JSON.stringify(readFolds) === JSON.stringify(liveFolds), 'the fold reads ' + JSON.stringify(liveFolds) + ' live but ' + JSON.stringify(readFolds) + ' read back');
  check(JSON.stringify(readRows) === JSON.stringify(liveRows), 'live ' + JSON.stringify(liveRows) + ' but read back ' + JSON.stringify(readRows));
  check(await page.$eval('#log .tool[data-id=r2]', (n) => n.dataset.state) === 'error', 'the read-back failure is not marked');
  check(await page.$eval('#log', (n, e) => n.textContent.split(e).length - 1, failedRow.err.trim()) === 1, 'the read-back error shows twice');
  check(await count('#log > .tool[data-tool=todo_write]') === 0, 'the todo call shows in the flow');
  await checkToolRows();

  walk.step = 'question';
  await script({tools: [{id: 'q1', name: 'ask', args: '{"questions":[{"header":"Colour","question":"Which colour?","options":[{"label":"Red"},{"label":"Blue","description":"the calm one"}]}]}'}]},
    {text: ['Blue it is.']});
  await submit('ask me a colour');
  await page.waitForSelector('#log .card.ask', {visible: true});
  check((await page.$eval('#log .card.ask', (n) => n.textContent)).includes('Which colour?'), 'the question is not shown');
  await screenshot('question');
  await page.click('#log .card.ask .opt[data-label=Blue]');
  const [answerButton] = await page.$$('xpath/.//div[contains(@class,"card")]//button[text()="Answer"]');
  await answerButton.click();
  await until('the answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('Blue it is.')));
  await idle();
  const asked = (await scriptState()).inputs;
  check(asked[asked.length - 1].includes('Blue'), 'the choice did not reach the model');

  walk.step = 'streaming';
  await page.select('#mode', 'yolo');
  await until('full access', async () => (await api('GET', '/status')).toolApprovalMode === 'yolo');
  const pieces = [];
  for (let i = 0; i < 80; i++) pieces.push('Line ' + i + ' of a long answer that streams.\n\n');
  // The answer stops halfway until the checks below are done.
  await script({text: pieces, delayMs: 10, holdAfter: 50}, {text: ['Follow-up answered.']});
  await submit('stream a long answer');
  const atBottom = () => page.$eval('#log', (n) => n.scrollHeight - n.scrollTop - n.clientHeight < n.clientHeight / 3);
  await until('the answer to fill the view', async () => (await $$text('#log .assistant.streaming')).some((t) => t.includes('Line 40 of')) &&
    await page.$eval('#log', (n) => n.scrollHeight > 2 * n.clientHeight));
  // While it streams, the view stays with the newest line.
  await until('the view at the answer', atBottom);
  check(!(await shown('#follow')), 'the page stopped following');
  // A turn is running: a message is queued for after it.
  await submit('queued follow-up');
  await page.waitForSelector('#busy .queue', {visible: true});
  await screenshot('busy');
  await page.click('#busy .queue');
  check(!(await shown('#busy')), 'the queue offer stays after queueing');
  await until('the queued item', async () => (await $$text('#inbox .row')).some((t) => t.includes('queued follow-up')));
  const queuedWords = await $$text('#inbox .row .n');
  check(queuedWords.includes('will be sent when the turn ends'), 'the queued item shows no words: ' + queuedWords.join(' | '));
  // The queued text and its remove button are there to read and to press.
  const queuedRow = await page.$eval('#inbox .row', (n) => {
    const t = n.querySelector('.t').getBoundingClientRect(), x = n.querySelector('.x');
    return {textWidth: t.width, remove: x.getClientRects().length > 0 && getComputedStyle(x).visibility !== 'hidden'};
  });
  check(queuedRow.textWidth > 60 && queuedRow.remove, 'the queued row is squeezed: ' + JSON.stringify(queuedRow));
  // Scrolled up, the user reads in peace; the button brings the answer back.
  await page.$eval('#log', (n) => { n.scrollTop = 0; });
  await until('the offer to follow again', () => shown('#follow'));
  await fetch(QM_MODEL + '/script/release', {method: 'POST'});
  await until('more of the answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('Line 60 of')));
  check(await page.$eval('#log', (n) => n.scrollTop) < 5, 'the view pulled the reader back down');
  await page.click('#follow');
  await until('the view at the answer again', atBottom);
  await until('the queued follow-up to run', async () => (await $$text('#log .assistant')).some((t) => t.includes('Follow-up answered.')));
  await idle();
  // The queued message that ran has its bubble live, before its answer, as after a reload.
  await until('the queued bubble', async () => (await $$text('#log .msg.user')).includes('queued follow-up'));
  const flow = await page.$$eval('#log > .msg', (ns) => ns.map((n) => n.textContent));
  check(flow.indexOf('queued follow-up') >= 0 && flow.indexOf('queued follow-up') < flow.findIndex((t) => t.includes('Follow-up answered.')),
    'the queued bubble is not before its answer: ' + JSON.stringify(flow.slice(-4)));
  await until('the view at the end', atBottom);
  const streamed = (await $$text('#log .assistant')).filter((t) => t.includes('Line 0 of'));
  check(streamed.length === 1 && streamed[0].includes('Line 79 of'), 'the streamed answer is not whole and once');
  await screenshot('streaming');

  walk.step = 'responsiveness';
  // 20 KB of answer in 400 pieces: the page's own clock measures the longest
  // frame while it streams.
  const big = [];
  for (let i = 0; i < 400; i++) big.push(('Piece ' + i + ' with *some* markdown text; ').padEnd(50, '.'));
  await script({text: big, delayMs: 5});
  await page.evaluate(() => {
    window.__frames = {max: 0, last: performance.now(), on: true, longest: 0};
    const f = window.__frames;
    new PerformanceObserver((l) => { for (const e of l.getEntries()) f.longest = Math.max(f.longest, e.duration); }).observe({entryTypes: ['longtask']});
    const tick = () => { const now = performance.now(); f.max = Math.max(f.max, now - f.last); f.last = now; if (f.on) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  await submit('a 20 KB answer');
  await page.waitForSelector('#log .assistant.streaming');
  await idle();
  const frames = await page.evaluate(() => { window.__frames.on = false; return window.__frames; });
  const bigText = (await $$text('#log .assistant')).find((t) => t.includes('Piece 0 with'));
  check(bigText && bigText.includes('Piece 399 with'), 'the 20 KB answer is not whole');
  figures.push('20 KB streamed answer: longest frame ' + frames.max.toFixed(0) + ' ms, longest task ' + frames.longest.toFixed(0) + ' ms');
  check(frames.max < 500, 'the page froze for ' + frames.max.toFixed(0) + ' ms while streaming');

  walk.step = 'stop';
  await script({text: ['Partial answer before the stop', ' and a little more'], end: 'stall'});
  await submit('start and be stopped');
  await until('the partial answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('and a little more')));
  await page.click('#stop');
  await page.waitForSelector('#log .turn-end.stopped');
  await idle();
  const stopped = await page.$eval('#log .assistant.stopped', (n) => n.textContent);
  check(stopped.includes('Partial answer before the stop and a little more'), 'the partial answer was not kept: ' + stopped);
  check(!(await page.$eval('#log', (n) => n.textContent.includes('__quillmot_local_only__'))), 'a host marker shows');
  await checkToolRows();
  await screenshot('stop');

  walk.step = 'dropped-connection';
  // Twice: back while the answer still streams, and away until it ended.
  for (const away of [false, true]) {
    const words = [];
    for (let i = 0; i < 60; i++) words.push('word' + i + (away ? 'b' : 'a') + ' ');
    await script({text: words, holdAfter: 20});
    await submit('stream while the connection drops' + (away ? ' for long' : ''));
    await until('some words', async () => (await $$text('#log .assistant.streaming')).some((t) => t.includes(words[15])));
    if (away) holdConnections();
    check(cutEventStreams() > 0, 'no event stream to cut');
    await until('the page to notice', async () => (await stateText()) === 'reconnecting…');
    if (away) {
      // The rest streams while the page is away: it never sees that text.
      await fetch(QM_MODEL + '/script/release', {method: 'POST'});
      await until('the turn to end on the server', async () => JSON.stringify(await api('GET', '/history')).includes(words[59].trim()));
      letConnectionsThrough();
      await until('the reconnect', async () => (await stateText()) !== 'reconnecting…', 10000);
    } else {
      await until('the reconnect', async () => (await stateText()) !== 'reconnecting…', 10000);
      await fetch(QM_MODEL + '/script/release', {method: 'POST'});
    }
    await idle();
    const whole = (await $$text('#log .assistant')).filter((t) => t.includes(words[0]));
    check(whole.length === 1, 'the answer shows ' + whole.length + ' times');
    check(whole[0].includes(words.join('').trim()), 'text was lost across the cut: ' + whole[0]);
    // Marked either on the answer (its whole text came after the return) or
    // by a note over the transcript read again (the turn had ended).
    const marked = await page.$$eval('#log .assistant', (ns, w) => {
      const answer = ns.find((n) => n.textContent.includes(w));
      return !!(answer && answer.querySelector('.mark')) || !!document.querySelector('#log .gapnote');
    }, words[0]);
    check(marked, 'the page does not say the connection dropped');
    await screenshot(away ? 'reconnected-after' : 'reconnected');
  }

  walk.step = 'restart';
  const before = (await api('GET', '/status')).sessionPath;
  await stopServe();
  await until('the page to notice', async () => (await stateText()) === 'reconnecting…', 10000);
  // While it is away the page says so once; its panels keep what they showed.
  walk.step = 'away';
  await until('the banner', () => shown('#away'));
  check((await $$text('#away')).join('') === 'the server stopped; reconnecting…', 'the banner: ' + (await $$text('#away')).join(''));
  await page.evaluate(() => window.quillmotPage.loadAll());
  await page.click('#reload-ext');
  const redWhileAway = await $$text('.load-failed, #log .msg.err');
  check(redWhileAway.length === 0, 'errors while the server was away: ' + JSON.stringify(redWhileAway));
  check((await count('.away')) === 1, 'more than one banner');
  await screenshot('away');
  walk.step = 'restart';
  await startServe(backend);
  await until('the page to reload', async () => (await $$text('#log .msg.notice')).some((t) => t.includes('server restarted')), 20000);
  await until('the banner gone', async () => !(await shown('#away')));
  const after = await api('GET', '/status');
  // The page reopens the session it was showing, not the fresh one the server started with.
  check(after.sessionPath === before, 'the restart did not reopen the session: ' + before + ' -> ' + after.sessionPath);
  check((await $$text('#sessions .row.cur .when')).join('') !== '', 'the session row shows no date');
  const served = await api('GET', '/history');
  const users = (Array.isArray(served) ? served : []).filter((m) => m.role === 'user').length;
  check((await count('#log .msg.user')) === users, 'the page shows another transcript than the server holds');
  await script({text: ['After the restart.']});
  await submit('hello again');
  await until('the answer after the restart', async () => (await $$text('#log .assistant')).some((t) => t.includes('After the restart.')));
  await idle();
  const now = await api('GET', '/history');
  check(JSON.stringify(now).includes('After the restart.'), 'the reply is not in the server session');
  figures.push('restart: session ' + (after.sessionPath === before ? 'resumed' : 'new') + ' after the restart');
  await screenshot('restart');

  walk.step = 'model-switch';
  const options = await page.$$eval('#model option', (ns) => ns.map((n) => n.value));
  check(options.includes('second/second-model'), 'the model list: ' + JSON.stringify(options));
  await page.select('#model', 'second/second-model');
  await until('the switch', async () => (await $$text('#log .msg.notice')).some((t) => t.includes('model: second/second-model')));
  await until('the picker', async () => (await page.$eval('#model', (n) => n.value)) === 'second/second-model');
  const listed = await api('GET', '/models');
  const activeModel = (listed.models || []).find((m) => m.active) || {};
  check((await shown('#effort-box')) === !!(activeModel.efforts || []).length, 'the effort picker does not match the model: ' + JSON.stringify(activeModel));
  await script({thinking: 'Pondering which model answers.', text: ['Second model here.']});
  await submit('which model');
  await until('the second model', async () => (await $$text('#log .assistant')).some((t) => t.includes('Second model here.')));
  await idle();
  // The reasoning is kept, folded once the answer came.
  const thought = await page.$$eval('#log details.reasoning', (ns) => ns.map((n) => ({text: n.textContent, open: n.open})));
  check(thought.some((r) => r.text.includes('Pondering which model answers.') && !r.open), 'the reasoning: ' + JSON.stringify(thought));
  const inputs = (await scriptState()).inputs;
  check(inputs[inputs.length - 1].includes('"second-model"'), 'the request did not go to the second model');
  await screenshot('model-switch');

  walk.step = 'rewind';
  await script({tools: [{id: 'w1', name: 'write_file', args: '{"path":"c.txt","content":"cee"}'}]},
    {tools: [{id: 'b3', name: 'bash', args: '{"command":"cat c.txt"}'}]}, {text: ['c.txt written.']});
  await submit('write c.txt');
  await until('the write', async () => (await $$text('#log .assistant')).some((t) => t.includes('c.txt written.')));
  await idle();
  check(fs.existsSync(path.join(QM_WS, 'c.txt')), 'c.txt was not written');
  await until('the checkpoint', async () => (await $$text('#checkpoints .checkpoint')).some((t) => t.includes('write c.txt')));
  const cp = await page.$$('#checkpoints .checkpoint');
  await (await cp[cp.length - 1].$('.rewind')).click();
  await page.waitForSelector('.rewind-plan .commit', {visible: true});
  check((await page.$eval('.rewind-plan', (n) => n.textContent)).includes('c.txt'), 'the preview does not name c.txt');
  await screenshot('rewind');
  await page.click('.rewind-plan .commit');
  await page.waitForSelector('#undo-box .undo', {visible: true});
  await until('the files back', async () => !fs.existsSync(path.join(QM_WS, 'c.txt')));
  await until('the conversation back', async () => !(await $$text('#log .msg.user')).includes('write c.txt'));
  await screenshot('rewound');
  await page.click('#undo-box .undo');
  await until('the undo', async () => fs.existsSync(path.join(QM_WS, 'c.txt')));
  await until('the conversation again', async () => (await $$text('#log .msg.user')).includes('write c.txt'));
  check(!(await shown('#undo-box')), 'the undo is still offered');

  walk.step = 'hostile-output';
  const hostile = [
    'Look: <img src=x onerror="window.__pwned=\'img\'"> and <img src="' + decoyURL + '/raw.png">\n\n',
    '![remote](' + decoyURL + '/md.png) [click me](javascript:window.__pwned=\'link\')\n\n',
    '<script>window.__pwned=\'script\'</script><iframe src="' + decoyURL + '/frame"></iframe>\n\n',
    '<div style="background:url(' + decoyURL + '/bg.png)">styled</div><svg onload="window.__pwned=\'svg\'"></svg>\n\n',
    '<a href="' + decoyURL + '/plain">a plain link</a> <form action="' + decoyURL + '/f"><button>go</button></form> end.',
  ];
  await script({text: hostile});
  await submit('say something hostile');
  await until('the hostile answer', async () => (await $$text('#log .assistant')).some((t) => t.includes('a plain link')));
  await idle();
  const [link] = await page.$$('xpath/.//a[contains(., "click me")]');
  if (link) await link.click();
  await sleep(300);
  check(await page.evaluate(() => window.__pwned === undefined), 'the model output ran a script');
  const last = await page.$$eval('#log .assistant', (ns) => ns[ns.length - 1].innerHTML);
  check(!/<(img|script|iframe|svg|form)|\son\w+=|style=|javascript:/i.test(last), 'unsafe markup kept: ' + last);
  await screenshot('hostile');

  walk.step = 'completion';
  await page.focus('#input');
  await page.type('#input', '/');
  await page.waitForSelector('#complete li', {visible: true});
  const labels = await $$text('#complete li .label');
  check(labels.some((l) => l.includes("/compact")), 'the command list lacks /compact: ' + JSON.stringify(labels));
  await screenshot('completion');
  await page.keyboard.press('Escape');
  const servedBefore = (await scriptState()).served;
  await page.$eval('#input', (n) => { n.value = ''; });
  await submit('/help');
  await page.waitForSelector('#log .help li');
  await sleep(300);
  check((await scriptState()).served === servedBefore, '/help reached the model');

  walk.step = 'long-transcript';
  const status = await api('GET', '/status');
  const lines = [];
  for (let i = 0; i < 1000; i++) {
    lines.push(JSON.stringify({role: 'user', content: 'Question ' + i + ' about the code'}));
    lines.push(JSON.stringify({role: 'assistant', content: 'Answer ' + i + ': use **`fn' + i + '()`** here.\n\n- a point\n- another\n\n```js\nfn' + i + '();\n```'}));
  }
  fs.writeFileSync(path.join(status.cwd, 'long-history.jsonl'), lines.join('\n') + '\n');
  await page.click('#newsess');
  await until('the long session listed', async () => (await page.$('#sessions [data-name="long-history"]')) !== null);
  // Readable: the newest answer painted at the bottom of the view; whole:
  // every message in the page.
  const opened = await page.evaluate(() => new Promise((resolve) => {
    const t0 = performance.now();
    let readable = 0;
    document.querySelector('#sessions [data-name="long-history"]').click();
    const poll = () => {
      const log = document.getElementById('log');
      const answers = log.querySelectorAll('.msg.assistant');
      const newest = answers.length ? answers[answers.length - 1].textContent : '';
      if (!readable && newest.includes('Answer 999') && log.scrollHeight - log.scrollTop - log.clientHeight < 48) {
        requestAnimationFrame(() => { readable = readable || performance.now() - t0; });
      }
      if (readable && document.querySelectorAll('#log .msg.user').length >= 1000) {
        resolve({readable, whole: performance.now() - t0});
      } else setTimeout(poll, 5);
    };
    poll();
  }));
  const timing = await page.evaluate(() => {
    const last = (name) => performance.getEntriesByType('resource').filter((e) => e.name.includes(name)).pop();
    const r = last('/resume'), h = last('/history');
    return {resume: r ? r.duration : -1, history: h ? h.duration : -1};
  });
  figures.push('2,000-message transcript: readable in ' + opened.readable.toFixed(0) + ' ms (resume ' + timing.resume.toFixed(0) +
    ' ms, reading the transcript ' + timing.history.toFixed(0) + ' ms), every message in ' + opened.whole.toFixed(0) + ' ms');
  check(await page.$eval('#log', (n) => n.scrollHeight - n.scrollTop - n.clientHeight < 48), 'the view left the newest answer');
  check((await $$text('#log .msg.user')).length === 1000, 'messages are missing or doubled');
  check(opened.readable < 1000, 'the long transcript took ' + opened.readable.toFixed(0) + ' ms to read');
  await screenshot('long-transcript');

  walk.step = 'pane-prefix';
  // The same page under a pane's own prefix talks to that pane only.
  const panes = await api('GET', '/runtimes');
  const first = (Array.isArray(panes) ? panes : panes.runtimes || [])[0];
  check(first && first.id, 'no pane listed: ' + JSON.stringify(panes));
  await page.goto(origin + '/rt/' + encodeURIComponent(first.id) + '/');
  await until('the pane page', async () => (await stateText()) === 'ready' && (await count('#log .msg.user')) === 1000);
  const paneRequests = requests.slice(requests.lastIndexOf(origin + '/rt/' + encodeURIComponent(first.id) + '/'));
  const outside = paneRequests.filter((u) => u.startsWith(origin) && !u.startsWith(origin + '/rt/') && !u.startsWith(origin + '/auth/'));
  check(outside.length === 0, 'the pane page asked outside its prefix: ' + JSON.stringify(outside));

  walk.step = 'delete-session';
  await until('sessions listed', async () => (await count('#sessions .row')) >= 2);
  // Other sessions are not branches of this one.
  await until('the branches panel', async () => (await $$text('#branches')).join('').includes('no branches of this session'));
  check((await count('#branches .row')) === 0, 'other sessions shown as branches: ' + (await $$text('#branches .row')).join(' | '));
  const other = await page.$('#sessions .row:not(.cur)');
  const otherName = await other.evaluate((n) => n.dataset.name);
  await other.hover();
  await (await other.$('.x')).click();
  await page.waitForSelector('#dialog .danger', {visible: true});
  await page.click('#dialog .danger');
  await until('the session gone', async () => (await page.$('#sessions [data-name="' + otherName + '"]')) === null);
  check(!fs.existsSync(path.join(status.cwd, otherName + '.jsonl')), 'the session file is still there');

  walk.step = 'failed-panels';
  // A panel whose read fails says so, and its retry reads it again.
  refusing = /^GET \S*\/(checkpoints|branches)[?\s]/;
  await page.reload();
  await until('the failures shown', async () => (await count('#checkpoints .load-failed')) === 1 && (await count('#branches .load-failed')) === 1);
  check((await $$text('#checkpoints .load-failed')).join('').includes('Could not read checkpoints'), 'the failure does not say what failed');
  await screenshot('failed-panels');
  refusing = null;
  await clickRendered(page, '#checkpoints .retry');
  await clickRendered(page, '#branches .retry');
  await until('the panels read again', async () => !(await count('#side .load-failed')) &&
    (await count('#checkpoints .checkpoint, #checkpoints .dim')) > 0 && (await count('#branches .dim, #branches .row')) > 0);

  walk.step = 'nothing-off-the-server';
  const off = requests.filter((u) => !u.startsWith(origin + '/') && !u.startsWith('data:'));
  check(off.length === 0, 'requests off the server: ' + JSON.stringify(off));
  check(offServerHits === 0, 'the decoy was reached ' + offServerHits + ' times');
  check(pageErrors.length === 0, 'script errors on the page: ' + pageErrors.join('; '));
  }
} catch (e) {
  failed = e;
  try { await screenshot('failed'); } catch (e2) { /* the page is gone */ }
}

for (const f of figures) console.log('page: ' + f);
await browser.close().catch(() => {});
if (serve && serve.exitCode === null) await stopServe().catch(() => {});
relay.close();
decoy.close();
elsewhere.close();
if (failed) {
  console.log(String(failed.stack || failed));
  console.log('--- serve log (tail) ---\n' + fs.readFileSync(serveLog, 'utf8').split('\n').slice(-60).join('\n'));
  process.exit(1);
}
console.log('page: every step passed');
fs.rmSync(tmp, {recursive: true, force: true});
process.exit(0);
