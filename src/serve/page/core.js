// What every part of the page shares: its own elements, the requests to the
// pane (relative to its prefix, with the access token), the view's state,
// placing into the transcript and following the answer, the state line,
// dialogs, the panels' refresh, and the writes this client may make.

export const prefix = (location.pathname.match(/^\/rt\/[^/]+\//) || ['/'])[0];
// The page's own elements, taken once before anything from outside is drawn,
// so that markup in a model answer never stands in for one of them.
const pageElements = new Map();
for (const n of document.querySelectorAll('[id]')) if (!pageElements.has(n.id)) pageElements.set(n.id, n);
export const $ = (id) => pageElements.get(id) || null;
export const logBox = $('log');
export const BIG = '9007199254740991';

export function el(tag, cls, text) {
  const d = document.createElement(tag);
  if (cls) d.className = cls;
  if (text !== undefined && text !== null) d.textContent = text;
  return d;
}
export function button(label, cls, onclick, title) {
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
export function keepToken(token) {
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
export function withToken(headers) {
  const token = storedToken();
  if (token) headers.Authorization = 'Bearer ' + token;
  return headers;
}

export class RouteError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

export async function request(method, path, body, query) {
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
export const get = (path, query) => request('GET', path, null, query);
export const post = (path, body) => request('POST', path, body);

// A request that never reached the server (it stopped, or is restarting).
export function isAway(err) {
  return !!err && (err.status === 0 || err instanceof TypeError || view.online === false);
}

// A failure the user should see, in the flow of the transcript.
export function showError(what, err) {
  if (err && err.status === 401) return;
  if (isAway(err)) { view.missed = true; return; }
  const text = (what ? what + ': ' : '') + (err && err.message ? err.message : String(err));
  place(el('div', 'msg err', text));
}

// A panel whose read failed says so where its content would be, with a way
// to try again; an empty panel would read as "nothing there".
export function loadFailed(box, what, err, retry) {
  // While the server is away the panel keeps what it showed; the banner
  // speaks for all of them and the page reads them again once it is back.
  if (isAway(err)) { view.missed = true; return; }
  box.textContent = '';
  const text = 'Could not read ' + what + (err && err.message ? ': ' + err.message : '') + '.';
  const d = el('div', 'load-failed', text);
  d.appendChild(button('Retry', 'ghost small retry', () => retry(), 'Read the ' + what + ' again'));
  box.appendChild(d);
}

// ---- Following the answer ----

// The view follows the answer while the user stays at the bottom; scrolling
// up stops it, coming back down starts it again.
export const scroll = {following: true, lastTop: 0};
let stickQueued = false;
logBox.addEventListener('scroll', () => {
  const atBottom = logBox.scrollHeight - logBox.scrollTop - logBox.clientHeight < 48;
  if (atBottom) scroll.following = true;
  else if (logBox.scrollTop < scroll.lastTop - 2) scroll.following = false;
  scroll.lastTop = logBox.scrollTop;
  $('follow').hidden = scroll.following;
});
export function toBottom() {
  logBox.scrollTop = logBox.scrollHeight;
  scroll.lastTop = logBox.scrollTop;
}
$('follow').onclick = () => { scroll.following = true; $('follow').hidden = true; toBottom(); };
export function stick() {
  if (!scroll.following) { $('follow').hidden = false; return; }
  if (stickQueued) return;
  stickQueued = true;
  requestAnimationFrame(() => { stickQueued = false; if (scroll.following) toBottom(); });
}
export function place(node) {
  logBox.appendChild(node);
  stick();
  return node;
}

// ---- The view of the transcript ----

// The model's own planning calls (todos, steps, goal, recall) are folded
// away from the conversation.
export const BOOKKEEPING = new Set(['todo_write', 'complete_step', 'update_goal', 'context_budget', 'recall', 'compress']);
export const LOCAL_ONLY = '__quillmot_local_only__';

export const view = {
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

export function setConnection(up) {
  view.online = up;
  updateState();
}

export function setRunning(on) {
  view.running = on;
  view.runningChanges++;
  updateState();
}

export function updateState() {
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

// ---- Refreshing the panels ----

// Each panel's loader, by name; the panels register theirs.
export const loaders = {};
const soon = new Set();
let soonTimer = 0;
export function refreshSoon(...names) {
  for (const n of names) soon.add(n);
  if (soonTimer) return;
  soonTimer = setTimeout(() => {
    soonTimer = 0;
    const todo = [...soon];
    soon.clear();
    for (const n of todo) loaders[n]();
  }, 150);
}

// ---- Dialogs ----

export function openDialog(build) {
  const d = $('dialog');
  d.textContent = '';
  // Each dialog starts plain: the last one's kind is not this one's.
  d.className = 'dialog';
  build(d);
  $('overlay').hidden = false;
}
export function closeDialog() { $('overlay').hidden = true; $('dialog').textContent = ''; }
$('overlay').addEventListener('click', (ev) => { if (ev.target === $('overlay') && !$('overlay').dataset.locked) closeDialog(); });
document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' && !$('overlay').hidden && !$('overlay').dataset.locked) closeDialog();
});

export function confirmDialog(title, text, action, run) {
  openDialog((d) => {
    d.appendChild(el('h2', '', title));
    d.appendChild(el('div', '', text));
    const acts = el('div', 'acts');
    acts.append(button('Cancel', 'ghost', closeDialog), button(action, 'danger', () => { closeDialog(); run(); }));
    d.appendChild(acts);
  });
}

// ---- The access token ----

// A route that answers 401 asks for it, through the dialog the page sets.
let tokenAsker = () => {};
export function onTokenNeeded(fn) { tokenAsker = fn; }
export function askForToken() { tokenAsker(); }

// ---- What this client may write ----

// The server's status says which writes this pane's clients may make: the
// host grants and, for each route held back, the refusal it would answer.
// The page only leaves out what would be refused; the server still checks.
let grants = null;
export function setGrants(g) {
  if (g && typeof g === 'object') grants = g;
}
// The refusal a write would meet ({code, message, params}), or null when
// the pane may make it. route: "POST providers", "DELETE plugins/{name}".
export async function refusalOf(route) {
  if (!grants) {
    // Asked before the page's first status arrived: read it now.
    try { setGrants((await get('status')).grants); } catch (e) { /* offered; the route still refuses */ }
  }
  const r = ((grants && grants.refused) || {})[route.replace(' ', ' /')];
  if (!r) return null;
  return {code: r.code || '', message: r.error || 'not allowed here', params: r.params || {}};
}
