// Trades the token from the link's fragment, or one pasted into the form, for a session cookie.
// The fragment never leaves the browser in a request line, and it is removed from the address
// bar at once.
const status = document.getElementById('login-status');
// The command to build the link names this console's own address.
document.getElementById('origin').textContent = location.origin;
const TOKEN = /^[0-9a-f]{64}$/;

async function signIn(token, refused) {
  status.textContent = 'Signing in…';
  status.className = '';
  try {
    const res = await fetch('/session', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Tavro-Console': '1'},
      body: JSON.stringify({token}),
      credentials: 'same-origin',
    });
    if (res.ok) {
      const answer = await res.json();
      // The key stays with this tab (sessionStorage), never in a cookie other ports would see.
      sessionStorage.setItem('tavro-console-key', answer.session_key);
      // Only the fragment would change: load the page anew, now with the session cookie.
      history.replaceState(null, '', '/#/overview');
      location.reload();
    } else {
      status.textContent = refused;
      status.className = 'error';
    }
  } catch (e) {
    status.textContent = 'The console is not reachable: ' + e.message;
    status.className = 'error';
  }
}

const match = /^#token=([0-9a-f]{64})$/.exec(location.hash);
if (match) {
  history.replaceState(null, '', '/');
  await signIn(match[1], 'This link holds a token the console does not accept: it makes a new one at every ' +
    'start. Open the link from its latest start.');
} else if (location.hash.startsWith('#token=')) {
  history.replaceState(null, '', '/');
  status.textContent = 'The link is cut off: a token has 64 hexadecimal digits. Copy the whole line again.';
  status.className = 'error';
}

document.getElementById('token-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const token = document.getElementById('token-input').value.trim();
  if (!TOKEN.test(token)) {
    status.textContent = 'A token has 64 hexadecimal digits: the whole contents of the token file.';
    status.className = 'error';
    return;
  }
  signIn(token, 'The console does not accept this token: it makes a new one at every start. ' +
    'Paste the contents of the token file from its latest start.');
});
