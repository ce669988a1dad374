// The event stream: what each event draws, the turn's end, and the
// connection that resumes from the last frame seen; and the page's start.

import {prefix, $, BIG, el, withToken, get, stick, place, view, setConnection, setRunning, updateState, refreshSoon,
  askForToken} from './core.js';
import {foldFor, programLine, reasoningNode, drawLive, liveAnswer, settleLive, wholeAnswer, toolDispatch,
  toolProgress, toolResult, wasStopped, finishToolRow, changesLine, addUsage, newUsage, usageLine, noticeOnce,
  WITHDRAWN, decisionKey, withdrawNotice, replayNotices} from './transcript.js';
import {closeCards, approvalCard, askCard, extensionSurface} from './cards.js';
import {loadHistory} from './history.js';
import {applyStatus, keptSession, reopenSession, queuedBubble, loadAll} from './panels.js';
import {input, hideQueueBar} from './composer.js';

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

// ---- Start ----

export async function start() {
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

// While the page asks for the token: no stream, and no retry of one.
export function stopStream() {
  if (source) { source.close(); source = null; }
  clearTimeout(retryTimer);
}
