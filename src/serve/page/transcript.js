// The transcript as the page draws it: user bubbles, answers (live and
// whole), reasoning, tool rows with their diffs, what a turn changed and
// cost, the meters, and the notices.

import {$, logBox, el, button, get, stick, place, BOOKKEEPING, LOCAL_ONLY, view, refreshSoon, openDialog, closeDialog} from './core.js';
import {renderMarkdown} from './markdown.js';

export function resetView() {
  logBox.textContent = '';
  view.live = view.reasoning = view.fold = null;
  view.parts = [];
  view.tools.clear();
  view.cards.clear();
}

export function foldFor(target) {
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
export const FOLD_LABEL = 'plan and notes';
function countFold(fold) {
  const n = fold.querySelectorAll(':scope > .tool').length;
  fold.firstChild.textContent = FOLD_LABEL + (n ? ' (' + n + ')' : '');
}

export function userBubble(text, images) {
  const t = String(text || '');
  const d = el('div', 'msg user' + (/^\s*[/#]/.test(t) ? ' cmd' : ''), t + (images ? '  [' + images + ' image' + (images > 1 ? 's' : '') + ']' : ''));
  view.fold = null;
  return d;
}

// Drawn as the live answer is, so that both views read the same.
export function answerNode(text, stopped) {
  const d = el('div', 'msg assistant md' + (stopped ? ' stopped' : ''));
  const body = el('div', 'body');
  renderMarkdown(body, text);
  d.appendChild(body);
  return d;
}

// A line of the program's own: a steer handed to the turn, a prompt the
// program added (a readiness continuation), drawn alike live and read back.
export function programLine(text, steer, detail) {
  const d = el('div', 'msg notice ' + (steer ? 'steer' : 'program'), text);
  if (detail) d.title = detail;
  return d;
}

export function reasoningNode(text) {
  const d = el('details', 'reasoning');
  d.appendChild(el('summary', '', 'reasoning'));
  const body = el('div', '', text);
  d.appendChild(body);
  return {node: d, body, text};
}

// The live answer is drawn at most once a frame, less often as it grows, so
// a long answer keeps the page responsive.
export function drawLive() {
  const live = view.live;
  if (!live || live.timer) return;
  const wait = live.text.length > 8000 ? 120 : live.text.length > 2000 ? 50 : 0;
  live.timer = setTimeout(() => requestAnimationFrame(() => {
    live.timer = 0;
    renderMarkdown(live.body, live.text);
    stick();
  }), wait);
}

export function liveAnswer() {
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
export function settleLive(mark) {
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
export function wholeAnswer(text) {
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
export function renameDiffHeaders() {
  for (const span of logBox.querySelectorAll('pre.diff span[data-raw]')) span.textContent = diffHeader(span.dataset.raw) + '\n';
}

export function diffNode(text) {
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

export function makeToolRow(id, name, target) {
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

export function setToolArgs(row, args) {
  if (!args || row.args === args) return;
  row.args = args;
  row.sum.textContent = toolSummary(row.name, args);
  row.node.title = args.length > 2000 ? args.slice(0, 2000) + '…' : args;
}

export function setToolDiff(row, t) {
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

export function toolDispatch(t) {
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

export function toolProgress(t) {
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

export function toolResult(t) {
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
export function wasStopped(text) {
  const t = String(text || '').trim().toLowerCase();
  return t.startsWith('cancelled:') || t.includes('context canceled') || t.includes('context cancelled');
}

export function finishToolRow(row, output, error, ms) {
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
export function changesLine(rows) {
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
export function addUsage(sum, u) {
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
export function newUsage() { return {input: 0, output: 0, cost: 0, currency: ''}; }
export function usageLine(sum) {
  if (!sum || (!sum.input && !sum.output)) return null;
  let t = fmtTokens(sum.input) + ' in · ' + fmtTokens(sum.output) + ' out';
  if (sum.cost > 0) t += ' · ' + money(sum.cost, sum.currency);
  const d = el('div', 'turn-usage', t);
  d.title = 'This turn\'s model calls: tokens sent and received' + (sum.cost > 0 ? ', and their cost' : '');
  return d;
}

// The session's totals: the server counts what it saw since it started or
// the session was opened; the session's event log holds the turns before
// (a resumed session, a restart). The fuller of the two is shown.
export function drawMeters() {
  const a = view.statusSpent || newUsage(), b = view.sessionSpent || newUsage();
  const t = b.input > a.input ? b : a;
  $('tokens').textContent = t.input || t.output ? fmtTokens(t.input) + ' in · ' + fmtTokens(t.output) + ' out' : '';
  $('cost').textContent = t.cost > 0 ? 'cost ' + money(t.cost, t.currency) : '';
}

export function fmtTokens(n) {
  return n >= 1000 ? (n / 1000).toFixed(n >= 10000 ? 0 : 1) + 'k' : String(n);
}

// A notice for the user, shown once however often it is told (live, in the
// replay of what came before the page connected, in the status's warnings).
export function noticeOnce(text, warn, before, key) {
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
export const WITHDRAWN = 'config.warning_withdrawn', WITHDRAWN_LEAD = 'no longer holds: ';
// Each decision is its own line, however alike two read.
export function decisionKey(e) {
  return 'decision:' + ((e.decisionReceipt && e.decisionReceipt.id) || e.text);
}

export function withdrawNotice(text) {
  const warning = String(text || '').startsWith(WITHDRAWN_LEAD) ? text.slice(WITHDRAWN_LEAD.length) : text;
  if (view.noticesShown) view.noticesShown.delete(warning);
  for (const n of logBox.querySelectorAll('.msg.notice.warn')) if (n.textContent === warning) n.remove();
}

// The notices told before this page connected, each drawn where it happened:
// before the user turns that started after it. A warning taken back later in
// the replay is not drawn at all.
export function replayNotices(frames) {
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
