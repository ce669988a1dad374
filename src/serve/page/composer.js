// The composer: sending, queueing while a turn runs, the header's pickers
// and the completion of commands and references.

import {$, el, button, get, post, showError, scroll, stick, place, view, setRunning, refreshSoon} from './core.js';
import {userBubble} from './transcript.js';
import {loadStatus, loadModels, loadInbox, loadAll} from './panels.js';

// ---- Composer ----

export const input = $('input');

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

export async function submitText(text, retried) {
  if (/^\s*\/(help|\?)\s*$/.test(text)) { showHelp(); return; }
  if (view.running) { queueDialog(text); return; }
  const bubble = place(userBubble(text));
  bubble.classList.add('pending');
  scroll.following = true;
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
export function hideQueueBar(giveBack) {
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
