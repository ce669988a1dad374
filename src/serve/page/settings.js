// The Settings view: one section per group of settings routes. A section
// shows what its routes answer, drawn by one renderer of their JSON, and
// writes back through the same routes. A write the pane may not make (plain
// `quillmot serve` lacks the window's grants) leaves the section's values
// read-only, with the route's own reason and where the setting lives instead:
// which writes the pane may make, the server's status says.

import {prefix, $, el, button, withToken, request, get, post, refreshSoon, refusalOf} from './core.js';
import {submitText} from './composer.js';
import {drawValue, drawList, input, select, labelled, recordForm} from './settings_fields.js';

(() => {
  const box = $('settings');
  const openButton = $('open-settings');
  if (!box || !openButton) return;

  // ---- Requests ----

  // An image route's bytes as a data address (the page's policy loads images
  // from itself or data: only, and the token goes as a header).
  async function imageData(path) {
    const r = await fetch(prefix + path, {credentials: 'same-origin', headers: withToken({})});
    if (!r.ok) return '';
    const blob = await r.blob();
    return new Promise((done) => {
      const reader = new FileReader();
      reader.onload = () => done(String(reader.result || ''));
      reader.onerror = () => done('');
      reader.readAsDataURL(blob);
    });
  }
  const del = (path) => request('DELETE', path);

  // ---- Sections ----

  const sections = [];
  // Writes under way; the view says so, for whoever waits on it.
  let writes = 0;
  function working(n) {
    writes += n;
    if (writes) box.dataset.busy = String(writes);
    else delete box.dataset.busy;
  }
  function section(id, title, draw) { sections.push({id, title, draw}); }
  let current = '';

  // What a section draws into, with its messages and its way to act.
  class Pane {
    constructor(node) {
      this.node = node;
      this.msg = el('div', 'set-msg');
      this.shown = new Set();
    }
    add(...nodes) { for (const n of nodes) if (n) this.node.insertBefore(n, this.msg); return nodes[0]; }
    heading(text) { return this.add(el('h3', 'set-sub', text)); }
    note(text, cls) { return this.add(el('div', cls || 'dim', text)); }
    show(value) { return this.add(drawValue(value)); }
    // Says once per reason why the section's values cannot change here.
    readOnly(refusal) {
      if (!refusal || this.shown.has(refusal.message)) return;
      this.shown.add(refusal.message);
      const p = refusal.params || {};
      let text = 'Read-only here: ' + refusal.message + '. Open Quillmot\'s window to change this';
      if (p.key && p.file) text += ', or edit ' + p.key + ' in ' + p.file;
      this.add(el('div', 'set-ro', text + '.'));
    }
    said(text, bad) {
      this.msg.textContent = text || '';
      this.msg.className = 'set-msg' + (bad ? ' err' : '');
    }
    // A button that runs one write; the section is drawn again after it
    // unless the write says otherwise (by answering false).
    act(label, run, cls) {
      return button(label, cls || 'ghost small', async (ev) => {
        const b = ev.currentTarget;
        b.disabled = true;
        this.said('');
        working(1);
        try {
          let keep = false;
          try {
            keep = (await run()) === false;
          } catch (e) {
            this.said((e && e.message) || String(e), true);
            return;
          } finally {
            b.disabled = false;
          }
          if (!this.msg.textContent) this.said(label + ': done');
          if (!keep) await draw(current, this.msg.textContent);
        } finally {
          working(-1);
        }
      });
    }
  }

  async function draw(id, message) {
    current = id;
    for (const b of nav.querySelectorAll('button')) b.classList.toggle('on', b.dataset.section === id);
    const s = sections.find((x) => x.id === id) || sections[0];
    const node = el('section', 'set-sec');
    node.dataset.section = s.id;
    node.appendChild(el('h2', '', s.title));
    const pane = new Pane(node);
    node.appendChild(pane.msg);
    body.textContent = '';
    body.appendChild(node);
    try {
      await s.draw(pane);
    } catch (e) {
      if (e && e.status === 401) return;
      if (e && e.status === 403) pane.readOnly({message: e.message, params: {}});
      else pane.note('Could not read this section: ' + ((e && e.message) || e), 'err');
    }
    if (message) pane.said(message);
    node.dataset.ready = '1';
  }

  // ---- Providers and models ----

  section('providers', 'Providers', async (p) => {
    const [providers, protocols, roles] = await Promise.all([get('providers'), get('providers/protocols'), get('roles')]);
    const refused = await refusalOf('POST providers');
    p.readOnly(refused);
    const kinds = protocols.map((x) => x.kind);
    p.add(drawList(providers, (row) => refused ? [] : [
      p.act('Check', async () => { p.said('check: ' + JSON.stringify(await post('providers/check', {name: row.name}))); }),
      p.act('Edit', async () => { editProvider(p, row); return false; }),
      p.act('Key', async () => { keyForm(p, row); return false; }),
      row.canWebSearch ? p.act(row.webSearch ? 'Web search off' : 'Web search on',
        () => post('providers/websearch', {name: row.name, on: !row.webSearch})) : null,
      row.canSetThinking ? p.act(row.sendsThinking ? 'Thinking off' : 'Thinking on',
        () => post('providers/thinking', {name: row.name, on: !row.sendsThinking})) : null,
      p.act('Remove', () => post('providers/remove', {name: row.name}), 'danger small'),
    ]));
    if (refused) {
      const keys = providers.filter((x) => x.keyEnv).map((x) => x.keyEnv + (x.hasKey ? ' (set)' : ' (not set)'));
      if (keys.length) p.note('Keys live in .env of the Quillmot home: ' + keys.join(', '));
    } else {
      addProvider(p, kinds);
    }
    p.heading('Roles');
    const refs = [''];
    for (const x of providers) for (const m of x.models) refs.push(x.name + '/' + m);
    const rolesRefused = await refusalOf('POST roles');
    p.readOnly(rolesRefused);
    if (rolesRefused) {
      p.show(roles);
      return;
    }
    const list = el('div', 'set-form set-roles');
    for (const role of Object.keys(roles)) {
      const s = select(role, refs.includes(roles[role]) ? refs : [...refs, roles[role]], roles[role]);
      s.onchange = async () => {
        try {
          await post('roles', {role, ref: s.value});
          p.said(role + ' model saved');
        } catch (e) { p.said(e.message, true); }
      };
      list.appendChild(labelled(role, s));
    }
    p.add(list);
  });

  function addProvider(p, kinds) {
    p.heading('Add a provider');
    const form = el('div', 'set-form set-add');
    const name = input('name'), kind = select('kind', kinds, kinds[0]), base = input('baseUrl'),
      key = input('apiKey', '', 'password'), window = input('contextWindow', '', 'number');
    window.min = '0';
    window.placeholder = 'tokens, such as 128000';
    form.append(labelled('Name', name), labelled('Kind', kind), labelled('Base URL', base), labelled('API key', key),
      labelled('Context window', window));
    const found = el('div', 'set-probe');
    let probe = null;
    const picks = el('div', 'set-picks');
    const probeButton = p.act('Probe', async () => {
      probe = await post('providers/probe', {baseUrl: base.value, apiKey: key.value});
      found.textContent = '';
      found.appendChild(drawValue(probe));
      if (probe.kind && kinds.includes(probe.kind)) kind.value = probe.kind;
      picks.textContent = '';
      for (const m of probe.models) {
        const c = input('model', false, 'checkbox');
        c.value = m;
        c.checked = m === probe.default;
        picks.appendChild(labelled(m, c));
      }
      addButton.disabled = false;
      return false;
    });
    const addButton = p.act('Add', async () => {
      const models = [...picks.querySelectorAll('input[name=model]:checked')].map((c) => c.value);
      const res = await post('providers', {name: name.value, kind: kind.value, baseUrl: base.value, apiKey: key.value,
        models, default: models.includes(probe.default) ? probe.default : (models[0] || ''),
        authHeader: probe.authHeader, noProxy: probe.noProxy, effort: probe.effort,
        vision: probe.vision.filter((m) => models.includes(m)),
        ...(window.value !== '' ? {contextWindow: Math.round(Number(window.value))} : {})});
      key.value = '';
      refreshSoon('models');
      p.said('added ' + res.name + ': ' + res.models.join(', '));
    }, 'small');
    addButton.disabled = true;
    const acts = el('div', 'set-acts');
    acts.append(probeButton, addButton);
    form.append(found, picks, acts);
    p.add(form);
  }

  function editProvider(p, row) {
    const form = recordForm({baseUrl: row.baseUrl, models: row.models, default: row.default,
      contextWindow: row.contextWindow}, ['baseUrl', 'models:list', 'default', 'contextWindow:number']);
    form.classList.add('set-edit');
    const acts = el('div', 'set-acts');
    acts.appendChild(p.act('Save ' + row.name, async () => {
      const v = form.values();
      const body = {name: row.name, baseUrl: v.baseUrl, models: v.models, default: v.default,
        vision: row.visionModels.filter((m) => v.models.includes(m))};
      if (v.contextWindow > 0) body.contextWindow = Math.round(v.contextWindow);
      await post('providers/edit', body);
      refreshSoon('models');
      p.said('saved ' + row.name);
    }, 'small'));
    form.appendChild(acts);
    placeUnder(p, row.name, form);
  }

  // A new key goes to the credential store only: it is never shown again.
  function keyForm(p, row) {
    const form = el('div', 'set-form set-key');
    const key = input('apiKey', '', 'password');
    form.appendChild(labelled('new key for ' + row.name, key));
    form.appendChild(p.act('Save key', async () => {
      await post('providers/edit', {name: row.name, apiKey: key.value, models: row.models, default: row.default,
        vision: row.visionModels});
      key.value = '';
      p.said('key saved for ' + row.name);
    }, 'small'));
    placeUnder(p, row.name, form);
  }
  function placeUnder(p, name, form) {
    for (const c of p.node.querySelectorAll('.set-item')) {
      if (c.dataset.name !== name) continue;
      for (const old of c.querySelectorAll('.set-form')) old.remove();
      c.appendChild(form);
      const f = form.querySelector('input,textarea');
      if (f) f.focus();
    }
  }

  // ---- MCP servers and skills ----

  // The project whose servers and skills the section shows: '' for this
  // pane's own, else the root of another project the pane knows.
  let mcpRoot = '';
  section('mcp', 'MCP servers and skills', async (p) => {
    const scopes = ((await get('capability-scope', {all: ''})) || {}).scopes || [];
    const root = scopes.some((x) => x.root === mcpRoot && !x.current) ? mcpRoot : '';
    const query = root ? {root} : undefined;
    const [mcp, skills] = await Promise.all([get('mcp', query), get('skills', query)]);
    const [installRefused, switchRefused, removeRefused] = await Promise.all(
      [refusalOf('POST mcp/install'), refusalOf('POST mcp/enabled'), refusalOf('POST mcp/remove')]);
    for (const r of [installRefused, switchRefused, removeRefused]) p.readOnly(r);
    if (scopes.length > 1) {
      const pick = select('project', scopes.map((x) => x.root), root || (scopes.find((x) => x.current) || scopes[0]).root);
      for (const o of pick.options) {
        const x = scopes.find((y) => y.root === o.value);
        o.textContent = (x.label || x.name) + (x.current ? ' (this window)' : '') + ' — ' + x.root;
      }
      pick.onchange = () => {
        const x = scopes.find((y) => y.root === pick.value);
        mcpRoot = x && !x.current ? x.root : '';
        draw('mcp');
      };
      p.add(labelled('project', pick));
    }
    if (root) p.note('Another project: read from its own files, not live. A switch is kept for it and takes effect when it runs.');
    const withRoot = (body) => (root ? {...body, root} : body);
    p.add(drawList(mcp.servers, (row) => [
      switchRefused ? null : p.act(row.enabled ? 'Disable' : 'Enable',
        () => post('mcp/enabled', withRoot({name: row.name, enabled: !row.enabled, scope: 'global'}))),
      root ? null : p.act('Reconnect', async () => {
        try {
          const r = await post('mcp/reconnect', {name: row.name});
          p.said(row.name + ': ' + r.state + ', ' + r.tools + ' tools');
        } catch (e) { p.said(row.name + ': ' + e.message, true); }
      }),
      root || removeRefused ? null : p.act('Remove', async () => {
        const r = await post('mcp/remove', {name: row.name});
        p.said(r.stillConfigured ? row.name + ' is still declared by another configuration file' : 'removed ' + row.name);
      }, 'danger small'),
    ]));
    if (!installRefused && !root) addServer(p);
    p.heading(root ? 'That project' : 'This project');
    p.show(mcp.scope);
    p.heading('Skills');
    p.add(drawList(skills.skills, (row) => [
      p.act(row.enabled ? 'Turn off' : 'Turn on',
        () => post('skills/enabled', withRoot({name: row.name, enabled: !row.enabled, scope: 'global'}))),
    ]));
  });

  function addServer(p) {
    p.heading('Add a server');
    const form = el('div', 'set-form set-add');
    const pasted = el('textarea');
    pasted.name = 'input';
    pasted.rows = 4;
    pasted.placeholder = 'a command line, or the JSON of an mcpServers entry';
    const scope = select('scope', ['user', 'project', 'local'], 'user');
    const drafts = el('div', 'set-drafts');
    form.append(labelled('setup', pasted), labelled('scope', scope));
    const acts = el('div', 'set-acts');
    acts.appendChild(p.act('Read', async () => {
      const parsed = await post('mcp/parse', {input: pasted.value});
      drafts.textContent = '';
      if (parsed.risks && parsed.risks.length) {
        drafts.appendChild(el('div', 'set-ro', 'Check before installing:'));
        drafts.appendChild(drawList(parsed.risks));
      }
      drafts.appendChild(drawList(parsed.servers, (server) => [
        p.act('Install ' + server.name, async () => {
          const r = await post('mcp/install', {server, scope: scope.value});
          p.said(r.name + ': ' + r.state + (r.toolCount ? ', ' + r.toolCount + ' tools' : '') + (r.message ? ' — ' + r.message : ''),
            r.state !== 'ready');
        }, 'small'),
      ]));
      return false;
    }));
    form.append(acts, drafts);
    p.add(form);
  }

  // ---- Plugins ----

  section('plugins', 'Plugins', async (p) => {
    const plugins = await get('plugins');
    const [refused, toggleRefused, removeRefused] = await Promise.all([refusalOf('POST plugins/install'),
      refusalOf('POST plugins/enabled'), refusalOf('DELETE plugins/{name}')]);
    for (const r of [refused, toggleRefused, removeRefused]) p.readOnly(r);
    p.add(drawList(plugins, (row) => [
      toggleRefused ? null : p.act(row.enabled ? 'Disable' : 'Enable', () => post('plugins/enabled', {name: row.name, enabled: !row.enabled})),
      p.act('Export', async () => { await exportPlugin(row.name); return false; }),
      removeRefused ? null : p.act('Uninstall', () => del('plugins/' + encodeURIComponent(row.name)), 'danger small'),
    ]));
    p.heading('Install');
    const form = el('div', 'set-form set-add');
    const source = input('source'), link = input('link', false, 'checkbox');
    source.placeholder = 'a folder, a .zip or a git repository';
    const plan = el('div', 'set-plan');
    form.append(labelled('source', source), labelled('link instead of copy', link));
    let planned = null;
    const acts = el('div', 'set-acts');
    const installButton = p.act('Install', async () => {
      const r = await post('plugins/install', {source: source.value, link: link.checked, planId: (planned && planned.planId) || ''});
      p.said(typeof r === 'string' ? r : JSON.stringify(r));
    }, 'small');
    installButton.disabled = true;
    acts.appendChild(p.act('Plan', async () => {
      planned = await post('plugins/plan', {source: source.value, link: link.checked});
      plan.textContent = '';
      plan.appendChild(drawValue(planned));
      installButton.disabled = !!refused;
      return false;
    }));
    if (!refused) acts.appendChild(installButton);
    form.append(acts, plan);
    p.add(form);
  });

  async function exportPlugin(name) {
    const r = await fetch(prefix + 'plugins/' + encodeURIComponent(name) + '/export', {credentials: 'same-origin', headers: withToken({})});
    if (!r.ok) throw new Error('export failed: ' + r.status);
    const a = el('a');
    a.href = URL.createObjectURL(await r.blob());
    a.download = name + '.zip';
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  // ---- Hooks ----

  section('hooks', 'Hooks', async (p) => {
    const h = await get('hooks');
    const refused = await refusalOf('POST hooks');
    p.readOnly(refused);
    if (h.awaitingTrust > 0) {
      const t = p.note(h.awaitingTrust + ' hook' + (h.awaitingTrust === 1 ? '' : 's') +
        ' of this workspace wait for your trust before they run.', 'set-ro set-trust');
      // The question is asked in the session, where the user answers it.
      t.appendChild(button('Trust these hooks…', 'small', () => { close(); submitText('/hooks trust'); }));
    } else {
      p.note('No hook of this workspace waits for trust.');
    }
    const ofScope = (scope) => h.hooks.filter((x) => x.scope === scope);
    const save = (scope, rows) => post('hooks', {scope, hooks: rows});
    p.add(drawList(h.hooks, (row) => [
      refused ? null : p.act('Test', async () => {
        const r = await post('hooks/dry-run', {event: row.event, match: row.match || '', command: row.command,
          timeout: row.timeout || 0, cwd: row.cwd || ''});
        p.said('test run: ' + JSON.stringify(r));
        return false;
      }),
      refused || row.readOnly ? null : p.act('Remove', () => save(row.scope, ofScope(row.scope).filter((x) => x !== row)), 'danger small'),
    ]));
    p.heading('Where hooks are declared');
    p.add(drawList(h.sources));
    if (refused) return;
    p.heading('Add a hook');
    const form = el('div', 'set-form set-add');
    const scope = select('scope', ['project', 'global'], 'project');
    const event = select('event', h.events.map((e) => e.name), 'PreToolUse');
    const match = input('match'), command = input('command');
    form.append(labelled('scope', scope), labelled('event', event), labelled('match', match), labelled('command', command));
    form.appendChild(p.act('Add hook', () => save(scope.value,
      [...ofScope(scope.value), {event: event.value, match: match.value, command: command.value}]), 'small'));
    p.add(form);
  });

  // ---- Permissions and sandbox ----

  section('boundary', 'Permissions and sandbox', async (p) => {
    const [perms, sandbox] = await Promise.all([get('permissions'), get('sandbox')]);
    for (const [path, record, fields] of [['permissions', perms, ['mode', 'allow:list', 'ask:list', 'deny:list']],
      ['sandbox', sandbox, ['bash', 'network:bool', 'workspaceRoot', 'allowWrite:list']]]) {
      p.heading(path === 'permissions' ? 'Permissions' : 'Sandbox');
      const refused = await refusalOf('POST ' + path);
      p.readOnly(refused);
      p.show(record);
      if (refused) continue;
      const form = recordForm(record, fields);
      form.classList.add('set-edit');
      form.dataset.route = path;
      form.appendChild(p.act('Save ' + path, async () => { await post(path, form.values()); p.said(path + ' saved'); }, 'small'));
      p.add(form);
    }
  });

  // ---- Configuration repair ----

  section('config', 'Configuration file', async (p) => {
    // Read-only here: the file and whether it loads, from the server's status.
    const refused = await refusalOf('GET config/problem');
    if (refused) {
      p.readOnly(refused);
      const st = await get('status');
      const warnings = (st && st.loadWarnings) || [];
      const d = el('dl', 'set-fields set-config-state');
      d.append(el('dt', '', 'File'), el('dd', 'set-text', (refused.params && refused.params.file) || 'config.toml of the Quillmot home'),
        el('dt', '', 'State'), el('dd', 'set-text', warnings.length ? warnings.join('\n') : 'reads without a problem'));
      p.add(d);
      return;
    }
    const problem = await get('config/problem');
    if (!problem) {
      p.note('config.toml reads without a problem.');
      return;
    }
    p.show(problem);
    p.add(p.act('Repair', async () => {
      const r = await post('config/repair', {});
      p.said('repaired; the broken file is kept as ' + r.backup);
    }, 'small'));
  });

  // ---- Appearance ----

  section('appearance', 'Appearance', async (p) => {
    const [look, themes] = await Promise.all([get('appearance'), get('themes')]);
    p.show(look);
    const wall = look.wallpaper || {};
    // The wallpaper's own four come with the wallpaper.
    const fields = ['language:one-of=|en|zh', 'zoom:number', 'readSize:number', 'fontUi:text', 'fontMono:text'];
    if (look.wallpaper) fields.push('opacity:number', 'dim:number', 'focusX:number', 'focusY:number');
    const form = recordForm({...look, ...wall}, fields);
    form.classList.add('set-edit');
    // Every setting comes from the body: a key left out clears it.
    form.appendChild(p.act('Save appearance', () => post('appearance', form.values()), 'small'));
    p.add(form);
    p.heading('Wallpaper');
    if (wall.url) {
      const img = el('img', 'set-wallpaper');
      img.alt = 'wallpaper';
      imageData(wall.url.replace(/^\//, '')).then((src) => { img.src = src; });
      p.add(img, p.act('Remove wallpaper', () => del('appearance/wallpaper'), 'danger small'));
    }
    const file = input('wallpaper', '', 'file');
    file.accept = 'image/png,image/jpeg,image/webp,image/avif,image/gif';
    file.onchange = async () => {
      const f = file.files[0];
      if (!f) return;
      const data = await new Promise((done) => {
        const reader = new FileReader();
        reader.onload = () => done(String(reader.result).replace(/^data:[^,]*,/, ''));
        reader.readAsDataURL(f);
      });
      try {
        await post('appearance/wallpaper', {mime: f.type, data});
        await draw('appearance', 'wallpaper saved');
      } catch (e) { p.said(e.message, true); }
    };
    p.add(labelled('upload', file));
    p.heading('Themes');
    const list = el('div', 'set-themes');
    for (const t of themes) {
      const card = el('div', 'set-item set-theme' + (t.active ? ' on' : ''));
      card.dataset.name = t.id;
      card.appendChild(el('div', 'set-item-title', t.name + (t.active ? ' (in use)' : '')));
      const shown = {...t};
      delete shown.tokens; delete shown.sky; delete shown.name;
      card.appendChild(drawValue(shown, 1));
      if (t.tokens) card.appendChild(swatches(t.tokens));
      if (t.hasPreview) {
        const img = el('img', 'set-preview');
        img.alt = t.name;
        imageData('themes/' + encodeURIComponent(t.id) + '/preview').then((src) => { img.src = src; });
        card.appendChild(img);
      }
      card.appendChild(t.active ? p.act('Stop using', async () => { await post('themes', {id: ''}); applyTheme(null); })
        : p.act('Use', async () => { await post('themes', {id: t.id}); applyTheme(t); }, 'small'));
      list.appendChild(card);
    }
    p.add(list);
  });

  function swatches(tokens) {
    const row = el('div', 'set-swatches');
    const dark = tokens.dark || tokens;
    for (const k of ['bg', 'panel', 'fg', 'accent']) {
      if (!isColour(dark[k])) continue;
      const s = el('span', 'set-swatch');
      s.title = k + ' ' + dark[k];
      s.style.background = dark[k];
      row.appendChild(s);
    }
    return row;
  }
  // A pack is a file from outside: only plain colours reach the page's style.
  const isColour = (v) => typeof v === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(v);
  // The page's own colours follow the pack in use (its dark set).
  const THEME_VARS = {bg: '--bg', panel: '--panel', fg: '--fg', fgDim: '--dim', accent: '--accent', border: '--line2', borderSoft: '--line'};
  function applyTheme(pack) {
    const root = document.documentElement.style;
    const dark = pack && pack.tokens ? (pack.tokens.dark || pack.tokens) : {};
    for (const [k, v] of Object.entries(THEME_VARS)) {
      if (isColour(dark[k])) root.setProperty(v, dark[k]);
      else root.removeProperty(v);
    }
    document.documentElement.dataset.theme = pack ? pack.id : '';
  }

  // ---- Storage ----

  section('storage', 'Storage', async (p) => {
    const s = await get('storage');
    const refused = await refusalOf('POST storage/move');
    p.readOnly(refused);
    const rest = {...s};
    delete rest.roots;
    p.show(rest);
    p.add(drawList(s.roots, (root) => root.relocatable ? [moveForm(p, root, refused)] : []));
  });

  function moveForm(p, root, refused) {
    const form = el('div', 'set-form set-move');
    const dir = input('dir');
    dir.placeholder = 'a new folder for ' + root.id;
    const plan = el('div', 'set-plan');
    form.append(labelled('move to', dir));
    const acts = el('div', 'set-acts');
    const moveButton = p.act('Move', async () => {
      const r = await post('storage/move', {root: root.id, dir: dir.value});
      p.said(r.ok ? 'moving ' + root.id + ' to ' + r.to : 'not moved', !r.ok);
    }, 'danger small');
    moveButton.disabled = true;
    acts.appendChild(p.act('Plan', async () => {
      const r = await post('storage/plan', {root: root.id, dir: dir.value});
      plan.textContent = '';
      plan.appendChild(drawValue(r));
      moveButton.disabled = !r.ok;
      return false;
    }));
    if (!refused) acts.appendChild(moveButton);
    form.append(acts, plan);
    return form;
  }

  // ---- Network ----

  section('network', 'Network', async (p) => {
    const n = await get('network');
    p.show(n);
    const form = recordForm(n, ['mode:one-of=auto|env|off|custom', 'url:text', 'noProxy:text', 'type:text', 'server:text',
      'port:number', 'username:text', 'password:secret', 'clearPassword:bool']);
    form.classList.add('set-edit');
    form.appendChild(p.act('Save network', async () => {
      const v = form.values();
      if (!v.password) delete v.password;
      await post('network', v);
    }, 'small'));
    p.add(form);
    const probes = el('div', 'set-plan');
    p.add(p.act('Diagnose', async () => {
      const r = await post('network/diagnose', {});
      probes.textContent = '';
      probes.appendChild(drawValue(r));
      return false;
    }), probes);
  });

  // ---- Memory ----

  section('memory', 'Memory', async (p) => {
    const m = await get('memory');
    const rest = {...m};
    delete rest.memories;
    p.show(rest);
    p.add(drawList(m.memories, (row) => [
      p.act('Edit', async () => {
        const form = recordForm(row, ['title:text', 'description:text', 'body:text', 'activation:one-of=|relevant|pinned']);
        form.appendChild(p.act('Save memory', () => post('memory/save', {...row, ...form.values()}), 'small'));
        placeUnder(p, row.name, form);
        return false;
      }),
      p.act('Revisions', async () => {
        const r = await get('memory/revisions', {name: row.name});
        const form = el('div', 'set-form');
        form.appendChild(drawList(r.revisions, (rev) => [
          p.act('Restore', () => post('memory/restore', {name: row.name, revision: rev.revision}), 'small'),
        ]));
        placeUnder(p, row.name, form);
        return false;
      }),
      p.act('Forget', () => post('memory/forget', {name: row.name}), 'danger small'),
    ]));
  });

  // ---- Account ----

  section('account', 'Account', async (p) => {
    const a = await get('account');
    p.show(a);
    if (a.signedIn) {
      p.add(p.act('Sign out', () => post('account/logout', {}), 'small'));
      return;
    }
    const flow = el('div', 'set-plan');
    p.add(p.act('Sign in', async () => {
      const g = await post('account/login', {});
      flow.textContent = '';
      flow.appendChild(drawValue({userCode: g.userCode, verificationUri: g.verificationUri}));
      const to = g.verificationUriComplete || g.verificationUri || '';
      if (/^https?:\/\//i.test(to)) {
        const link = el('a', '', 'Open the sign-in page');
        link.href = to;
        link.target = '_blank';
        link.rel = 'noopener noreferrer';
        flow.appendChild(link);
      }
      const until = Date.now() + (g.expiresIn || 600) * 1000;
      let wait = Math.max(1, g.interval || 5) * 1000;
      while (Date.now() < until && current === 'account') {
        await new Promise((r) => setTimeout(r, wait));
        const r = await post('account/poll', {deviceCode: g.deviceCode});
        if (r.status === 'complete') return true;
        if (r.slowDown) wait += 5000;
      }
      return false;
    }, 'small'), flow);
  });

  // ---- Shell, surfaces, welcome and extension actions ----

  section('shell', 'Shell and surfaces', async (p) => {
    const [shell, surfaces, welcome, actions] = await Promise.all([get('shell'), get('surfaces'), get('welcome'),
      get('extensions/actions')]);
    p.heading('Shell');
    const refused = await refusalOf('POST shell');
    p.readOnly(refused);
    p.show(shell);
    if (!refused) {
      const prefers = ['auto', ...new Set((shell.options || []).map((o) => o.prefer))];
      const form = recordForm(shell, ['prefer:one-of=' + prefers.join('|'), 'path:text']);
      form.classList.add('set-edit');
      form.appendChild(p.act('Save shell', () => post('shell', form.values()), 'small'));
      p.add(form);
    }
    p.heading('Surfaces');
    const slots = Object.entries(surfaces.slots || {}).map(([surface, slot]) => ({name: surface, slot}));
    p.add(drawList(slots, (row) => [p.act('Clear', () => post('surfaces', {surface: row.name, slot: ''}), 'ghost small')]));
    const place = el('div', 'set-form');
    const surface = input('surface'), slot = input('slot');
    place.append(labelled('surface', surface), labelled('slot', slot),
      p.act('Place', () => post('surfaces', {surface: surface.value, slot: slot.value}), 'small'));
    p.add(place);
    p.heading('Welcome');
    p.show(welcome);
    if (!welcome.seen) p.add(p.act('Mark as seen', () => post('welcome', {}), 'small'));
    p.heading('Extension actions');
    p.add(drawList(actions, (a) => a.slash ? [p.act('Run', async () => {
      const r = await post('extensions/action', {name: a.slash});
      p.said(r && r.message ? r.message : (a.label || a.slash) + ' done');
    }, 'small')] : []));
  });

  // ---- The view ----

  const nav = el('nav', 'set-nav');
  const body = el('div', 'set-body');
  const closeButton = button('Close', 'ghost small set-close', () => close(), 'Back to the session');
  nav.appendChild(closeButton);
  for (const s of sections) {
    const b = button(s.title, 'ghost', () => draw(s.id));
    b.dataset.section = s.id;
    nav.appendChild(b);
  }
  box.append(nav, body);

  function open(id) {
    // Below the header, whose height follows its wrapped controls.
    box.style.top = Math.ceil($('top').getBoundingClientRect().bottom) + 'px';
    box.hidden = false;
    document.body.classList.add('settings-open');
    return draw(id || current || sections[0].id);
  }
  function close() {
    box.hidden = true;
    document.body.classList.remove('settings-open');
    body.textContent = '';
  }
  openButton.onclick = () => (box.hidden ? open() : close());
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !box.hidden && $('overlay').hidden) close();
  });

  // The pack in use colours the page from the start.
  fetch(prefix + 'themes', {credentials: 'same-origin', headers: withToken({})})
    .then((r) => (r.ok ? r.json() : []))
    .then((list) => { const on = (list || []).find((t) => t.active); if (on) applyTheme(on); })
    .catch(() => {});

  window.quillmotSettings = {open, close, sections: sections.map((s) => s.id)};
})();
