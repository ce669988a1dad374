'use strict';
// The page of one pane. Every request is relative to the pane's prefix, so it
// also works under "/rt/<id>/". What the page shows of a turn comes from the
// event stream; the routes fill in what the stream does not carry.

const prefix = (location.pathname.match(/^\/rt\/[^/]+\//) || ['/'])[0];
// The page's own elements, taken once before anything from outside is drawn,
// so that markup in a model answer never stands in for one of them.
const pageElements = new Map();
for (const n of document.querySelectorAll('[id]')) if (!pageElements.has(n.id)) pageElements.set(n.id, n);
const $ = (id) => pageElements.get(id) || null;
const logBox = $('log');
const BIG = '9007199254740991';

function el(tag, cls, text) {
  const d = document.createElement(tag);
  if (cls) d.className = cls;
  if (text !== undefined && text !== null) d.textContent = text;
  return d;
}
function button(label, cls, onclick, title) {
  const b = el('button', cls, label);
  b.type = 'button';
  if (title) b.title = title;
  b.onclick = onclick;
  return b;
}

// ---- Requests ----

// The access token stays in this origin's own storage and goes out as a
// header: a cookie for 127.0.0.1 would reach every other server on the
// machine, and two servers would overwrite each other's. An address with
// "?token=" hands it over once and is taken out of the address bar.
const TOKEN_KEY = 'quillmot_token';
function storedToken() {
  try { return sessionStorage.getItem(TOKEN_KEY) || ''; } catch (e) { return ''; }
}
function keepToken(token) {
  try { sessionStorage.setItem(TOKEN_KEY, token); } catch (e) { /* storage refused: asked again */ }
}
(function takeTokenFromAddress() {
  const u = new URL(location.href), param = 'token';
  if (!u.searchParams.has(param)) return;
  const token = (u.searchParams.get(param) || '').trim();
  u.searchParams.delete(param);
  history.replaceState(history.state, '', u.pathname + u.search + u.hash);
  if (token) keepToken(token);
})();
function withToken(headers) {
  const token = storedToken();
  if (token) headers.Authorization = 'Bearer ' + token;
  return headers;
}

class RouteError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

async function request(method, path, body, query) {
  let url = prefix + path;
  if (query) url += '?' + new URLSearchParams(query).toString();
  const opt = {method, credentials: 'same-origin', headers: withToken({})};
  if (method === 'POST' || method === 'PATCH') {
    opt.headers['Content-Type'] = 'application/json';
    opt.body = JSON.stringify(body || {});
  }
  let r;
  try {
    r = await fetch(url, opt);
  } catch (e) {
    // The server is away: the banner says so once, and the panels are read
    // again when it is back.
    view.missed = true;
    throw new RouteError(0, 'offline', 'the server cannot be reached');
  }
  if (r.status === 401) {
    askForToken();
    throw new RouteError(401, 'auth', 'this page needs the access token');
  }
  if (!r.ok) {
    const text = (await r.text()).trim();
    let code = '', message = text || r.statusText;
    try {
      const j = JSON.parse(text);
      code = j.code || '';
      message = j.error || j.message || message;
    } catch (e) { /* plain text */ }
    throw new RouteError(r.status, code, message);
  }
  if (r.status === 202 || r.status === 204) return null;
  const type = r.headers.get('Content-Type') || '';
  return type.includes('json') ? r.json() : r.text();
}
const get = (path, query) => request('GET', path, null, query);
const post = (path, body) => request('POST', path, body);

// A request that never reached the server (it stopped, or is restarting).
function isAway(err) {
  return !!err && (err.status === 0 || err instanceof TypeError || view.online === false);
}

// A failure the user should see, in the flow of the transcript.
function showError(what, err) {
  if (err && err.status === 401) return;
  if (isAway(err)) { view.missed = true; return; }
  const text = (what ? what + ': ' : '') + (err && err.message ? err.message : String(err));
  place(el('div', 'msg err', text));
}

// A panel whose read failed says so where its content would be, with a way
// to try again; an empty panel would read as "nothing there".
function loadFailed(box, what, err, retry) {
  // While the server is away the panel keeps what it showed; the banner
  // speaks for all of them and the page reads them again once it is back.
  if (isAway(err)) { view.missed = true; return; }
  box.textContent = '';
  const text = 'Could not read ' + what + (err && err.message ? ': ' + err.message : '') + '.';
  const d = el('div', 'load-failed', text);
  d.appendChild(button('Retry', 'ghost small retry', () => retry(), 'Read the ' + what + ' again'));
  box.appendChild(d);
}

// ---- Markdown ----

// Model output is text from outside: rendered markdown goes through the
// sanitiser, and nothing in it may load a resource or run a script.
const mdRenderer = new marked.Renderer();
mdRenderer.image = (href, title, text) => '<span class="img">[image: ' + escapeHTML(text || href || '') + ']</span>';
marked.setOptions({gfm: true, breaks: false, headerIds: false, mangle: false, renderer: mdRenderer});
const PURIFY = {
  FORBID_TAGS: ['style', 'img', 'picture', 'video', 'audio', 'source', 'track', 'iframe', 'frame', 'object', 'embed',
    'form', 'input', 'button', 'textarea', 'select', 'link', 'meta', 'base', 'svg', 'math', 'template'],
  // No id or name: the answer's elements would take over the page's own
  // (its dialog, Send, Stop) for lookups and styles.
  FORBID_ATTR: ['style', 'srcset', 'src', 'background', 'poster', 'action', 'formaction', 'ping', 'xlink:href', 'id', 'name'],
  ALLOW_DATA_ATTR: false,
};
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName !== 'A') return;
  const href = node.getAttribute('href') || '';
  if (!/^(https?:|mailto:|#)/i.test(href)) node.removeAttribute('href');
  node.setAttribute('target', '_blank');
  node.setAttribute('rel', 'noopener noreferrer nofollow');
});
function escapeHTML(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c]));
}
function renderMarkdown(node, text) {
  let html;
  try { html = marked.parse(text || ''); } catch (e) { node.textContent = text; return; }
  node.innerHTML = DOMPurify.sanitize(html, PURIFY);
}

// ---- Following the answer ----

// The view follows the answer while the user stays at the bottom; scrolling
// up stops it, coming back down starts it again.
let following = true, lastTop = 0, stickQueued = false;
logBox.addEventListener('scroll', () => {
  const atBottom = logBox.scrollHeight - logBox.scrollTop - logBox.clientHeight < 48;
  if (atBottom) following = true;
  else if (logBox.scrollTop < lastTop - 2) following = false;
  lastTop = logBox.scrollTop;
  $('follow').hidden = following;
});
function toBottom() {
  logBox.scrollTop = logBox.scrollHeight;
  lastTop = logBox.scrollTop;
}
$('follow').onclick = () => { following = true; $('follow').hidden = true; toBottom(); };
function stick() {
  if (!following) { $('follow').hidden = false; return; }
  if (stickQueued) return;
  stickQueued = true;
  requestAnimationFrame(() => { stickQueued = false; if (following) toBottom(); });
}
function place(node) {
  logBox.appendChild(node);
  stick();
  return node;
}

// ---- The view of the transcript ----

// The model's own planning calls (todos, steps, goal, recall) are folded
// away from the conversation.
const BOOKKEEPING = new Set(['todo_write', 'complete_step', 'update_goal', 'context_budget', 'recall', 'compress']);
const LOCAL_ONLY = '__quillmot_local_only__';

const view = {
  lastSeq: 0,
  sessionPath: '',
  running: false,
  runningChanges: 0, // how often running changed: a status read across a change is older than it
  live: null,       // the answer being streamed: {node, body, text, timer}
  parts: [],        // streamed pieces of the current model response
  reasoning: null,  // the reasoning being streamed: {node, body, text}
  tools: new Map(), // tool rows by call id
  cards: new Map(), // open approval and question cards by id
  fold: null,       // the turn's fold of bookkeeping rows
  turnRows: [],     // the running turn's tool rows, for its changes line
  turnUsage: {input: 0, output: 0, cost: 0, currency: ''}, // its model calls
  dropped: false,   // the stream was cut while a turn ran
  gap: false,       // frames were lost: the transcript is read again at the turn's end
};

function resetView() {
  logBox.textContent = '';
  view.live = view.reasoning = view.fold = null;
  view.parts = [];
  view.tools.clear();
  view.cards.clear();
}

function foldFor(target) {
  if (target) return target;
  if (!view.fold) {
    const d = el('details', 'fold');
    d.appendChild(el('summary', '', FOLD_LABEL));
    view.fold = {node: d};
    place(d);
  }
  return view.fold.node;
}

// The fold counts its calls, the same live and read back (the notices folded
// in live are not part of the transcript).
const FOLD_LABEL = 'plan and notes';
function countFold(fold) {
  const n = fold.querySelectorAll(':scope > .tool').length;
  fold.firstChild.textContent = FOLD_LABEL + (n ? ' (' + n + ')' : '');
}

