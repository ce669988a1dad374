// The cards a turn waits on (approvals and questions) and the forms
// extensions show.

import {el, button, post, showError, scroll, place, view, updateState} from './core.js';
import {settleLive, diffNode} from './transcript.js';

// ---- Cards ----

export function closeCards(note) {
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

// A card waits for the user below what streamed so far, in view.
function showCard(id, c) {
  if (view.live) settleLive();
  view.cards.set(id, c);
  scroll.following = true;
  place(c);
  updateState();
}

export function approvalCard(a) {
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
  showCard(a.id, c);
}

export function askCard(a) {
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
  showCard(a.id, c);
}

// ---- Extension forms ----

// A form an extension showed, drawn from the fields it declared and answered
// through the extensions' submit route. The same surface shown again
// replaces the one before; one answered stays, marked sent.
export const extensionForms = new Map();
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
export function extensionSurface(x) {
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
