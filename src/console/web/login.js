// Trades the token from the link's fragment for a session cookie. The fragment never leaves the
// browser in a request line, and it is removed from the address bar at once.
const status = document.getElementById('login-status');
// The command to build the link names this console's own address.
document.getElementById('origin').textContent = location.origin;
const match = /^#token=([0-9a-f]{64})$/.exec(location.hash);
if (match) {
  history.replaceState(null, '', '/');
  status.textContent = 'Signing in…';
  try {
    const res = await fetch('/session', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Tavro-Console': '1'},
      body: JSON.stringify({token: match[1]}),
      credentials: 'same-origin',
    });
    if (res.ok) {
      // Only the fragment would change: load the page anew, now with the session cookie.
      history.replaceState(null, '', '/#/overview');
      location.reload();
    } else {
      status.textContent = 'This link holds a token the console does not accept: it makes a new one at every ' +
        'start. Open the link from its latest start.';
      status.className = 'error';
    }
  } catch (e) {
    status.textContent = 'The console is not reachable: ' + e.message;
    status.className = 'error';
  }
} else if (location.hash.startsWith('#token=')) {
  history.replaceState(null, '', '/');
  status.textContent = 'The link is cut off: a token has 64 hexadecimal digits. Copy the whole line again.';
  status.className = 'error';
}
