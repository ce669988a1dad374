// How the Settings view shows a route's answer and edits a record: one
// renderer of any JSON the settings routes answer (field names in words,
// sizes in units), and the inputs of an editable record.

import {el} from './core.js';

// ---- Drawing a route's answer ----

const TITLE_KEYS = ['name', 'id', 'event', 'root', 'title', 'slash', 'label'];
function titleOf(o) {
  for (const k of TITLE_KEYS) if (typeof o[k] === 'string' && o[k]) return k;
  return '';
}
// A field's name in words: the wire's key is for programs.
const LABELS = {
  baseUrl: 'Base URL', hasKey: 'Key set', keyEnv: 'Key variable', keySet: 'Key set', url: 'URL', id: 'ID',
  visionSettable: 'Images can be switched', effectiveWriteRoots: 'Writable folders in force', writeRoots: 'Writable folders',
  volumeFree: 'Free on its disk', volumeTotal: 'Size of its disk', contextWindow: 'Context window', modelRef: 'Model',
  mcp: 'MCP', cwd: 'Folder', pid: 'Process', api: 'API',
};
function label(k) {
  if (LABELS[k]) return LABELS[k];
  const words = String(k).replace(/[_-]+/g, ' ').replace(/([a-z0-9])([A-Z])/g, '$1 $2').trim().toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}
// A count of bytes reads as a size.
const SIZE_KEY = /(bytes|size|free|total|used|volume|need)/i;
function size(n) {
  if (n >= 1e9) return (n / 1e9).toFixed(n >= 1e10 ? 0 : 1) + ' GB';
  if (n >= 1e6) return (n / 1e6).toFixed(n >= 1e7 ? 0 : 1) + ' MB';
  if (n >= 1e3) return (n / 1e3).toFixed(0) + ' KB';
  return n + ' bytes';
}
export function drawValue(v, depth, key) {
  depth = depth || 0;
  if (v === null || v === undefined || v === '') return el('span', 'dim', '—');
  if (typeof v === 'boolean') return el('span', v ? 'set-yes' : 'set-no', v ? 'yes' : 'no');
  if (typeof v === 'number' && key && SIZE_KEY.test(key) && !/count|files|items/i.test(key)) return el('span', 'set-text', size(v));
  if (typeof v !== 'object') return el('span', 'set-text', String(v));
  if (Array.isArray(v)) {
    if (!v.length) return el('span', 'dim', '—');
    if (v.every((x) => x === null || typeof x !== 'object')) return el('span', 'set-text', v.join(', '));
    const d = el('details', 'set-fold');
    d.appendChild(el('summary', '', v.length + (v.length === 1 ? ' item' : ' items')));
    for (const x of v) d.appendChild(x && typeof x === 'object' && !Array.isArray(x) ? drawRecord(x, depth + 1) : drawValue(x, depth + 1));
    return d;
  }
  const keys = Object.keys(v);
  if (!keys.length) return el('span', 'dim', '—');
  if (depth >= 2) {
    const d = el('details', 'set-fold');
    d.appendChild(el('summary', '', keys.map(label).join(', ')));
    d.appendChild(drawFields(v, keys, depth + 1));
    return d;
  }
  return drawFields(v, keys, depth);
}
function drawFields(o, keys, depth) {
  const dl = el('dl', 'set-fields');
  for (const k of keys) {
    const dd = el('dd');
    dd.dataset.key = k;
    dd.appendChild(drawValue(o[k], depth + 1, k));
    const dt = el('dt', '', label(k));
    dt.dataset.key = k;
    dl.append(dt, dd);
  }
  return dl;
}
// One record of a list: its name as the title, every other field below.
function drawRecord(o, depth, actions) {
  const card = el('div', 'set-item');
  const t = titleOf(o);
  if (t) {
    card.dataset.name = o[t];
    card.appendChild(el('div', 'set-item-title', o[t]));
  }
  card.appendChild(drawFields(o, Object.keys(o).filter((k) => k !== t), depth || 0));
  if (actions) {
    const acts = actions.filter(Boolean);
    if (acts.length) {
      const row = el('div', 'set-acts');
      row.append(...acts);
      card.appendChild(row);
    }
  }
  return card;
}
export function drawList(items, actionsOf) {
  const list = el('div', 'set-list');
  if (!Array.isArray(items) || !items.length) {
    list.appendChild(el('div', 'dim', 'nothing here yet'));
    return list;
  }
  for (const item of items) list.appendChild(drawRecord(item, 0, actionsOf ? actionsOf(item) : null));
  return list;
}

// ---- Inputs ----

export function input(name, value, type) {
  const f = el('input');
  f.name = name;
  f.type = type || 'text';
  if (type === 'checkbox') f.checked = !!value;
  else if (value !== undefined && value !== null) f.value = String(value);
  f.autocomplete = 'off';
  f.spellcheck = false;
  return f;
}
export function select(name, options, value) {
  const s = el('select');
  s.name = name;
  for (const o of options) {
    const opt = el('option', '', o === '' ? '(none)' : o);
    opt.value = o;
    s.appendChild(opt);
  }
  s.value = value || '';
  return s;
}
export function labelled(text, field) {
  const l = el('label', 'set-field');
  l.append(el('span', '', text), field);
  return l;
}
const lines = (text) => String(text || '').split('\n').map((s) => s.trim()).filter(Boolean);
function listInput(name, list) {
  const t = el('textarea');
  t.name = name;
  t.rows = Math.max(2, (list || []).length + 1);
  t.value = (list || []).join('\n');
  return t;
}
// The editable fields of a record, typed by the value the route answered
// (or by the type given for a field the answer leaves out when unset).
export function recordForm(record, fields) {
  const form = el('div', 'set-form');
  const read = {};
  for (const f of fields) {
    const [key, given] = f.split(':');
    const v = record[key];
    const type = given || (Array.isArray(v) ? 'list' : typeof v === 'boolean' ? 'bool' : typeof v === 'number' ? 'number' : 'text');
    let field;
    if (type === 'list') field = listInput(key, v);
    else if (type === 'bool') field = input(key, v, 'checkbox');
    else if (type === 'number') field = input(key, v === undefined ? '' : v, 'number');
    else if (type === 'secret') field = input(key, '', 'password');
    else if (type.startsWith('one-of=')) {
      const options = type.slice(7).split('|');
      field = select(key, v === undefined || options.includes(v) ? options : [...options, v], v);
    }
    else field = input(key, v);
    if (type === 'number') field.step = 'any';
    read[key] = () => type === 'list' ? lines(field.value) : type === 'bool' ? field.checked
      : type === 'number' ? (field.value === '' ? 0 : Number(field.value)) : field.value;
    form.appendChild(labelled(label(key), field));
  }
  form.values = () => {
    const out = {};
    for (const k of Object.keys(read)) out[k] = read[k]();
    return out;
  };
  return form;
}
