// The page of one pane, assembled from its parts. Every request is relative
// to the pane's prefix, so it also works under "/rt/<id>/". What the page
// shows of a turn comes from the event stream; the routes fill in what the
// stream does not carry.

import {$, el, button, keepToken, openDialog, closeDialog, onTokenNeeded} from './core.js';
import {loadHistory} from './history.js';
import {loadAll} from './panels.js';
import {start, stopStream} from './stream.js';

// The Settings view and the desktop window's part: each sets itself up.
import './settings.js';
import './window.js';

// ---- Access token ----

let askingToken = false;
function askForToken() {
  if (askingToken) return;
  askingToken = true;
  stopStream();
  $('overlay').dataset.locked = '1';
  openDialog((d) => {
    d.classList.add('token');
    d.appendChild(el('h2', '', 'Access token'));
    d.appendChild(el('div', 'dim', 'This server wants its access token. It is in the serve-token file of the Quillmot home folder.'));
    const login = el('a', 'dim', 'A server that asks for a password signs in here.');
    login.href = '/login';
    d.appendChild(login);
    const f = el('input');
    f.type = 'password';
    f.id = 'token';
    f.autocomplete = 'off';
    f.placeholder = 'token';
    d.appendChild(f);
    const msg = el('div', 'err');
    d.appendChild(msg);
    const acts = el('div', 'acts');
    const go = async () => {
      msg.textContent = '';
      let r;
      try {
        r = await fetch('/auth/token', {method: 'POST', credentials: 'same-origin', headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({token: f.value.trim()})});
      } catch (e) { msg.textContent = 'The server cannot be reached.'; return; }
      if (r.status !== 204) { msg.textContent = 'That token was not accepted.'; return; }
      keepToken(f.value.trim());
      askingToken = false;
      delete $('overlay').dataset.locked;
      closeDialog();
      start();
    };
    f.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); go(); } });
    acts.appendChild(button('Open', 'open', go));
    d.appendChild(acts);
    setTimeout(() => f.focus(), 0);
  });
}

onTokenNeeded(askForToken);
// For whoever drives the page from outside (the browser walk): read the
// conversation, or everything, again.
window.quillmotPage = {loadAll, loadHistory};
start();