function userBubble(text, images) {
  const t = String(text || '');
  const d = el('div', 'msg user' + (/^\s*[/#]/.test(t) ? ' cmd' : ''), t + (images ? '  [' + images + ' image' + (images > 1 ? 's' : '') + ']' : ''));
  view.fold = null;
  return d;
}

// Drawn as the live answer is, so that both views read the same.
function answerNode(text, stopped) {
  const d = el('div', 'msg assistant md' + (stopped ? ' stopped' : ''));
  const body = el('div', 'body');
  renderMarkdown(body, text);
  d.appendChild(body);
  return d;
}

// A line of the program's own: a steer handed to the turn, a prompt the
// program added (a readiness continuation), drawn alike live and read back.
function programLine(text, steer, detail) {
  const d = el('div', 'msg notice ' + (steer ? 'steer' : 'program'), text);
  if (detail) d.title = detail;
  return d;
}

function reasoningNode(text) {
  const d = el('details', 'reasoning');
  d.appendChild(el('summary', '', 'reasoning'));
  const body = el('div', '', text);
  d.appendChild(body);
  return {node: d, body, text};
}

// The live answer is drawn at most once a frame, less often as it grows, so
// a long answer keeps the page responsive.
function drawLive() {
  const live = view.live;
  if (!live || live.timer) return;
  const wait = live.text.length > 8000 ? 120 : live.text.length > 2000 ? 50 : 0;
  live.timer = setTimeout(() => requestAnimationFrame(() => {
    live.timer = 0;
    renderMarkdown(live.body, live.text);
    stick();
  }), wait);
}

function liveAnswer() {
  if (!view.live) {
    const node = el('div', 'msg assistant md streaming');
    const body = el('div', 'body');
    node.appendChild(body);
    view.live = {node, body, text: '', timer: 0};
    place(node);
  }
  return view.live;
}

// Ends the streamed piece; the pieces of one model response wait for its
// whole text (the "message" event).
function settleLive(mark) {
  const live = view.live;
  if (!live) return null;
  clearTimeout(live.timer);
  live.timer = 0;
  renderMarkdown(live.body, live.text);
  live.node.classList.remove('streaming');
  if (mark) live.node.appendChild(el('span', 'mark', mark));
  view.parts.push(live);
  view.live = null;
  stick();
  return live.node;
}

// The whole text of one model response replaces what streamed of it: one
// answer, however the stream was cut up by tool calls or a lost connection.
function wholeAnswer(text) {
  if (view.live) settleLive();
  if (!view.parts.length) { liveAnswer(); settleLive(); }
  const [first, ...rest] = view.parts;
  for (const p of rest) p.node.remove();
  first.text = text;
  renderMarkdown(first.body, text);
  if (view.dropped) first.node.appendChild(el('span', 'mark', 'the connection dropped while this streamed; shown in full'));
  view.parts = [];
  view.dropped = false;
  stick();
}

// ---- Tool rows ----

function toolSummary(name, args) {
  let a = null;
  try { a = args ? JSON.parse(args) : null; } catch (e) { return String(args || '').slice(0, 160); }
  if (!a || typeof a !== 'object') return '';
  const keys = ['command', 'cmd', 'path', 'file_path', 'pattern', 'query', 'url', 'glob', 'description', 'prompt', 'goal', 'name'];
  let s = '';
  for (const k of keys) {
    if (typeof a[k] === 'string' && a[k].trim()) { s = a[k]; break; }
  }
  if (!s && Array.isArray(a.paths)) s = a.paths.join(', ');
  if ((name === 'grep' || name === 'search') && a.pattern && a.path) s = a.pattern + '  in ' + a.path;
  s = s.split('\n')[0];
  return s.length > 160 ? s.slice(0, 157) + '…' : s;
}

// A header names the file as the workspace does: a/app.py, not the
// absolute path the tool worked on.
function diffHeader(line) {
  const m = /^(---|\+\+\+) (a|b|before|after)\/(.*)$/.exec(line);
  const root = (view.root || '').replace(/\/+$/, '');
  if (!m || !root || !m[3].startsWith(root + '/')) return line;
  return m[1] + ' ' + m[2] + '/' + m[3].slice(root.length + 1);
}

// The workspace became known after the diffs were drawn (the status and the
// transcript are read side by side): their headers are named again.
function renameDiffHeaders() {
  for (const span of logBox.querySelectorAll('pre.diff span[data-raw]')) span.textContent = diffHeader(span.dataset.raw) + '\n';
}

function diffNode(text) {
  const pre = el('pre', 'diff');
  for (const raw of String(text).split('\n')) {
    const header = raw.startsWith('--- ') || raw.startsWith('+++ ');
    const line = header ? diffHeader(raw) : raw;
    const cls = line.startsWith('+') && !line.startsWith('+++') ? 'a' : line.startsWith('-') && !line.startsWith('---') ? 'd' : line.startsWith('@@') ? 'h' : '';
    const span = pre.appendChild(el('span', cls, line + '\n'));
    if (header) span.dataset.raw = raw;
  }
  return pre;
}

function makeToolRow(id, name, target) {
  const node = el('details', 'msg tool');
  node.dataset.state = 'running';
  node.dataset.tool = name;
  if (id) node.dataset.id = id;
  const sum = el('summary');
  const row = {
    id, name, node,
    st: el('span', 'st', '…'), nm: el('span', 'name', name), sum: el('span', 'sum'), meta: el('span', 'meta'),
    body: el('div', 'body'), args: '', progress: null, out: null, err: null, diff: null,
  };
  sum.append(row.st, row.nm, row.sum, row.meta);
  node.append(sum, row.body);
  const book = BOOKKEEPING.has(name);
  if (book) {
    const fold = foldFor(target);
    fold.appendChild(node);
    if (fold.classList.contains('fold')) countFold(fold);
  } else if (target) target.appendChild(node);
  else place(node);
  return row;
}

function setToolArgs(row, args) {
  if (!args || row.args === args) return;
  row.args = args;
  row.sum.textContent = toolSummary(row.name, args);
  row.node.title = args.length > 2000 ? args.slice(0, 2000) + '…' : args;
}

function setToolDiff(row, t) {
  if (!t.diff && !t.added && !t.removed) return;
  row.change = {diff: t.diff || (row.change && row.change.diff) || '', added: t.added || 0, removed: t.removed || 0};
  if (t.diff && (!row.diff || row.diff.dataset.text !== t.diff)) {
    const d = diffNode(t.diff);
    d.dataset.text = t.diff;
    if (row.diff) row.diff.replaceWith(d); else row.body.appendChild(d);
    row.diff = d;
  }
  const counts = (t.added ? '+' + t.added : '') + (t.removed ? ' −' + t.removed : '');
  if (counts) {
    row.meta.textContent = '';
    if (t.added) row.meta.appendChild(el('span', 'add', '+' + t.added));
    if (t.removed) row.meta.appendChild(el('span', 'del', ' −' + t.removed));
  }
}

function toolDispatch(t) {
  if (!t || !t.name || t.name === LOCAL_ONLY) return;
  if (view.live) settleLive();
  let row = t.id ? view.tools.get(t.id) : null;
  if (!row) {
    row = makeToolRow(t.id || '', t.name);
    if (t.id) view.tools.set(t.id, row);
    view.turnRows.push(row);
  }
  setToolArgs(row, t.args);
  setToolDiff(row, t);
}

function toolProgress(t) {
  const row = t && t.id ? view.tools.get(t.id) : null;
  if (!row || !t.output) return;
  if (!row.progress) {
    row.progress = el('pre', 'progress');
    row.body.appendChild(row.progress);
    row.node.open = true;
  }
  row.progress.textContent += t.output.endsWith('\n') ? t.output : t.output + '\n';
  row.progress.scrollTop = row.progress.scrollHeight;
  stick();
}

function toolResult(t) {
  if (!t || t.name === LOCAL_ONLY) return;
  let row = t.id ? view.tools.get(t.id) : null;
  if (!row) {
    if (!t.name) return;
    row = makeToolRow(t.id || '', t.name);
    if (t.id) view.tools.set(t.id, row);
    view.turnRows.push(row);
  }
  setToolArgs(row, t.args);
  setToolDiff(row, t);
  if (t.changedFiles) row.changedFiles = t.changedFiles;
  finishToolRow(row, t.output, t.err, t.durationMs);
  if (row.name === 'todo_write') refreshSoon('todos');
}

// A call cut off by Stop fails with the cancellation's own words; the user
// asked for it, so it reads as stopped.
function wasStopped(text) {
  const t = String(text || '').trim().toLowerCase();
  return t.startsWith('cancelled:') || t.includes('context canceled') || t.includes('context cancelled');
}

function finishToolRow(row, output, error, ms) {
  if (wasStopped(error) || (!error && wasStopped(output) && output.trim().length < 80)) { error = 'stopped'; output = ''; }
  row.node.dataset.state = error ? 'error' : 'ok';
  row.st.textContent = error ? '✗' : '✓';
  if (row.progress && output) { row.progress.remove(); row.progress = null; }
  // A result that only restates the error ("error: …") is the error, shown once.
  if (error && output && output.includes(error.trim()) && output.replace(error.trim(), '').trim().length < 16) output = '';
  if (output) {
    if (!row.out) { row.out = el('pre', 'out'); row.body.appendChild(row.out); }
    row.out.textContent = output;
  }
  if (error) {
    if (!row.err) { row.err = el('pre', 'err'); row.body.appendChild(row.err); }
    row.err.textContent = error;
  }
  if (ms && !row.meta.textContent) row.meta.textContent = ms < 1000 ? ms + ' ms' : (ms / 1000).toFixed(1) + ' s';
  else if (ms) row.meta.appendChild(el('span', '', '  ' + (ms < 1000 ? ms + ' ms' : (ms / 1000).toFixed(1) + ' s')));
  row.node.open = false;
}

// ---- What a turn changed and cost ----

// The file a call changed: the path it was given, else its diff's header.
function changedPath(row) {
  let a = null;
  try { a = row.args ? JSON.parse(row.args) : null; } catch (e) { a = null; }
  let p = a && typeof a === 'object' ? (a.path || a.file_path || a.filename || '') : '';
  if (!p && row.change.diff) {
    const m = row.change.diff.match(/^\+\+\+ b\/(.*)$/m);
    if (m) p = m[1];
  }
  const root = (view.root || '').replace(/\/+$/, '');
  if (root && p.startsWith(root + '/')) p = p.slice(root.length + 1);
  return p;
}

// After a turn: the files its calls changed, each with its counts, each
// opening the turn's diff of it. Null when the turn changed nothing.
function changesLine(rows) {
  const files = new Map();
  for (const row of rows) {
    if (row.node.dataset.state === 'error') continue;
    // A shell command's files, found by looking: no diff of them was kept.
    for (const p of row.changedFiles || []) if (!files.has(p)) files.set(p, {added: 0, removed: 0, diffs: []});
    if (!row.change) continue;
    const p = changedPath(row);
    if (!p) continue;
    const f = files.get(p) || {added: 0, removed: 0, diffs: []};
    f.added += row.change.added;
    f.removed += row.change.removed;
    if (row.change.diff) f.diffs.push(row.change.diff);
    files.set(p, f);
  }
  if (!files.size) return null;
  const d = el('div', 'changes');
  d.appendChild(el('span', 'dim', 'changed'));
  for (const [p, f] of files) {
    const b = button(p, 'ghost small file', () => changeDialog(p, f), 'Show what this turn changed in ' + p);
    if (f.added) b.appendChild(el('span', 'add', ' +' + f.added));
    if (f.removed) b.appendChild(el('span', 'del', ' −' + f.removed));
    d.appendChild(b);
  }
  return d;
}

function changeDialog(p, f) {
  openDialog((d) => {
    d.classList.add('change-diff');
    d.appendChild(el('h2', '', p));
    d.appendChild(el('div', 'dim', 'What this turn changed:'));
    d.appendChild(diffNode(f.diffs.join('\n') || '(no diff was recorded)'));
    const now = el('div');
    const acts = el('div', 'acts');
    acts.append(button('Diff against git now', 'ghost', async () => {
      now.textContent = '';
      try {
        const r = await get('changes/diff', {path: p});
        now.appendChild(r && r.diff ? diffNode(r.diff) : el('div', 'dim', 'no difference from git'));
      } catch (e) { now.appendChild(el('div', 'err', 'Could not read the diff: ' + e.message)); }
    }), button('Close', '', closeDialog));
    d.append(now, acts);
  });
}

// The turn's model calls: tokens sent and received, and the cost where the
// provider has prices. Null without usage.
function addUsage(sum, u) {
  if (!u) return;
  sum.input += u.promptTokens || 0;
  sum.output += u.completionTokens || 0;
  if (u.cost) { sum.cost += Number(u.cost) || 0; sum.currency = u.currencyCode || u.currency || sum.currency; }
}
// A code stands apart from the amount ("USD 0.0022"), a symbol does not ("$0.0022").
function money(amount, currency) {
  const c = currency || '';
  const n = Number(amount);
  return (/^[A-Za-z]{3}$/.test(c) ? c + ' ' : c) + (n >= 1 ? n.toFixed(2) : String(Number(n.toPrecision(2))));
}
function newUsage() { return {input: 0, output: 0, cost: 0, currency: ''}; }
function usageLine(sum) {
  if (!sum || (!sum.input && !sum.output)) return null;
  let t = fmtTokens(sum.input) + ' in · ' + fmtTokens(sum.output) + ' out';
  if (sum.cost > 0) t += ' · ' + money(sum.cost, sum.currency);
  const d = el('div', 'turn-usage', t);
  d.title = 'This turn\'s model calls: tokens sent and received' + (sum.cost > 0 ? ', and their cost' : '');
  return d;
}

// ---- Cards ----

function closeCards(note) {
  for (const [id, c] of view.cards) {
    c.classList.add('done');
    for (const b of c.querySelectorAll('button')) b.disabled = true;
    if (note) c.appendChild(el('div', 'reason', note));
    view.cards.delete(id);
  }
  updateState();
}

// The words of the program's core, in the page's own: the tool mode the
// picker calls "full access".
function pageWords(text) {
  return String(text || '').replace(/\buse YOLO\b/g, 'switch Tools to full access').replace(/\bYOLO\b/g, 'full access');
}

// What an approval will do, from the call's own arguments: the change of a
// file edit drawn as the tool row draws its diff, the command of a shell call.
function approvalPreview(a) {
  let args;
  try { args = JSON.parse(a.rawInput || ''); } catch (e) { return null; }
  if (!args || typeof args !== 'object') return null;
  const lines = (prefix, text) => String(text).replace(/\n$/, '').split('\n').map((l) => prefix + l);
  let diff = [];
  if (typeof args.old_string === 'string' && typeof args.new_string === 'string') {
    diff = lines('-', args.old_string).concat(lines('+', args.new_string));
  } else if (Array.isArray(args.edits)) {
    for (const e of args.edits) {
      if (!e || typeof e.old_string !== 'string' || typeof e.new_string !== 'string') continue;
      if (diff.length) diff.push('@@');
      diff = diff.concat(lines('-', e.old_string), lines('+', e.new_string));
    }
  } else if (typeof args.content === 'string' && (a.tool === 'write_file' || a.tool === 'create_file')) {
    diff = lines('+', args.content);
  } else if (typeof args.patch === 'string' || (typeof args.input === 'string' && a.tool === 'apply_patch')) {
    diff = String(args.patch || args.input).split('\n');
  } else if (typeof args.command === 'string' && args.command !== a.subject) {
    return el('pre', 'command', args.command);
  }
  if (!diff.length) return null;
  if (diff.length > 400) diff = diff.slice(0, 400).concat(['… ' + (diff.length - 400) + ' more lines']);
  return diffNode(diff.join('\n'));
}

function approvalCard(a) {
  if (!a || !a.id || view.cards.has(a.id)) return;
  const c = el('div', 'card approval');
  c.dataset.id = a.id;
  c.appendChild(el('div', 'head', 'Allow ' + (a.tool || 'this tool') + '?'));
  if (a.subject) c.appendChild(el('code', '', a.subject));
  const preview = approvalPreview(a);
  if (preview) c.appendChild(preview);
  if (a.reason) c.appendChild(el('div', 'reason', pageWords(a.reason)));
  const acts = el('div', 'acts');
  const answer = async (allow, session, persist, label) => {
    for (const b of acts.querySelectorAll('button')) b.disabled = true;
    try {
      await post('approve', {id: a.id, allow, session, persist});
      c.classList.add('done');
      c.appendChild(el('div', 'reason', label));
      view.cards.delete(a.id);
      updateState();
    } catch (e) {
      for (const b of acts.querySelectorAll('button')) b.disabled = false;
      showError('approval', e);
    }
  };
  acts.append(
    button('Allow once', 'allow', () => answer(true, false, false, 'allowed once')),
    button('Allow for this session', 'ghost session', () => answer(true, true, false, 'allowed for this session')),
    button('Always allow', 'ghost persist', () => answer(true, false, true, 'always allowed')),
    button('Deny', 'ghost deny', () => answer(false, false, false, 'denied')));
  c.appendChild(acts);
  if (view.live) settleLive();
  view.cards.set(a.id, c);
  following = true;
  place(c);
  updateState();
}

function askCard(a) {
  if (!a || !a.id || view.cards.has(a.id)) return;
  const c = el('div', 'card ask');
  const picks = {};
  for (const q of a.questions || []) {
    picks[q.id] = [];
    c.appendChild(el('div', 'head', (q.header ? q.header + ': ' : '') + q.prompt));
    const acts = el('div', 'acts');
    for (const o of q.options || []) {
      const b = button(o.label, 'opt', () => {
        const p = picks[q.id];
        const i = p.indexOf(o.label);
        if (q.multi) { if (i < 0) p.push(o.label); else p.splice(i, 1); } else { p.length = 0; p.push(o.label); }
        for (const x of acts.children) x.classList.toggle('on', p.includes(x.dataset.label));
      }, o.description);
      b.dataset.label = o.label;
      acts.appendChild(b);
    }
    c.appendChild(acts);
  }
  const send = async (skip) => {
    const answers = Object.keys(picks).map((k) => ({QuestionID: k, Selected: skip ? [] : picks[k]}));
    try {
      await post('answer', {id: a.id, answers});
      c.classList.add('done');
      for (const b of c.querySelectorAll('button')) b.disabled = true;
      view.cards.delete(a.id);
      updateState();
    } catch (e) { showError('answer', e); }
  };
  const acts = el('div', 'acts');
  acts.append(button('Answer', '', () => send(false)), button('Skip and stop the turn', 'ghost', () => send(true)));
  c.appendChild(acts);
  if (view.live) settleLive();
  view.cards.set(a.id, c);
  following = true;
  place(c);
  updateState();
}

// ---- Extension forms ----

// A form an extension showed, drawn from the fields it declared and answered
// through the extensions' submit route. The same surface shown again
// replaces the one before; one answered stays, marked sent.
const extensionForms = new Map();
function formField(f) {
  const d = f.default;
  if (f.kind === 'confirm') {
    const c = el('input');
    c.type = 'checkbox';
    c.checked = d === true;
    return {node: c, value: () => c.checked, empty: () => false};
  }
  if (f.kind === 'select') {
    const s = el('select');
    for (const o of ['', ...(f.options || [])]) {
      const opt = el('option', '', o === '' ? '(choose)' : o);
      opt.value = o;
      s.appendChild(opt);
    }
    s.value = typeof d === 'string' && (f.options || []).includes(d) ? d : '';
    return {node: s, value: () => s.value, empty: () => s.value === ''};
  }
  if (f.kind === 'multiselect') {
    const box = el('div', 'ext-picks'), picks = [];
    for (const o of f.options || []) {
      const c = el('input');
      c.type = 'checkbox';
      c.value = o;
      c.checked = Array.isArray(d) && d.includes(o);
      const l = el('label', 'ext-pick');
      l.append(c, el('span', '', o));
      box.appendChild(l);
      picks.push(c);
    }
    const value = () => picks.filter((c) => c.checked).map((c) => c.value);
    return {node: box, value, empty: () => !value().length};
  }
  const t = el('input');
  t.type = 'text';
  t.value = typeof d === 'string' ? d : d === undefined || d === null ? '' : JSON.stringify(d);
  return {node: t, value: () => t.value, empty: () => !t.value.trim()};
}
function extensionSurface(x) {
  if (!x || x.kind !== 'form' || !x.form || !x.pluginId || !x.surfaceId) return;
  const id = x.pluginId + '\n' + x.surfaceId;
  const c = el('div', 'card ext-form');
  c.dataset.plugin = x.pluginId;
  c.dataset.surface = x.surfaceId;
  c.appendChild(el('div', 'head', (x.form.title || x.surfaceId) + ' (' + x.pluginId + ')'));
  if (x.form.message) c.appendChild(el('div', 'reason', x.form.message));
  const fields = [];
  for (const f of x.form.fields || []) {
    if (!f || !f.key) continue;
    const field = formField(f);
    field.node.name = f.key;
    field.key = f.key;
    field.required = !!f.required;
    const l = el('label', 'ext-field');
    l.append(el('span', '', (f.label || f.key) + (f.required ? ' *' : '')), field.node);
    c.appendChild(l);
    fields.push(field);
  }
  const note = el('div', 'reason');
  const acts = el('div', 'acts');
  const send = button('Submit', 'allow', async () => {
    const missing = fields.filter((f) => f.required && f.empty()).map((f) => f.key);
    if (missing.length) { note.textContent = 'to fill in: ' + missing.join(', '); return; }
    const values = {};
    for (const f of fields) values[f.key] = f.value();
    send.disabled = true;
    note.textContent = '';
    try {
      await post('extensions/submit', {pluginId: x.pluginId, surfaceId: x.surfaceId, values});
      c.classList.add('done');
      for (const n of c.querySelectorAll('input,select,button')) n.disabled = true;
      note.textContent = 'sent';
    } catch (e) {
      send.disabled = false;
      note.textContent = e && e.message ? e.message : String(e);
    }
  });
  acts.appendChild(send);
  c.append(acts, note);
  const old = extensionForms.get(id);
  extensionForms.set(id, c);
  if (old && old.isConnected) old.replaceWith(c);
  else place(c);
}

// ---- Events ----

// Why a turn was stopped, when it was not the user: the server going down
// reads as it reads after a resume.
function stopReason(err) {
  return /server was stopped/i.test(String(err || '')) ? 'the server was stopped' : '';
}

// How a turn's error reads: work the turn left undone is what is left to do,
// not a failure of the program.
function turnErrorLine(err) {
  const m = /^final-answer readiness failed(?: \d+ times?)?(?:: ([\s\S]*))?$/.exec(String(err).trim());
  if (m) return el('div', 'msg notice warn left', 'Left to do: ' + (m[1] || 'the turn ended before its work was done') + '. Ask again to continue.');
  return el('div', 'msg err', 'error: ' + err);
}

function turnDone(e) {
  const why = stopReason(e.err);
  if (e.cancelled || why || wasStopped(e.err)) {
    e = Object.assign({}, e, {cancelled: true});
    const node = settleLive();
    if (node) node.classList.add('stopped');
    place(el('div', 'turn-end stopped', 'stopped' + (why ? ': ' + why : '')));
  } else {
    settleLive();
  }
  for (const row of view.tools.values()) {
    if (row.node.dataset.state === 'running') finishToolRow(row, '', e.cancelled ? 'stopped' : 'no result', 0);
  }
  if (e.err && !e.cancelled) place(turnErrorLine(e.err));
  const changed = changesLine(view.turnRows), spent = usageLine(view.turnUsage);
  if (changed) place(changed);
  if (spent) place(spent);
  view.turnRows = [];
  view.turnUsage = newUsage();
  hideQueueBar(true);
  closeCards(e.cancelled ? 'the turn was stopped' : 'the turn ended');
  view.running = false;
  view.runningChanges++;
  view.fold = null;
  view.parts = [];
  view.retryLine = null;
  updateState();
  if (view.gap) { view.gap = false; loadHistory(true); }
  view.dropped = false;
  refreshSoon('status', 'todos', 'checkpoints', 'sessions', 'branches', 'inbox', 'changes');
}

// A notice for the user, shown once however often it is told (live, in the
// replay of what came before the page connected, in the status's warnings).
function noticeOnce(text, warn, before, key) {
  view.noticesShown = view.noticesShown || new Set();
  key = key || text;
  if (view.noticesShown.has(key)) return;
  view.noticesShown.add(key);
  const n = el('div', 'msg notice' + (warn ? ' warn' : ''), text);
  if (before && before.following) before.following.after(n);
  else if (before && before.parentNode) before.parentNode.insertBefore(n, before);
  else place(n);
}

// A warning whose cause is gone (a configuration written since, say) is taken
// back where it was drawn.
const WITHDRAWN = 'config.warning_withdrawn', WITHDRAWN_LEAD = 'no longer holds: ';
// Each decision is its own line, however alike two read.
function decisionKey(e) {
  return 'decision:' + ((e.decisionReceipt && e.decisionReceipt.id) || e.text);
}

function withdrawNotice(text) {
  const warning = String(text || '').startsWith(WITHDRAWN_LEAD) ? text.slice(WITHDRAWN_LEAD.length) : text;
  if (view.noticesShown) view.noticesShown.delete(warning);
  for (const n of logBox.querySelectorAll('.msg.notice.warn')) if (n.textContent === warning) n.remove();
}

// The notices told before this page connected, each drawn where it happened:
// before the user turns that started after it. A warning taken back later in
// the replay is not drawn at all.
function replayNotices(frames) {
  const withdrawn = new Set();
  for (const f of frames) if (f.kind === 'notice' && f.code === WITHDRAWN) withdrawn.add(String(f.text || '').slice(WITHDRAWN_LEAD.length));
  const users = [...logBox.querySelectorAll('.msg.user')];
  let startsAfter = frames.filter((f) => f.kind === 'turn_started').length;
  let lastCall = '';
  for (const f of frames) {
    if (f.kind === 'turn_started') { startsAfter--; continue; }
    if (f.kind === 'tool_dispatch' && f.tool && f.tool.id) lastCall = f.tool.id;
    // A decision stands after the call that asked for it.
    if (f.kind === 'notice' && f.code === 'decision_receipt' && lastCall) {
      const row = [...logBox.querySelectorAll('.tool')].find((n) => n.dataset.id === lastCall);
      if (row) { noticeOnce(f.text, false, {following: row}, decisionKey(f)); continue; }
    }
    // A notice with a prompt behind it is part of the transcript, drawn from it.
    if (f.kind !== 'notice' || !f.text || f.detail || f.code === WITHDRAWN || (f.audience && f.audience !== 'user')) continue;
    if (withdrawn.has(f.text)) continue;
    noticeOnce(f.text, f.level === 'warn', startsAfter > 0 ? users[users.length - startsAfter] : null);
  }
}

function endReasoning() {
  if (view.reasoning) view.reasoning.node.open = false;
  view.reasoning = null;
}

// Frames were lost (the server's ring or this page's queue ran over): the
// transcript is read again once no turn is drawing into it.
function noteGap() {
  view.gaps = (view.gaps || 0) + 1;
  if (view.running) view.gap = true;
  else loadHistory(true);
}

function onEvent(e) {
  // The gap marker carries the number of the first frame that follows it.
  if (e.kind === 'stream_gap') { noteGap(); return; }
  if (e.kind === 'stream_watermark') return;
  if (e.seq) {
    if (e.seq <= view.lastSeq) return;
    if (view.lastSeq > 0 && e.seq > view.lastSeq + 1) noteGap();
    view.lastSeq = e.seq;
  }
  switch (e.kind) {
    case 'turn_started':
      // A continuation starts again inside the running turn: one turn still.
      if (!view.running) {
        view.turnRows = []; view.turnUsage = newUsage();
        if (!view.ownStart) queuedBubble();
      }
      view.ownStart = false;
      setRunning(true);
      break;
    case 'reasoning': {
      if (!view.reasoning) {
        // Open while the model thinks, folded once it answers.
        view.reasoning = reasoningNode('');
        view.reasoning.node.open = true;
        place(view.reasoning.node);
      }
      view.reasoning.text += e.reasoning || e.text || '';
      view.reasoning.body.textContent = view.reasoning.text;
      stick();
      break;
    }
    case 'text':
      if (!view.running) setRunning(true);
      endReasoning();
      liveAnswer().text += e.text || '';
      drawLive();
      break;
    case 'message': {
      // The whole answer of one model response: it replaces what streamed,
      // which a cut connection may have left short.
      endReasoning();
      if (e.text) wholeAnswer(e.text);
      else view.parts = [];
      break;
    }
    case 'tool_dispatch': endReasoning(); toolDispatch(e.tool); break;
    case 'tool_progress': toolProgress(e.tool); break;
    case 'tool_result': toolResult(e.tool); break;
    case 'approval_request': approvalCard(e.approval); break;
    case 'ask_request': askCard(e.ask); break;
    case 'extension_surface': extensionSurface(e.extension); break;
    case 'notice': {
      if (!e.text) break;
      if (e.code === WITHDRAWN) { withdrawNotice(e.text); break; }
      if (e.code === 'decision_receipt') { noticeOnce(e.text, false, null, decisionKey(e)); break; }
      // A message a prompt hook kept from the model goes back to the
      // composer, unless the user has begun another one there.
      if (e.code === 'prompt.not_sent' && e.detail && !input.value.trim()) input.value = e.detail;
      // A notice with the program's own prompt behind it stands in the
      // transcript, each time it is told.
      if (e.detail && (!e.audience || e.audience === 'user')) { if (view.live) settleLive(); place(programLine(e.text, false, e.detail)); break; }
      if (e.audience && e.audience !== 'user') {
        foldFor().appendChild(el('div', 'msg notice' + (e.level === 'warn' ? ' warn' : ''), e.text));
      } else {
        noticeOnce(e.text, e.level === 'warn');
      }
      break;
    }
    case 'retrying': {
      // One line per turn, told again at each retry.
      const text = e.text || 'retrying…';
      if (view.retryLine && view.retryLine.isConnected) view.retryLine.textContent = text;
      else { view.retryLine = el('div', 'msg notice warn retry', text); place(view.retryLine); }
      break;
    }
    case 'steer': if (e.text) place(programLine('↪ ' + e.text, true)); break;
    case 'compaction_started': place(el('div', 'msg notice', 'folding older conversation…')); break;
    case 'compaction_done': place(programLine('older conversation folded')); break;
    case 'turn_phase': if (e.phase) $('state').title = e.phase; break;
    case 'usage':
      addUsage(view.turnUsage, e.usage);
      if (view.sessionSpent) addUsage(view.sessionSpent, e.usage);
      refreshSoon('status');
      break;
    case 'turn_done': turnDone(e); break;
    case 'inbox_changed': refreshSoon('inbox'); break;
  }
}

// ---- The event stream ----

let source = null, connectedOnce = false, syncing = false, held = [], retryMs = 250, retryTimer = 0;

// Read with fetch, not EventSource, so that the stream carries the token
// header like every other request.
function connect() {
  clearTimeout(retryTimer);
  if (source) source.close();
  const query = view.lastSeq > 0 ? '?lastEventId=' + view.lastSeq : '';
  const ctl = new AbortController();
  const es = {close: () => ctl.abort()};
  source = es;
  syncing = true;
  held = [];
  const dispatch = (data) => {
    if (source !== es) return;
    let e;
    try { e = JSON.parse(data); } catch (err) { return; }
    if (syncing) held.push(e); else onEvent(e);
  };
  const failed = () => {
    if (source !== es) return;
    // The page reconnects itself, from the last numbered frame it saw.
    es.close();
    source = null;
    if (view.running) view.dropped = true;
    setConnection(false);
    retryTimer = setTimeout(reconnect, retryMs);
    retryMs = Math.min(retryMs * 2, 4000);
  };
  (async () => {
    let r;
    try {
      r = await fetch(prefix + 'events' + query, {credentials: 'same-origin', cache: 'no-store', signal: ctl.signal,
        headers: withToken({Accept: 'text/event-stream'})});
    } catch (e) { return failed(); }
    if (source !== es) return;
    if (r.status === 401) { source = null; askForToken(); return; }
    if (!r.ok || !r.body) return failed();
    resync();
    const reader = r.body.getReader(), decoder = new TextDecoder();
    let buf = '', data = [];
    try {
      for (;;) {
        const {value, done} = await reader.read();
        if (done || source !== es) break;
        buf += decoder.decode(value, {stream: true});
        for (let nl; (nl = buf.indexOf('\n')) >= 0;) {
          let line = buf.slice(0, nl);
          buf = buf.slice(nl + 1);
          if (line.endsWith('\r')) line = line.slice(0, -1);
          if (line === '') {
            if (data.length) dispatch(data.join('\n'));
            data = [];
          } else if (line.startsWith('data:')) {
            data.push(line.slice(line[5] === ' ' ? 6 : 5));
          }
        }
      }
    } catch (e) { /* cut or closed */ }
    failed();
  })();
}

async function reconnect() {
  try {
    await get('status');
  } catch (e) {
    if (e.status === 401) return; // the token dialog reconnects
    retryTimer = setTimeout(reconnect, retryMs);
    retryMs = Math.min(retryMs * 2, 4000);
    return;
  }
  connect();
}

// Once the stream is open: a server that started afresh (its numbering is
// behind ours, or it holds another session) means the page reads everything again.
async function resync() {
  let status, replay;
  try {
    [status, replay] = await Promise.all([get('status'), get('events/replay', {lastEventId: BIG})]);
  } catch (e) {
    syncing = false;
    return;
  }
  retryMs = 250;
  const restarted = connectedOnce && (replay.watermark < view.lastSeq ||
    (view.sessionPath && (status.sessionPath || '') !== view.sessionPath));
  const pending = held;
  held = [];
  syncing = false;
  setConnection(true);
  // Read afresh, the transcript holds what the frames so far would draw.
  if (restarted) {
    view.dropped = view.gap = view.missed = false;
    const reopened = await reopenSession(view.sessionPath);
    await loadAll();
    if (reopened) {
      try { view.lastSeq = (await get('events/replay', {lastEventId: BIG})).watermark; } catch (e) { view.lastSeq = replay.watermark; }
    } else {
      view.lastSeq = replay.watermark;
    }
    place(el('div', 'msg notice', reopened ? 'The server restarted; this session is open again.' : 'The server restarted; this is its session now.'));
    if (reopened) status = await get('status').catch(() => status);
  } else if (view.dropped && !status.running) {
    // The turn ended while the page was away: the transcript says how.
    view.dropped = false;
    await loadHistory(true);
    view.lastSeq = Math.max(view.lastSeq, replay.watermark);
    place(el('div', 'gapnote', 'The connection dropped during the last answer; this is the transcript read again.'));
  }
  if (view.missed) {
    // Panels whose reads failed while the server was away.
    view.missed = false;
    loadAll();
  }
  connectedOnce = true;
  applyStatus(status);
  for (const e of pending) onEvent(e);
}

function setConnection(up) {
  view.online = up;
  updateState();
}

function setRunning(on) {
  view.running = on;
  view.runningChanges++;
  updateState();
}

function updateState() {
  const s = $('state');
  let state = 'idle', label = 'ready';
  $('away').hidden = view.online !== false;
  if (view.online === false) { state = 'offline'; label = 'reconnecting…'; }
  else if (view.cards.size) { state = 'waiting'; label = 'waiting for you'; }
  else if (view.running) { state = 'running'; label = 'working…'; }
  s.dataset.state = state;
  s.textContent = label;
  $('stop').hidden = !view.running;
  $('send').textContent = view.running ? 'Queue' : 'Send';
}

// ---- Reading the session ----

let historyTag = '', historyFailed = null;

async function loadHistory(force) {
  let r, messages;
  const failed = (err) => {
    if (isAway(err)) { view.missed = true; return; }
    // Held here, not looked up by id: the page's own elements are never found by name.
    if (!historyFailed || !historyFailed.isConnected) {
      historyFailed = place(el('div', 'msg err'));
      historyFailed.id = 'history-failed';
    }
    loadFailed(historyFailed, 'conversation', err, () => loadHistory(true));
  };
  // The turns' usage comes from the session's event log, read alongside.
  const spent = get('trajectory').then(turnFactsFrom, () => turnFactsFrom([]));
  try {
    r = await fetch(prefix + 'history', {credentials: 'same-origin', headers: withToken(!force && historyTag ? {'If-None-Match': historyTag} : {})});
    if (r.status === 401) { askForToken(); return; }
    if (r.status === 304) return;
    if (!r.ok) throw new RouteError(r.status, '', (await r.text()).trim() || r.statusText);
    messages = await r.json();
  } catch (e) { failed(e); return; }
  historyTag = r.headers.get('ETag') || '';
  renderHistory(messages || [], await spent);
}

// What the transcript does not keep, from the session's event log, as the
// live view had it: usage by turn (the usage events between a turn's start
// and its end, keyed by the turn's checkpoint number, the user turn it
// answered; a turn told twice after a rewind keeps the last) and each
// call's running time.
function turnFactsFrom(events) {
  const usage = new Map(), durations = new Map(), changedFiles = new Map(), total = newUsage();
  let sum = null;
  for (const e of Array.isArray(events) ? events : []) {
    if (e.kind === 'usage') addUsage(total, e.usage);
    if (e.kind === 'turn_started') sum = sum || newUsage();
    else if (e.kind === 'usage' && sum) addUsage(sum, e.usage);
    else if (e.kind === 'tool_result' && e.tool && e.tool.id) {
      if (e.tool.durationMs) durations.set(e.tool.id, e.tool.durationMs);
      if (e.tool.changedFiles) changedFiles.set(e.tool.id, e.tool.changedFiles);
    }
    else if (e.kind === 'turn_done') {
      if (sum && e.checkpointTurn !== undefined) usage.set(e.checkpointTurn, sum);
      sum = null;
    }
  }
  return {usage, durations, changedFiles, total};
}

// A long transcript is drawn from its end: the last messages at once, the
// older ones in slices above them while the page stays usable.
const TAIL = 120, SLICE = 100;
let historyDraw = 0;

function renderHistory(messages, spent) {
  resetView();
  const draw = ++historyDraw;
  const rows = new Map();
  // The user turn each message belongs to, counted from the start.
  const turnOf = new Array(messages.length);
  for (let i = 0, k = -1; i < messages.length; i++) { if (messages[i].role === 'user') k++; turnOf[i] = k; }
  const facts = spent || turnFactsFrom([]);
  const ctx = {rows, turnOf, spent: facts.usage, durations: facts.durations, changedFiles: facts.changedFiles || new Map()};
  view.sessionSpent = facts.total;
  drawMeters();
  let cut = Math.max(0, messages.length - TAIL);
  while (cut > 0 && messages[cut].role !== 'user') cut--;
  const tail = el('div', 'part');
  renderMessages(messages, cut, messages.length, tail, ctx);
  logBox.appendChild(tail);
  // A form an extension showed is no part of the transcript: one still
  // waiting for its answer comes back below it.
  for (const form of extensionForms.values()) if (!form.classList.contains('done')) logBox.appendChild(form);
  following = true;
  $('follow').hidden = true;
  toBottom();
  let end = cut, above = tail;
  const more = () => {
    if (draw !== historyDraw || end <= 0) return;
    let from = Math.max(0, end - SLICE);
    while (from > 0 && messages[from].role !== 'user') from--;
    const part = el('div', 'part');
    renderMessages(messages, from, end, part, ctx);
    const before = logBox.scrollHeight;
    logBox.insertBefore(part, above);
    if (following) toBottom(); else { logBox.scrollTop += logBox.scrollHeight - before; lastTop = logBox.scrollTop; }
    above = part;
    end = from;
    later(more);
  };
  later(more);
}

// After the next frame is painted, so the slices never hold up what the user sees.
function later(fn) {
  if (window.requestIdleCallback) requestIdleCallback(fn, {timeout: 250});
  else requestAnimationFrame(() => setTimeout(fn, 0));
}

function renderMessages(messages, from, to, box, ctx) {
  const rows = ctx.rows;
  let fold = null;
  // The turn being drawn: its rows, for the lines drawn after it.
  let turnRows = [], turn = from < to ? ctx.turnOf[from] : -1;
  const endTurn = () => {
    const changed = changesLine(turnRows), spent = turn >= 0 ? usageLine(ctx.spent.get(turn)) : null;
    if (changed) box.appendChild(changed);
    if (spent) box.appendChild(spent);
    turnRows = [];
  };
  const foldInto = () => {
    if (!fold) {
      fold = el('details', 'fold');
      fold.appendChild(el('summary', '', FOLD_LABEL));
      box.appendChild(fold);
    }
    return fold;
  };
  const settle = [];
  for (let i = from; i < to; i++) {
    const h = messages[i];
    if (h.role === 'system') continue;
    if (h.role === 'user') {
      if (i > from) endTurn();
      turn = ctx.turnOf[i];
      box.appendChild(userBubble(h.content, h.images));
      fold = null;
      continue;
    }
    if (h.role === 'notice') { box.appendChild(programLine(h.content, !h.program, h.detail)); continue; }
    if (h.role === 'tool') {
      if (h.toolName === LOCAL_ONLY || h.toolCallId === LOCAL_ONLY) continue;
      let row = rows.get(h.toolCallId);
      if (!row) row = makeToolRow(h.toolCallId, h.toolName || 'tool', BOOKKEEPING.has(h.toolName) ? foldInto() : box);
      if (h.stopped) { finishToolRow(row, '', h.content || 'stopped', 0); stoppedEnd(h); continue; }
      // A stored result keeps only the text; the host writes a failure as "error: …".
      const failed = /^error: /.test(h.content || '');
      if (ctx.changedFiles.has(h.toolCallId)) row.changedFiles = ctx.changedFiles.get(h.toolCallId);
      finishToolRow(row, failed ? '' : h.content, failed ? h.content.slice(7) : '', ctx.durations.get(h.toolCallId) || 0);
      continue;
    }
    if (h.reasoning) box.appendChild(reasoningNode(h.reasoning).node);
    if (h.content) box.appendChild(answerNode(h.content, h.stopped));
    for (const c of h.toolCalls || []) {
      if (c.name === LOCAL_ONLY) continue;
      const book = BOOKKEEPING.has(c.name);
      const row = makeToolRow(c.id, c.name, book ? foldInto() : box);
      setToolArgs(row, c.arguments);
      setToolDiff(row, c);
      row.stopped = !!h.stopped;
      rows.set(c.id, row);
      settle.push(row);
      turnRows.push(row);
    }
    stoppedEnd(h);
  }
  // Calls that never got a result are not running: their turn is over, and
  // a stopped turn's calls were stopped, as the live view said.
  for (const row of settle) {
    if (row.node.dataset.state !== 'running') continue;
    if (row.stopped) finishToolRow(row, '', 'stopped', 0);
    else { row.node.dataset.state = 'ok'; row.st.textContent = '·'; }
  }
  if (from < to) endTurn();
  // The stopped turn ends where the live one did: after what it left.
  function stoppedEnd(h) {
    if (!h.turnStopped) return;
    for (const row of settle) if (row.stopped && row.node.dataset.state === 'running') finishToolRow(row, '', 'stopped', 0);
    // Why, when the program knows (the server was stopped).
    box.appendChild(el('div', 'turn-end stopped', 'stopped' + (h.interrupted ? ': ' + h.interrupted : '')));
  }
}

// stale: running changed while the status was on its way, so what the status
// says of it is older than what the page shows.
function applyStatus(s, stale) {
  if (!s) return;
  for (const w of s.loadWarnings || []) noticeOnce(w, true);
  view.sessionPath = s.sessionPath || '';
  keepSession(view.sessionPath);
  if (!stale && s.running !== undefined && !view.running !== !s.running) setRunning(!!s.running);
  const mode = s.toolApprovalMode || 'ask';
  $('mode').value = mode;
  $('ctx').textContent = s.window ? 'context ' + fmtTokens(s.used || 0) + ' / ' + fmtTokens(s.window) : '';
  const t = s.sessionTokens || {};
  const q = s.sessionCostQuote || {};
  const money = q.selected || q.original || {};
  view.statusSpent = {input: t.input || 0, output: t.output || 0, cost: Number(money.amount) || 0, currency: money.currency || ''};
  drawMeters();
  if ((s.workspaceRoot || '') !== view.root) {
    view.root = s.workspaceRoot || '';
    renameDiffHeaders();
  }
  $('where').textContent = s.workspaceRoot || '';
  $('where').title = s.sessionPath || '';
}

// The session's totals: the server counts what it saw since it started or
// the session was opened; the session's event log holds the turns before
// (a resumed session, a restart). The fuller of the two is shown.
function drawMeters() {
  const a = view.statusSpent || newUsage(), b = view.sessionSpent || newUsage();
  const t = b.input > a.input ? b : a;
  $('tokens').textContent = t.input || t.output ? fmtTokens(t.input) + ' in · ' + fmtTokens(t.output) + ' out' : '';
  $('cost').textContent = t.cost > 0 ? 'cost ' + money(t.cost, t.currency) : '';
}

function fmtTokens(n) {
  return n >= 1000 ? (n / 1000).toFixed(n >= 10000 ? 0 : 1) + 'k' : String(n);
}

async function loadStatus() {
  const box = $('status-failed');
  let s;
  const changes = view.runningChanges;
  try { s = await get('status'); } catch (e) { loadFailed(box, 'status', e, loadStatus); return; }
  box.textContent = '';
  applyStatus(s, view.runningChanges !== changes);
}

// When a session was last written: the time today, the date before.
function sessionDate(text) {
  const d = new Date(text);
  if (isNaN(d)) return '';
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'});
  return d.toLocaleDateString([], {day: 'numeric', month: 'short', year: d.getFullYear() === now.getFullYear() ? undefined : 'numeric'});
}

// The session this tab shows, kept in the tab: a server that restarted opens
// a fresh session, and the page reopens the one it was showing instead.
const SESSION_KEY = 'quillmot_session:' + prefix;
function keptSession() {
  try { return sessionStorage.getItem(SESSION_KEY) || ''; } catch (e) { return ''; }
}
function keepSession(path) {
  try { sessionStorage.setItem(SESSION_KEY, path || ''); } catch (e) { /* not kept */ }
}
// Only over a session that holds nothing yet: a session another tab opened stays.
async function reopenSession(path) {
  if (!path) return false;
  try {
    const s = await get('status');
    if ((s.sessionPath || '') === path || s.running) return false;
    if (s.sessionPath) {
      const h = await get('history');
      if (Array.isArray(h) && h.length) return false;
    }
    await post('resume', {path});
    return true;
  } catch (e) { return false; }
}

async function loadSessions() {
  let list;
  const box = $('sessions');
  try { list = await get('sessions'); } catch (e) { loadFailed(box, 'sessions', e, loadSessions); return; }
  box.textContent = '';
  for (const s of list || []) {
    const row = el('div', 'row sess' + (s.current ? ' cur' : ''));
    row.dataset.name = s.name;
    row.appendChild(el('span', 't', s.title || s.name));
    if (s.modTime) row.appendChild(el('span', 'when', sessionDate(s.modTime)));
    if (s.turns) row.appendChild(el('span', 'n', String(s.turns)));
    row.appendChild(button('✕', 'ghost small x', (ev) => {
      ev.stopPropagation();
      confirmDialog('Delete session', 'Delete "' + (s.title || s.name) + '" and its files?', 'Delete', async () => {
        try { await post('delete-session', {name: s.name}); } catch (e) { showError('delete', e); }
        loadSessions();
      });
    }, 'Delete this session'));
    row.onclick = async () => {
      if (s.current) return;
      try {
        await post('resume', {path: s.path});
        await loadAll();
      } catch (e) { showError('resume', e); }
    };
    box.appendChild(row);
  }
  if (!box.children.length) box.appendChild(el('div', 'dim', 'none yet'));
}

async function loadTodos() {
  let list;
  const box = $('todos');
  try { list = await get('todos'); } catch (e) { loadFailed(box, 'todos', e, loadTodos); return; }
  box.textContent = '';
  for (const t of list || []) {
    const d = el('div', 'item todo ' + t.status, (t.status === 'in_progress' && t.activeForm) ? t.activeForm : t.content);
    d.style.paddingLeft = (0.4 + (t.level || 0)) + 'rem';
    box.appendChild(d);
  }
  if (!box.children.length) box.appendChild(el('div', 'dim', '—'));
}

async function loadCheckpoints() {
  let list;
  const box = $('checkpoints');
  try { list = await get('checkpoints'); } catch (e) { loadFailed(box, 'checkpoints', e, loadCheckpoints); return; }
  box.textContent = '';
  for (const c of list || []) {
    const row = el('div', 'row checkpoint');
    row.dataset.turn = c.turn;
    row.appendChild(el('span', 't', '#' + (c.turn + 1) + ' ' + (c.prompt || '')));
    row.appendChild(el('span', 'n', c.files + (c.files === 1 ? ' file' : ' files')));
    row.appendChild(button('Rewind', 'ghost small rewind', () => rewindDialog(c), 'Go back to before this turn'));
    box.appendChild(row);
  }
  if (!box.children.length) box.appendChild(el('div', 'dim', 'no checkpoints yet'));
}

// The workspace's files that differ from git, each opening its diff.
async function loadChanges() {
  let r;
  const box = $('changes');
  try { r = await get('changes'); } catch (e) { loadFailed(box, 'changes', e, loadChanges); return; }
  box.textContent = '';
  for (const c of (r && r.changes) || []) {
    const row = el('div', 'row change');
    row.dataset.path = c.path;
    row.appendChild(el('span', 't', c.path));
    row.appendChild(el('span', 'n', c.status === '??' ? 'new' : c.status));
    row.title = 'Show the diff of ' + c.path;
    row.onclick = () => gitDiffDialog(c.path);
    box.appendChild(row);
  }
  if (!box.children.length) box.appendChild(el('div', 'dim', r && r.repo === false ? 'not a git repository' : 'no changes'));
}

async function gitDiffDialog(p) {
  let r;
  try { r = await get('changes/diff', {path: p}); } catch (e) { showError('diff', e); return; }
  openDialog((d) => {
    d.classList.add('change-diff');
    d.appendChild(el('h2', '', p));
    d.appendChild(r && r.diff ? diffNode(r.diff) : el('div', 'dim', 'no difference from git'));
    if (r && r.truncated) d.appendChild(el('div', 'dim', 'The diff is longer; this is its start.'));
    const acts = el('div', 'acts');
    acts.appendChild(button('Close', '', closeDialog));
    d.appendChild(acts);
  });
}

async function loadBranches() {
  let r;
  const box = $('branches');
  try { r = await get('branches'); } catch (e) { loadFailed(box, 'branches', e, loadBranches); return; }
  box.textContent = '';
  for (const b of sessionFamily((r && r.branches) || [], view.sessionPath)) {
    const row = el('div', 'row branch');
    row.appendChild(el('span', 't', b.name || b.Preview || b.id || '(branch)'));
    if (b.Turns) row.appendChild(el('span', 'n', String(b.Turns)));
    row.title = b.Preview || '';
    box.appendChild(row);
  }
  if (r && r.tree) box.title = r.tree;
  if (!box.children.length) box.appendChild(el('div', 'dim', 'no branches of this session'));
}

// The branches of the open session: those that share its root. The folder
// lists every session; one with no other member of its family has no branches.
function sessionFamily(all, path) {
  const base = (p) => String(p || '').split(/[\\/]/).pop();
  const byID = new Map(all.filter((b) => b.ID).map((b) => [b.ID, b]));
  const root = (b) => {
    const seen = new Set();
    while (b.ParentID && byID.has(b.ParentID) && !seen.has(b.ID)) { seen.add(b.ID); b = byID.get(b.ParentID); }
    return b.ID || b.Path;
  };
  const current = all.find((b) => b.Path === path) || all.find((b) => path && base(b.Path) === base(path));
  if (!current) return [];
  const mine = root(current);
  const family = all.filter((b) => root(b) === mine);
  return family.length > 1 ? family : [];
}

let models = null;
async function loadModels() {
  const failBox = $('models-failed');
  try { models = await get('models'); } catch (e) { loadFailed(failBox, 'models', e, loadModels); return; }
  failBox.textContent = '';
  const sel = $('model');
  sel.textContent = '';
  let active = null;
  for (const m of models.models || []) {
    const o = el('option', '', m.ref + (m.default ? ' (default)' : ''));
    o.value = m.ref;
    if (m.active) { o.selected = true; active = m; }
    sel.appendChild(o);
  }
  $('model-default').hidden = !active || !!active.default;
  if (!active && (models.current || models.label)) {
    const o = el('option', '', models.current || models.label);
    o.value = '';
    o.selected = true;
    sel.insertBefore(o, sel.firstChild);
  }
  const eff = $('effort');
  eff.textContent = '';
  const levels = (active && active.efforts) || [];
  $('effort-box').hidden = !levels.length;
  if (levels.length && !levels.includes(active.effort)) {
    const o = el('option', '', 'default');
    o.value = '';
    o.selected = true;
    eff.appendChild(o);
  }
  for (const l of levels) {
    const o = el('option', '', l);
    o.value = l;
    if (l === active.effort) o.selected = true;
    eff.appendChild(o);
  }
}

// A turn this page did not start: a queued message the inbox sent. Its
// bubble stands now, before the answer, and takes the message's text once read.
function queuedBubble() {
  const bubble = place(userBubble(''));
  bubble.classList.add('pending');
  (async () => {
    let id = '', text = '';
    const bubbled = view.bubbled = view.bubbled || new Set();
    const seen = view.queuedSeen || new Map();
    try {
      const snap = await get('inbox');
      const items = (snap && snap.items) || [];
      const running = items.find((i) => i.intent !== 'steer' && i.state === 'running' && !bubbled.has(i.id));
      if (running) {
        id = running.id;
        text = running.preview || seen.get(running.id) || '';
      } else {
        // Gone from the queue already (a quick answer): the one this page showed queued.
        const present = new Set(items.map((i) => i.id));
        for (const [sid, preview] of seen) if (!present.has(sid) && !bubbled.has(sid)) { id = sid; text = preview; break; }
      }
      if (id) {
        bubbled.add(id);
        try {
          const full = await request('GET', 'inbox/items/' + encodeURIComponent(id));
          const env = (full && full.envelope) || {};
          text = env.displayText || env.rawText || text;
        } catch (e) { /* the preview stands */ }
      }
    } catch (e) { /* no queue to read */ }
    if (!text) { bubble.remove(); return; }
    bubble.replaceWith(userBubble(text));
  })();
}

async function loadInbox() {
  let snap;
  const box = $('inbox');
  try { snap = await get('inbox'); } catch (e) { $('inbox-box').hidden = false; loadFailed(box, 'queue', e, loadInbox); return; }
  const items = ((snap && snap.items) || []).filter((i) => i.state !== 'done' && i.state !== 'consumed' && i.state !== 'steer_consumed');
  box.textContent = '';
  $('inbox-box').hidden = !items.length;
  for (const i of items) {
    if (i.intent !== 'steer') (view.queuedSeen = view.queuedSeen || new Map()).set(i.id, i.preview || '');
    const row = el('div', 'row queued');
    row.appendChild(el('span', 't', (i.intent === 'steer' ? '↪ ' : '⏭ ') + (i.preview || '')));
    row.appendChild(el('span', 'n', queuedWords(i)));
    row.appendChild(button('✕', 'ghost small x', async () => {
      try { await request('DELETE', 'inbox/items/' + encodeURIComponent(i.id)); } catch (e) { showError('queue', e); }
      loadInbox();
    }, 'Remove from the queue'));
    box.appendChild(row);
  }
}

// What a queued item will do, in words: a steer goes into the running turn,
// anything else waits for the turn to end.
function queuedWords(i) {
  switch (i.state) {
    case 'steer_accepted': return 'steering the running turn';
    case 'running': return 'being answered now';
    case 'blocked': return 'held back: retry or remove it';
    case 'uncertain': return 'may not have been sent: retry or remove it';
  }
  return i.intent === 'steer' ? 'will steer the running turn' : 'will be sent when the turn ends';
}

const loaders = {status: loadStatus, todos: loadTodos, checkpoints: loadCheckpoints, sessions: loadSessions,
  branches: loadBranches, models: loadModels, inbox: loadInbox, changes: loadChanges};
const soon = new Set();
let soonTimer = 0;
function refreshSoon(...names) {
  for (const n of names) soon.add(n);
  if (soonTimer) return;
  soonTimer = setTimeout(() => {
    soonTimer = 0;
    const todo = [...soon];
    soon.clear();
    for (const n of todo) loaders[n]();
  }, 150);
}

async function loadAll() {
  historyTag = '';
  await Promise.all([loadHistory(true), loadStatus(), loadSessions(), loadTodos(), loadCheckpoints(), loadBranches(),
    loadModels(), loadInbox(), loadChanges()]);
}

// ---- Rewind ----

function openDialog(build) {
  const d = $('dialog');
  d.textContent = '';
  // Each dialog starts plain: the last one's kind is not this one's.
  d.className = 'dialog';
  build(d);
  $('overlay').hidden = false;
}
function closeDialog() { $('overlay').hidden = true; $('dialog').textContent = ''; }
$('overlay').addEventListener('click', (ev) => { if (ev.target === $('overlay') && !$('overlay').dataset.locked) closeDialog(); });
document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' && !$('overlay').hidden && !$('overlay').dataset.locked) closeDialog();
});

function confirmDialog(title, text, action, run) {
  openDialog((d) => {
    d.appendChild(el('h2', '', title));
    d.appendChild(el('div', '', text));
    const acts = el('div', 'acts');
    acts.append(button('Cancel', 'ghost', closeDialog), button(action, 'danger', () => { closeDialog(); run(); }));
    d.appendChild(acts);
  });
}

async function rewindDialog(cp) {
  let scope = 'both';
  const show = async () => {
    let plan;
    try { plan = await post('rewind/prepare', {turn: cp.turn, scope}); } catch (e) { closeDialog(); showError('rewind', e); return; }
    openDialog((d) => {
      d.classList.add('rewind-plan');
      d.appendChild(el('h2', '', 'Rewind to before turn #' + (cp.turn + 1)));
      d.appendChild(el('div', 'dim', cp.prompt || ''));
      const pick = el('div', 'acts');
      pick.style.justifyContent = 'flex-start';
      for (const [v, label] of [['both', 'files and conversation'], ['code', 'files only'], ['conversation', 'conversation only']]) {
        const b = button(label, v === scope ? 'small' : 'ghost small', () => { scope = v; show(); });
        b.dataset.scope = v;
        pick.appendChild(b);
      }
      d.appendChild(pick);
      const files = plan.files || [];
      if (plan.canFiles && files.length) {
        d.appendChild(el('div', '', 'Files put back:'));
        const ul = el('ul');
        for (const f of files) ul.appendChild(el('li', '', f));
        d.appendChild(ul);
      }
      for (const c of plan.conflicts || []) d.appendChild(el('div', 'err', (c.path || '') + ': ' + (c.reason || 'conflict')));
      if (plan.disabledReason) d.appendChild(el('div', 'err', plan.disabledReason));
      if (plan.requiresConfirmation) d.appendChild(el('div', 'notice warn', 'Not every change of this turn was recorded; some files may not come back exactly.'));
      const acts = el('div', 'acts');
      const go = button('Rewind', 'danger commit', async () => {
        go.disabled = true;
        try {
          const res = await post('rewind/commit', {planId: plan.planId});
          closeDialog();
          offerUndo(cp, res);
          await loadAll();
        } catch (e) { closeDialog(); showError('rewind', e); }
      });
      const can = (scope === 'conversation' ? plan.canConversation : scope === 'code' ? plan.canFiles : (plan.canFiles || plan.canConversation));
      go.disabled = !can;
      acts.append(button('Cancel', 'ghost', closeDialog), go);
      d.appendChild(acts);
    });
  };
  show();
}

function offerUndo(cp, res) {
  const box = $('undo-box');
  box.textContent = '';
  if (!res || !res.undoAvailable || !res.transactionId) { box.hidden = true; return; }
  box.hidden = false;
  box.appendChild(el('div', 'dim', 'Rewound to before #' + (cp.turn + 1) + '.'));
  box.appendChild(button('Undo the rewind', 'ghost small undo', async () => {
    try {
      await post('rewind/undo', {transactionId: res.transactionId});
      box.hidden = true;
      box.textContent = '';
      await loadAll();
    } catch (e) { showError('undo', e); }
  }));
}

// ---- Composer ----

const input = $('input');

// "/help" is the page's own: the list of typed commands, never a message
// to the model.
async function showHelp() {
  let r;
  try { r = await get('complete', {line: '/', cursor: '1'}); } catch (e) { showError('help', e); return; }
  const box = el('div', 'msg notice help');
  box.appendChild(el('div', '', 'Typed commands (type / to pick one):'));
  const ul = el('ul');
  for (const it of (r && r.items) || []) {
    const li = el('li');
    li.appendChild(el('code', '', it.label));
    if (it.hint) li.appendChild(document.createTextNode('  ' + it.hint));
    ul.appendChild(li);
  }
  box.appendChild(ul);
  place(box);
}

async function submitText(text, retried) {
  if (/^\s*\/(help|\?)\s*$/.test(text)) { showHelp(); return; }
  if (view.running) { queueDialog(text); return; }
  const bubble = place(userBubble(text));
  bubble.classList.add('pending');
  following = true;
  stick();
  try {
    view.ownStart = !/^\s*[/#!]/.test(text);
    await post('submit', {input: text});
    bubble.classList.remove('pending');
    if (!/^\s*[/#!]/.test(text)) setRunning(true);
    else refreshSoon('status', 'models');
  } catch (e) {
    if (e.code === 'busy.session_running' && !view.running && !retried) {
      // The last turn is still landing: ask once more in a moment.
      bubble.remove();
      setTimeout(() => submitText(text, true), 400);
      return;
    }
    bubble.remove();
    if (e.code === 'busy.session_running') { setRunning(true); queueDialog(text); return; }
    input.value = input.value || text;
    showError('', e);
  }
}

// A turn owns the session until it lands: what the user types meanwhile is
// queued for after it, or handed to it as steering.
let queued = '';
function hideQueueBar(giveBack) {
  const bar = $('busy');
  if (bar.hidden) return;
  bar.hidden = true;
  if (giveBack && queued && !input.value) input.value = queued;
  queued = '';
}

function queueDialog(text) {
  queued = text;
  const bar = $('busy');
  bar.textContent = '';
  bar.hidden = false;
  bar.appendChild(el('span', '', 'A turn is running.'));
  const send = async (intent) => {
    bar.hidden = true;
    queued = '';
    try {
      await post('inbox/items', {input: text, intent});
      input.value = '';
      loadInbox();
    } catch (e) { input.value = text; showError('queue', e); }
  };
  bar.append(button('Queue for after it', 'small queue', () => send('followup')),
    button('Steer it now', 'ghost small steer', () => send('steer')),
    button('Keep editing', 'ghost small', () => { hideQueueBar(true); input.focus(); }));
  input.value = '';
}

$('composer').onsubmit = (ev) => {
  ev.preventDefault();
  const text = input.value;
  if (!text.trim()) return;
  hideCompletion();
  input.value = '';
  submitText(text);
};
$('stop').onclick = async () => { try { await post('cancel'); } catch (e) { showError('stop', e); } };
$('newsess').onclick = async () => {
  try { await post('new'); $('undo-box').hidden = true; await loadAll(); } catch (e) { showError('new session', e); }
};
// The pickers change this session only; writing a default is the separate
// "make default" beside each.
$('mode').onchange = async (ev) => {
  const mode = ev.target.value;
  try {
    await post('tool-approval-mode', {mode, default: false});
    // The configuration keeps no "don't ask" default.
    $('mode-default').hidden = mode === 'dontAsk';
  } catch (e) { showError('approval mode', e); }
  loadStatus();
};
$('mode-default').onclick = async () => {
  const mode = $('mode').value;
  try {
    await post('defaults', {toolApprovalMode: mode});
    $('mode-default').hidden = true;
    place(el('div', 'msg notice', 'default tool mode saved: ' + mode + ' (config.toml)'));
  } catch (e) { showError('default tool mode', e); }
};
$('model').onchange = async (ev) => {
  const ref = ev.target.value;
  if (!ref) return;
  $('model').disabled = true;
  try {
    await post('model', {ref, default: false});
    place(el('div', 'msg notice', 'model: ' + ref + ' (this session)'));
  } catch (e) { showError('model', e); }
  $('model').disabled = false;
  loadModels();
  loadStatus();
};
$('model-default').onclick = async () => {
  const ref = $('model').value;
  if (!ref) return;
  try {
    await post('defaults', {model: ref});
    place(el('div', 'msg notice', 'default model saved: ' + ref + ' (config.toml)'));
  } catch (e) { showError('default model', e); }
  loadModels();
};
$('effort').onchange = async (ev) => {
  if (!ev.target.value) return;
  try { await post('effort', {effort: ev.target.value}); place(el('div', 'msg notice', 'effort: ' + ev.target.value)); }
  catch (e) { showError('effort', e); }
  loadModels();
};
$('reload-ext').onclick = async () => {
  try { await post('extensions/reload'); place(el('div', 'msg notice', 'extensions reloaded')); }
  catch (e) { showError('extensions', e); }
};

// ---- Completion of commands and references ----

const comp = {items: [], at: 0, from: 0, to: 0, lineStart: 0, timer: 0, ask: 0};

function currentLine() {
  const v = input.value, cur = input.selectionStart;
  const start = v.lastIndexOf('\n', cur - 1) + 1;
  let end = v.indexOf('\n', cur);
  if (end < 0) end = v.length;
  return {line: v.slice(start, end), cursor: cur - start, start};
}

function wantsCompletion() {
  const {line, cursor} = currentLine();
  const before = line.slice(0, cursor);
  return /^\s*\/\S*(\s.*)?$/.test(before) || /(^|\s)@\S*$/.test(before);
}

async function askCompletion() {
  const {line, cursor, start} = currentLine();
  const ask = ++comp.ask;
  let r;
  try { r = await get('complete', {line, cursor: String(cursor)}); } catch (e) { return; }
  if (ask !== comp.ask) return;
  if (!r || !r.kind || !(r.items || []).length) { hideCompletion(); return; }
  comp.items = r.items;
  comp.at = 0;
  comp.from = r.from;
  comp.to = r.to;
  comp.lineStart = start;
  drawCompletion();
}

function drawCompletion() {
  const ul = $('complete');
  ul.textContent = '';
  comp.items.forEach((it, i) => {
    const li = el('li', i === comp.at ? 'on' : '');
    li.setAttribute('role', 'option');
    li.appendChild(el('span', 'label', it.label));
    if (it.hint) li.appendChild(el('span', 'hint', it.hint));
    li.onmousedown = (ev) => { ev.preventDefault(); comp.at = i; pickCompletion(); };
    ul.appendChild(li);
  });
  ul.hidden = false;
  const on = ul.children[comp.at];
  if (on) on.scrollIntoView({block: 'nearest'});
}

function hideCompletion() {
  comp.items = [];
  comp.ask++;
  $('complete').hidden = true;
}

function pickCompletion() {
  const it = comp.items[comp.at];
  if (!it) return;
  const v = input.value;
  const a = comp.lineStart + comp.from, b = comp.lineStart + comp.to;
  const insert = it.insert || it.label;
  input.value = v.slice(0, a) + insert + v.slice(b);
  const cur = a + insert.length;
  input.setSelectionRange(cur, cur);
  hideCompletion();
  input.focus();
  if (it.descend) askCompletion();
}

input.addEventListener('input', () => {
  clearTimeout(comp.timer);
  if (!wantsCompletion()) { hideCompletion(); return; }
  comp.timer = setTimeout(askCompletion, 60);
});
input.addEventListener('keydown', (ev) => {
  const open = !$('complete').hidden && comp.items.length;
  if (open && (ev.key === 'ArrowDown' || ev.key === 'ArrowUp')) {
    ev.preventDefault();
    comp.at = (comp.at + (ev.key === 'ArrowDown' ? 1 : comp.items.length - 1)) % comp.items.length;
    drawCompletion();
    return;
  }
  if (open && (ev.key === 'Tab' || (ev.key === 'Enter' && !ev.shiftKey))) {
    const it = comp.items[comp.at];
    const {line} = currentLine();
    // Enter on a command already typed in full sends it.
    if (!(ev.key === 'Enter' && it && line.trim() === (it.insert || it.label).trim())) {
      ev.preventDefault();
      pickCompletion();
      return;
    }
  }
  if (open && ev.key === 'Escape') { ev.preventDefault(); hideCompletion(); return; }
  if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
    ev.preventDefault();
    $('composer').requestSubmit();
  }
});
input.addEventListener('blur', () => setTimeout(hideCompletion, 150));

// ---- Access token ----

let askingToken = false;
function askForToken() {
  if (askingToken) return;
  askingToken = true;
  if (source) { source.close(); source = null; }
  clearTimeout(retryTimer);
  $('overlay').dataset.locked = '1';
  openDialog((d) => {
    d.classList.add('token');
    d.appendChild(el('h2', '', 'Access token'));
    d.appendChild(el('div', 'dim', 'This server wants its access token. It is in the serve-token file of the Quillmot home folder.'));
    const login = el('a', 'dim', 'A server that asks for a password signs in here.');
    login.href = '/login';
    d.appendChild(login);
    const f = el('input');
    f.type = 'password';
    f.id = 'token';
    f.autocomplete = 'off';
    f.placeholder = 'token';
    d.appendChild(f);
    const msg = el('div', 'err');
    d.appendChild(msg);
    const acts = el('div', 'acts');
    const go = async () => {
      msg.textContent = '';
      let r;
      try {
        r = await fetch('/auth/token', {method: 'POST', credentials: 'same-origin', headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({token: f.value.trim()})});
      } catch (e) { msg.textContent = 'The server cannot be reached.'; return; }
      if (r.status !== 204) { msg.textContent = 'That token was not accepted.'; return; }
      keepToken(f.value.trim());
      askingToken = false;
      delete $('overlay').dataset.locked;
      closeDialog();
      start();
    };
    f.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); go(); } });
    acts.appendChild(button('Open', 'open', go));
    d.appendChild(acts);
    setTimeout(() => f.focus(), 0);
  });
}

// ---- Start ----

async function start() {
  $('logo').src = prefix + 'assets/logo-wordmark.svg';
  let replay;
  try {
    // The whole replay: the notices told before this page connected.
    replay = await get('events/replay');
    view.lastSeq = replay.watermark || 0;
  } catch (e) {
    if (e.status !== 401) { setConnection(false); retryTimer = setTimeout(start, 1000); }
    return;
  }
  connectedOnce = false;
  // A reload after the server restarted: the session this tab showed.
  if (await reopenSession(keptSession())) {
    try { view.lastSeq = (await get('events/replay')).watermark || view.lastSeq; } catch (e) { /* the stream says */ }
  }
  await loadAll();
  replayNotices(replay.frames || []);
  // A form shown before this page connected still waits for its answer.
  for (const f of replay.frames || []) if (f.kind === 'extension_surface') extensionSurface(f.extension);
  connect();
}

if (LANG === 'zh' || LANG === 'en') document.documentElement.lang = LANG;
// What the window's own part of the page (window.js) builds on.
window.quillmotPage = {view, get, post, el, button, openDialog, closeDialog, confirmDialog, showError};
start();
