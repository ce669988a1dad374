// What the desktop window adds to the page: its title-bar buttons, the
// folder picker, the tray and closing, notifications, the language, version
// switching with the update's progress, the crash reports kept, and the SSH
// questions of remote panes. The window binds its methods as window.qm; in a
// browser there is none, and nothing of this shows.

import {el, button, get, post, showError, openDialog, closeDialog, confirmDialog} from './core.js';

(function windowPart() {
  const qm = window.qm;
  if (!qm || typeof qm.call !== 'function' || typeof qm.on !== 'function') return;
  // Taken now, before anything from outside is drawn (as the page does).
  const top = document.getElementById('top');
  const where = document.getElementById('where');
  const overlay = document.getElementById('overlay');
  document.documentElement.dataset.window = '1';

  const call = (name, ...args) => qm.call(name, ...args);
  const failed = (what) => (e) => showError(what, e instanceof Error ? e : new Error(String(e)));

  // ---- Title bar: the window is frameless, the page's header stands in for its frame ----

  const progress = el('span', 'dim update-progress');
  progress.hidden = true;
  const bar = el('span', 'window-buttons');
  bar.append(
    button('Window', 'ghost small', () => openPanel(), 'The window\'s own settings (Ctrl+,)'),
    button('–', 'ghost small', () => call('MinimiseWindow'), 'Minimise'),
    button('□', 'ghost small', () => call('ToggleMaximiseWindow'), 'Maximise or restore'),
    button('×', 'ghost small', () => call('CloseWindow'), 'Close the window'));
  top.append(progress, bar);
  // The header's bare background (its spacer too) is the frame's title bar:
  // held, it moves the window; a double click maximises or restores it.
  const bare = (ev) => ev.target === top || ev.target.classList.contains('sp');
  top.addEventListener('dblclick', (ev) => { if (bare(ev)) call('ToggleMaximiseWindow'); });
  top.addEventListener('mousedown', (ev) => {
    if (bare(ev) && ev.button === 0 && ev.detail < 2) call('DragWindow');
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey && !ev.altKey && !ev.metaKey && ev.key === ',') {
      ev.preventDefault();
      openPanel();
    }
  });

  // ---- The workspace folder ----

  let picking = false;
  async function pickFolder() {
    if (picking) return;
    picking = true;
    let path = '';
    try {
      path = await call('PickWorkspace');
    } catch (e) {
      failed('folder picker')(e);
    } finally {
      picking = false;
    }
    if (!path) return;
    try {
      await post('workspace', {path});
    } catch (e) {
      showError('open folder', e);
      return;
    }
    // Another workspace is another session: read everything afresh.
    location.reload();
  }
  if (where) where.after(button('Open folder…', 'ghost small open-folder', pickFolder, 'Open another folder in this pane'));

  // ---- The update's progress, told by the window event "qm:update" ----

  const mib = (n) => (n / 1048576).toFixed(1) + ' MiB';
  qm.on('qm:update', (raw) => {
    let p;
    try { p = JSON.parse(raw); } catch (e) { return; }
    const v = p.version || '';
    const texts = {
      downloading: () => 'Downloading ' + v + ': ' + mib(p.received || 0) + (p.total > 0 ? ' of ' + mib(p.total) : ''),
      verifying: () => 'Checking the signature of ' + v + '…',
      downloaded: () => v + ' is downloaded',
      relaunching: () => 'The installer of ' + v + ' runs; Quillmot closes',
      error: () => 'Switching to ' + v + ' failed: ' + (p.err || 'unknown error'),
    };
    const t = texts[p.phase];
    if (!t) return;
    progress.textContent = t();
    progress.classList.toggle('err', p.phase === 'error');
    progress.hidden = false;
  });

  // ---- SSH questions of remote panes ----

  qm.on('quillmot:remote-ask', (raw) => {
    let q;
    try { q = JSON.parse(raw); } catch (e) { return; }
    if (!q || !q.id) return;
    let answered = false;
    const answer = (ok, text) => {
      if (answered) return;
      answered = true;
      call('AnswerRemote', q.id, ok, text || '').catch(failed('remote question'));
      closeDialog();
    };
    openDialog((d) => {
      const acts = el('div', 'acts');
      if (q.kind === 'hostkey') {
        d.appendChild(el('h2', '', 'Trust ' + (q.host || 'this host') + '?'));
        d.appendChild(el('div', '', 'The host ' + (q.address || q.host || '') + ' is not known yet. Its ' +
          (q.keyType || '') + ' key has the fingerprint:'));
        d.appendChild(el('code', '', q.fingerprint || ''));
        acts.append(button('Reject', 'ghost', () => answer(false, '')), button('Trust', '', () => answer(true, '')));
        d.appendChild(acts);
        return;
      }
      const secret = q.kind === 'passphrase' ? 'passphrase' : 'password';
      d.appendChild(el('h2', '', 'SSH ' + secret + ' for ' + (q.host || '')));
      if (q.identityFile) d.appendChild(el('div', 'dim', q.identityFile));
      const f = el('input');
      f.type = 'password';
      f.autocomplete = 'off';
      d.appendChild(f);
      f.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); answer(true, f.value); } });
      acts.append(button('Cancel', 'ghost', () => answer(false, '')), button('Connect', '', () => answer(true, f.value)));
      d.appendChild(acts);
      setTimeout(() => f.focus(), 0);
    });
  });

  // ---- The window's settings ----

  function section(d, title) {
    const s = el('section', 'window-section');
    s.appendChild(el('h3', '', title));
    const body = el('div', 'window-body');
    s.appendChild(body);
    d.appendChild(s);
    return body;
  }
  function check(label, on, disabled, change) {
    const l = el('label', 'window-check');
    const c = el('input');
    c.type = 'checkbox';
    c.checked = !!on;
    c.disabled = !!disabled;
    c.addEventListener('change', () => change(c.checked));
    l.append(c, document.createTextNode(' ' + label));
    return l;
  }
  function note(body, text, cls) { body.appendChild(el('div', cls || 'dim', text)); }

  function drawTray(body, p) {
    body.textContent = '';
    let icon = !!p.icon, stay = !!p.closeToTray;
    const save = () => call('SetTrayPrefs', icon, stay).then((q) => drawTray(body, q), failed('tray settings'));
    body.appendChild(check('Show an icon in the tray', icon, false, (v) => { icon = v; save(); }));
    body.appendChild(check('Keep running when the window is closed', stay, !p.live, (v) => { stay = v; save(); }));
    if (p.icon !== p.live) note(body, p.icon ? 'The icon shows from the next start.' : 'The icon goes at the next start.');
    else if (!p.live) note(body, 'Without a tray icon, closing the window quits Quillmot.');
  }

  function drawNotifications(body, p) {
    body.textContent = '';
    const cur = {enabled: !!p.enabled, turnDone: !!p.turnDone, approvalRequest: !!p.approvalRequest, askRequest: !!p.askRequest};
    const save = () => call('SetNotificationPrefs', cur.enabled, cur.turnDone, cur.approvalRequest, cur.askRequest)
      .then((q) => drawNotifications(body, q), failed('notification settings'));
    const flag = (key, label, disabled) => body.appendChild(check(label, cur[key], disabled, (v) => { cur[key] = v; save(); }));
    flag('enabled', 'Show desktop notifications', false);
    flag('approvalRequest', 'when an approval waits', !cur.enabled);
    flag('askRequest', 'when a question waits', !cur.enabled);
    flag('turnDone', 'when a turn ends', !cur.enabled);
    note(body, 'Changes take effect at the next start.');
  }

  async function drawLanguage(body) {
    body.textContent = '';
    const pick = el('select');
    for (const [value, label] of [['', 'Automatic (the system\'s)'], ['en', 'English'], ['zh', '简体中文']]) {
      const o = el('option', '', label);
      o.value = value;
      pick.appendChild(o);
    }
    body.appendChild(pick);
    const said = el('div', 'dim', 'The window\'s menus and dialogs take it from the next start.');
    body.appendChild(said);
    let shown;
    try { shown = await get('appearance'); } catch (e) { note(body, 'Could not read the language: ' + e.message, 'err'); return; }
    pick.value = shown.language || '';
    pick.addEventListener('change', async () => {
      // The appearance route takes its settings whole: the others as they are.
      const a = await get('appearance').catch(() => shown);
      const w = a.wallpaper || {};
      try {
        shown = await post('appearance', {language: pick.value, zoom: a.zoom || 0, readSize: a.readSize || 0,
          fontUi: a.fontUi || '', fontMono: a.fontMono || '', opacity: w.opacity || 0, dim: w.dim || 0,
          focusX: w.focusX || 0, focusY: w.focusY || 0});
        said.textContent = 'Saved. The window\'s menus and dialogs take it from the next start.';
      } catch (e) {
        said.textContent = 'Not saved: ' + e.message;
      }
    });
  }

  function drawVersions(body, h) {
    body.textContent = '';
    let line = 'Running ' + h.current;
    if (h.latest) line += h.newer ? ' · ' + h.latest + ' is out' : ' · the latest';
    note(body, line, '');
    if (h.pinned) {
      const p = el('div', 'dim', 'Pinned to ' + h.pinned + (h.stalePin ? ', which is not the running version' : ''));
      p.appendChild(button('Unpin', 'ghost small', () => pin('')));
      body.appendChild(p);
    }
    if (h.err) note(body, 'The published versions could not be read: ' + h.err, 'err');
    const list = el('div', 'list');
    for (const r of h.versions || []) {
      const row = el('div', 'row');
      row.appendChild(el('span', 't', r.version + (r.current ? ' (running)' : '') + (r.publishedAt ? ' · ' + r.publishedAt.slice(0, 10) : '')));
      if (!r.current) {
        row.appendChild(button('Pin', 'ghost small', () => pin(r.version), 'Keep this version at updates'));
        row.appendChild(button(r.older ? 'Go back' : 'Switch', 'ghost small', () => switchTo(r.version)));
      }
      list.appendChild(row);
    }
    body.appendChild(list);
    async function pin(v) {
      try { await call('PinVersion', v); } catch (e) { failed('pin version')(e); return; }
      checkVersions(body);
    }
  }
  async function checkVersions(body) {
    body.textContent = '';
    note(body, 'Reading the published versions…');
    let h;
    try { h = await call('Versions'); } catch (e) { body.textContent = ''; note(body, String(e && e.message || e), 'err'); return; }
    drawVersions(body, h);
  }
  function switchTo(v) {
    confirmDialog('Switch to ' + v + '?', 'Quillmot downloads and checks ' + v + ', starts its installer (which asks for ' +
      'administrator rights), saves and closes every pane, and ends.', 'Switch', async () => {
      progress.textContent = 'Switching to ' + v + '…';
      progress.classList.remove('err');
      progress.hidden = false;
      // On success the program ends; a failure is told by "qm:update" too.
      try { await call('GoToVersion', v); } catch (e) { failed('switch version')(e); }
    });
  }

  function drawCrashReports(body, reports) {
    body.textContent = '';
    if (!reports || !reports.length) { note(body, 'No crash reports are kept.'); return; }
    note(body, 'Kept on this machine, with names, paths and secrets taken out. Nothing is sent.');
    const list = el('div', 'list');
    for (const r of reports) {
      const row = el('div', 'row');
      row.appendChild(el('span', 't', (r.occurredAt || r.name) + ' · ' + (r.source || '') + ' ' + (r.version || '') +
        (r.topFrame ? ' · ' + r.topFrame : '')));
      row.appendChild(button('Save…', 'ghost small', () => {
        call('SaveText', r.name, r.text).catch(failed('save crash report'));
      }, 'Save this report as a file'));
      list.appendChild(row);
    }
    body.appendChild(list);
  }

  function openPanel() {
    if (!overlay.hidden) return;
    openDialog((d) => {
      d.classList.add('window-panel');
      d.appendChild(el('h2', '', 'Window'));
      const ws = section(d, 'Workspace');
      const openBtn = button('Open folder…', '', pickFolder, 'Open another folder in this pane');
      ws.append(el('div', 'dim', (where && where.textContent) || ''), openBtn);
      const tray = section(d, 'Tray and closing');
      call('TrayPrefs').then((p) => drawTray(tray, p), (e) => note(tray, String(e && e.message || e), 'err'));
      const notes = section(d, 'Notifications');
      call('NotificationPrefs').then((p) => drawNotifications(notes, p), (e) => note(notes, String(e && e.message || e), 'err'));
      drawLanguage(section(d, 'Language'));
      const ver = section(d, 'Version');
      ver.appendChild(button('Check the published versions', 'ghost', () => checkVersions(ver)));
      const crashes = section(d, 'Crash reports');
      call('CrashReports').then((r) => drawCrashReports(crashes, r), (e) => note(crashes, String(e && e.message || e), 'err'));
      const acts = el('div', 'acts');
      acts.appendChild(button('Close', 'ghost', closeDialog));
      d.appendChild(acts);
      setTimeout(() => openBtn.focus(), 0);
    });
  }
})();
