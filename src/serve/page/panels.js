// The panels beside the transcript (sessions, checkpoints, changes,
// branches, todos, the queue), the header's status and models, and the
// rewind dialog.

import {prefix, $, el, button, request, get, post, showError, loadFailed, place, view, setRunning, loaders,
  setGrants, openDialog, closeDialog, confirmDialog} from './core.js';
import {userBubble, renameDiffHeaders, diffNode, drawMeters, fmtTokens, noticeOnce} from './transcript.js';
import {resetHistoryTag, loadHistory} from './history.js';

// ---- The status ----

// stale: running changed while the status was on its way, so what the status
// says of it is older than what the page shows.
export function applyStatus(s, stale) {
  if (!s) return;
  setGrants(s.grants);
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

export async function loadStatus() {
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
export function keptSession() {
  try { return sessionStorage.getItem(SESSION_KEY) || ''; } catch (e) { return ''; }
}
function keepSession(path) {
  try { sessionStorage.setItem(SESSION_KEY, path || ''); } catch (e) { /* not kept */ }
}
// Only over a session that holds nothing yet: a session another tab opened stays.
export async function reopenSession(path) {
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
export async function loadModels() {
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
export function queuedBubble() {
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

export async function loadInbox() {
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

export async function loadAll() {
  resetHistoryTag();
  await Promise.all([loadHistory(true), loadStatus(), loadSessions(), loadTodos(), loadCheckpoints(), loadBranches(),
    loadModels(), loadInbox(), loadChanges()]);
}

// ---- Rewind ----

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

Object.assign(loaders, {status: loadStatus, todos: loadTodos, checkpoints: loadCheckpoints, sessions: loadSessions,
  branches: loadBranches, models: loadModels, inbox: loadInbox, changes: loadChanges});
