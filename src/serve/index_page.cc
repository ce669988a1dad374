#include "serve/index_page.h"

namespace qm::serve {

namespace {

// One self-contained page: the session list, the transcript, live events,
// approvals and questions, the todo list and an input box. Every request is
// relative to the pane's prefix, so the page also works under "/rt/<id>/".
constexpr std::string_view kPage = R"QMPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillmot</title>
<style>
*{box-sizing:border-box}
body{margin:0;font-family:system-ui,sans-serif;background:#111418;color:#e6e9ee;height:100vh;display:grid;grid-template-columns:260px 1fr 260px;grid-template-rows:auto 1fr auto}
header{grid-column:1/4;padding:.5rem 1rem;border-bottom:1px solid #262c35;display:flex;gap:.8rem;align-items:center;font-size:.85rem}
header img{height:20px}header .sp{flex:1}header select,header button{background:#1a1f26;color:inherit;border:1px solid #39424e;border-radius:5px;padding:.2rem .4rem}
aside{overflow:auto;border-right:1px solid #262c35;padding:.5rem;font-size:.85rem}
aside.right{border-right:0;border-left:1px solid #262c35}
aside h3{font-size:.75rem;text-transform:uppercase;letter-spacing:.05em;color:#9aa4b2;margin:.6rem .3rem .3rem}
.sess{display:flex;align-items:center;gap:.3rem;padding:.3rem .4rem;border-radius:5px;cursor:pointer}
.sess:hover{background:#1a1f26}.sess.cur{background:#20283a}.sess .t{flex:1;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.sess .n{color:#9aa4b2;font-size:.75rem}.sess .x{visibility:hidden;background:none;border:0;color:#ffb4bd;cursor:pointer}
.sess:hover .x{visibility:visible}.sess.cur .x{display:none}
main{overflow:auto;padding:1rem 1.2rem}
.msg{margin:0 0 .8rem;white-space:pre-wrap;word-wrap:break-word;line-height:1.45}
.user{background:#1a2233;border-radius:8px;padding:.5rem .7rem}
.assistant{}.reasoning{color:#8c96a5;font-style:italic;font-size:.88rem}
.tool{font-family:ui-monospace,monospace;font-size:.8rem;color:#9aa4b2;border-left:2px solid #39424e;padding-left:.6rem}
.tool summary{cursor:pointer}.tool pre{white-space:pre-wrap;margin:.3rem 0;max-height:20rem;overflow:auto}
.notice{color:#9aa4b2;font-size:.85rem}.err{color:#ffb4bd}.warn{color:#ffd27a}
.card{border:1px solid #4f7cff;border-radius:8px;padding:.6rem .8rem;margin:0 0 .8rem;background:#151b27}
.card code{display:block;white-space:pre-wrap;margin:.4rem 0;font-size:.85rem}
.card button{margin-right:.4rem}
form{grid-column:2;display:flex;gap:.5rem;padding:.7rem 1rem;border-top:1px solid #262c35}
textarea{flex:1;min-height:3rem;max-height:14rem;background:#0f1216;color:inherit;border:1px solid #39424e;border-radius:6px;padding:.5rem;font:inherit}
button{background:#4f7cff;color:#fff;border:0;border-radius:6px;padding:.35rem .9rem;font-weight:600;cursor:pointer}
button.ghost{background:#262c35}
.todo{padding:.2rem .4rem}.todo.completed{color:#6f7a89;text-decoration:line-through}.todo.in_progress{color:#ffd27a}
#foot{grid-column:1;grid-row:3;border-top:1px solid #262c35;padding:.5rem;font-size:.75rem;color:#9aa4b2}
</style>
</head>
<body>
<header>
<img id="logo" alt="Quillmot">
<span id="label"></span><span id="state">connecting…</span><span class="sp"></span>
<select id="mode" title="Tool approval">
<option value="ask">ask</option><option value="auto">auto</option><option value="dontAsk">don't ask</option><option value="full-access">full access</option>
</select>
<button class="ghost" id="newsess">New session</button>
</header>
<aside><h3>Sessions</h3><div id="sessions"></div></aside>
<main id="log"></main>
<aside class="right"><h3>Todos</h3><div id="todos"></div><h3>Context</h3><div id="ctx" class="notice"></div></aside>
<div id="foot"></div>
<form id="f"><textarea id="input" placeholder="Ask Quillmot…  (Enter sends, Shift+Enter a new line)"></textarea>
<button>Send</button><button type="button" class="ghost" id="stop">Stop</button></form>
<script>
const LANG = "__LANG__";
const m = location.pathname.match(/^\/rt\/[^/]+\//);
const base = m ? m[0] : '/';
const $ = (id) => document.getElementById(id);
const log = $('log');
$('logo').src = base + 'assets/logo-wordmark.svg';
let live = null, liveReasoning = null, running = false, historyTag = '';

function el(tag, cls, text) { const d = document.createElement(tag); if (cls) d.className = cls; if (text !== undefined) d.textContent = text; return d; }
function add(node) { const stick = log.scrollHeight - log.scrollTop - log.clientHeight < 40; log.appendChild(node); if (stick) log.scrollTop = log.scrollHeight; return node; }
function toolNode(name, args, output, error) {
  const d = el('details', 'msg tool'); d.appendChild(el('summary', '', (error ? '✗ ' : '› ') + name));
  if (args) d.appendChild(el('pre', '', args));
  if (output) d.appendChild(el('pre', '', output));
  if (error) d.appendChild(el('pre', 'err', error));
  return d;
}
async function get(path) {
  const r = await fetch(base + path, {credentials: 'same-origin'});
  if (!r.ok) throw new Error((await r.text()).trim() || r.statusText);
  return r.json();
}
async function post(path, body) {
  const r = await fetch(base + path, {method: 'POST', credentials: 'same-origin', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body || {})});
  if (!r.ok) {
    let text = (await r.text()).trim();
    try { const j = JSON.parse(text); text = j.message || j.error || text; } catch (e) {}
    add(el('div', 'msg err', text || r.statusText));
    return false;
  }
  return true;
}

async function loadHistory() {
  let r;
  try { r = await fetch(base + 'history', {credentials: 'same-origin', headers: historyTag ? {'If-None-Match': historyTag} : {}}); } catch (e) { return; }
  if (r.status === 304 || !r.ok) return;
  historyTag = r.headers.get('ETag') || '';
  const msgs = await r.json();
  log.textContent = ''; live = liveReasoning = null;
  const pending = {};
  for (const h of msgs || []) {
    if (h.role === 'system') continue;
    if (h.role === 'tool') { const c = pending[h.toolCallId]; add(toolNode(h.toolName || (c && c.name) || 'tool', c && c.arguments, h.content)); continue; }
    if (h.reasoning) add(el('div', 'msg reasoning', h.reasoning));
    if (h.content) add(el('div', 'msg ' + (h.role === 'user' ? 'user' : h.role === 'notice' ? 'notice' : 'assistant'), h.content + (h.images ? '  [' + h.images + ' image(s)]' : '')));
    for (const c of h.toolCalls || []) pending[c.id] = c;
  }
  log.scrollTop = log.scrollHeight;
}

async function loadSessions() {
  let list; try { list = await get('sessions'); } catch (e) { return; }
  const box = $('sessions'); box.textContent = '';
  for (const s of list || []) {
    const row = el('div', 'sess' + (s.current ? ' cur' : ''));
    row.appendChild(el('span', 't', s.title || s.name));
    if (s.turns) row.appendChild(el('span', 'n', String(s.turns)));
    const x = el('button', 'x', '✕'); x.title = 'Delete this session';
    x.onclick = async (ev) => { ev.stopPropagation(); if (confirm('Delete session "' + (s.title || s.name) + '"?') && await post('delete-session', {name: s.name})) loadSessions(); };
    row.appendChild(x);
    row.onclick = async () => { if (!s.current && await post('resume', {path: s.path})) refresh(); };
    box.appendChild(row);
  }
}

async function loadStatus() {
  let s; try { s = await get('status'); } catch (e) { return; }
  $('label').textContent = s.label || s.modelRef || '';
  running = !!s.running;
  $('state').textContent = running ? 'working…' : 'ready';
  const mode = s.toolApprovalMode === 'yolo' ? 'full-access' : s.toolApprovalMode;
  if (mode) $('mode').value = mode;
  $('ctx').textContent = s.window ? (s.used || 0).toLocaleString() + ' / ' + s.window.toLocaleString() + ' tokens' : '';
  $('foot').textContent = s.workspaceRoot || '';
}

async function loadTodos() {
  let list; try { list = await get('todos'); } catch (e) { return; }
  const box = $('todos'); box.textContent = '';
  for (const t of list || []) { const d = el('div', 'todo ' + t.status, (t.status === 'in_progress' && t.activeForm) ? t.activeForm : t.content); d.style.paddingLeft = (0.4 + (t.level || 0)) + 'rem'; box.appendChild(d); }
  if (!(list || []).length) box.appendChild(el('div', 'notice', '—'));
}

function refresh() { historyTag = ''; loadHistory(); loadSessions(); loadStatus(); loadTodos(); }

function approvalCard(a) {
  const c = el('div', 'card');
  c.appendChild(el('div', '', 'Allow ' + a.tool + '?'));
  if (a.subject) c.appendChild(el('code', '', a.subject));
  if (a.reason) c.appendChild(el('div', 'notice', a.reason));
  const answer = async (allow, session) => { if (await post('approve', {id: a.id, allow, session, persist: false})) c.remove(); };
  const yes = el('button', '', 'Allow'); yes.onclick = () => answer(true, false);
  const all = el('button', 'ghost', 'Allow for this session'); all.onclick = () => answer(true, true);
  const no = el('button', 'ghost', 'Deny'); no.onclick = () => answer(false, false);
  c.append(yes, all, no);
  add(c);
}

function askCard(a) {
  const c = el('div', 'card'); const picks = {};
  for (const q of a.questions || []) {
    c.appendChild(el('div', '', (q.header ? q.header + ': ' : '') + q.prompt)); picks[q.id] = [];
    for (const o of q.options || []) {
      const b = el('button', 'ghost', o.label); if (o.description) b.title = o.description;
      b.onclick = () => { const p = picks[q.id]; const i = p.indexOf(o.label);
        if (q.multi) { if (i < 0) p.push(o.label); else p.splice(i, 1); } else { p.length = 0; p.push(o.label); }
        for (const s of b.parentNode.querySelectorAll('button[data-q="' + q.id + '"]')) s.style.background = picks[q.id].includes(s.textContent) ? '#4f7cff' : ''; };
      b.dataset.q = q.id; c.appendChild(b);
    }
  }
  const send = el('button', '', 'Answer');
  send.onclick = async () => { if (await post('answer', {id: a.id, answers: Object.keys(picks).map(k => ({QuestionID: k, Selected: picks[k]}))})) c.remove(); };
  c.appendChild(el('div')); c.appendChild(send); add(c);
}

const tools = {};
function onEvent(e) {
  switch (e.kind) {
    case 'turn_started': running = true; $('state').textContent = 'working…'; if (e.text) add(el('div', 'msg user', e.text)); live = liveReasoning = null; break;
    case 'reasoning': if (!liveReasoning) liveReasoning = add(el('div', 'msg reasoning', '')); liveReasoning.textContent += e.reasoning || e.text || ''; break;
    case 'text': if (!live) live = add(el('div', 'msg assistant', '')); live.textContent += e.text || ''; break;
    case 'tool_dispatch': live = liveReasoning = null; if (e.tool) tools[e.tool.id || e.tool.name] = add(toolNode(e.tool.name, e.tool.args)); break;
    case 'tool_result': if (e.tool) { const old = tools[e.tool.id || e.tool.name]; const n = toolNode(e.tool.name, e.tool.args, e.tool.output, e.tool.err); if (old) old.replaceWith(n); else add(n); } break;
    case 'notice': add(el('div', 'msg notice' + (e.level === 'warn' ? ' warn' : ''), e.text || '')); break;
    case 'approval_request': if (e.approval) approvalCard(e.approval); break;
    case 'ask_request': if (e.ask) askCard(e.ask); break;
    case 'retrying': add(el('div', 'msg notice warn', e.text || 'retrying…')); break;
    case 'turn_done':
      running = false; live = liveReasoning = null;
      if (e.err) add(el('div', 'msg err', 'error: ' + e.err)); else if (e.cancelled) add(el('div', 'msg notice', 'cancelled'));
      loadStatus(); loadTodos(); loadSessions(); break;
    case 'workspace_changed': case 'inbox_changed': loadSessions(); break;
  }
}

function connect() {
  const es = new EventSource(base + 'events');
  es.onopen = () => { $('state').textContent = running ? 'working…' : 'ready'; };
  es.onerror = () => { $('state').textContent = 'reconnecting…'; };
  es.onmessage = (msg) => { try { onEvent(JSON.parse(msg.data)); } catch (err) {} };
}

const input = $('input');
input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); $('f').requestSubmit(); } });
$('f').onsubmit = async (ev) => { ev.preventDefault(); const text = input.value; if (!text.trim()) return; input.value = ''; if (!await post('submit', {input: text})) input.value = text; };
$('stop').onclick = () => post('cancel');
$('newsess').onclick = async () => { if (await post('new')) refresh(); };
$('mode').onchange = async (ev) => { await post('tool-approval-mode', {mode: ev.target.value}); loadStatus(); };
refresh();
connect();
</script>
</body>
</html>
)QMPAGE";

}  // namespace

std::string_view IndexPage() { return kPage; }

}  // namespace qm::serve
