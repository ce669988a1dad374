// Reading the session: the transcript as stored, drawn as the live view drew
// it, with the usage and running times of its event log.

import {prefix, $, logBox, el, withToken, RouteError, get, isAway, loadFailed, scroll, toBottom, place, BOOKKEEPING,
  LOCAL_ONLY, view, askForToken} from './core.js';
import {resetView, FOLD_LABEL, userBubble, answerNode, programLine, reasoningNode, makeToolRow, setToolArgs,
  setToolDiff, finishToolRow, changesLine, addUsage, newUsage, usageLine, drawMeters} from './transcript.js';
import {extensionForms} from './cards.js';

// ---- Reading the session ----

let historyTag = '', historyFailed = null;
// Read whole the next time, however the last read was tagged.
export function resetHistoryTag() { historyTag = ''; }

export async function loadHistory(force) {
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
  scroll.following = true;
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
    if (scroll.following) toBottom(); else { logBox.scrollTop += logBox.scrollHeight - before; scroll.lastTop = logBox.scrollTop; }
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
