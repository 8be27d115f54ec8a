// The service's profiles (with their login state, a reload and a test of each) and its
// configuration file, read and saved through the service.
import {h, localIso, statusSpan, clearOnChange, whileBusy} from './dom.js';

// The login state as describe_profiles reports it; older services report none.
function sessionText(p) {
  const s = p.session;
  if (!s || typeof s !== 'object') return '—';
  const since = s.since ? ` since ${localIso(Date.parse(s.since))}` : '';
  if (s.state === 'active') return `logged in${since}`;
  if (s.state === 'failed') return `login failed${since}: ${s.error ?? 'no reason given'}`;
  if (s.state === 'none') return 'no account (no login)';
  if (s.state === 'pending') return 'not logged in yet (at its first use)';
  return String(s.state ?? '—');
}

function profilesPart(ctx) {
  const {call, refreshProfiles} = ctx;
  const part = h('section', {className: 'profiles', 'aria-labelledby': 'profiles-title'});
  const reloadStatus = statusSpan();
  const reload = h('button', {type: 'button', 'data-action': 'reload'}, 'Reload profiles');
  const holder = h('div');
  part.append(h('h2', {id: 'profiles-title'}, 'Profiles'),
    h('p', {className: 'muted'}, 'One file per homeserver in ~/tavro/cfg/matrix (tavro-roomwell profiles add writes ' +
      'them). Reload reads the directory again, as the service does on SIGHUP.'),
    h('div', {className: 'tools'}, reload, reloadStatus), holder);

  function draw(profiles) {
    const rows = profiles.map((p) => {
      const status = statusSpan();
      const test = h('button', {type: 'button', className: 'secondary', 'data-action': 'test',
                                'aria-label': `Test profile ${p.name}`}, 'Test');
      const session = h('td', {'data-key': 'session', 'data-label': 'Login'}, sessionText(p));
      test.addEventListener('click', async () => {
        status.busy('Testing…');
        try {
          const health = await call('health', {profile: p.name});
          const fresh = (await refreshProfiles()).find((q) => q.name === p.name);
          if (fresh) session.textContent = sessionText(fresh);
          const version = [health.server_name, health.version].filter(Boolean).join(' ');
          if (health.server_reachable) status.ok(`Reachable: ${version || 'version unknown'}`);
          else status.fail(new Error('Not reachable (the service log says why)'));
        } catch (e) { status.fail(e); }
      });
      return h('tr', {'data-profile': p.name},
        h('th', {scope: 'row', 'data-label': 'Profile'}, p.name),
        h('td', {'data-label': 'Homeserver'}, p.server_url ?? '—'),
        h('td', {'data-label': 'User'}, p.username || '—'),
        h('td', {'data-label': 'Admin mode'}, p.admin_api ?? 'no'),
        session,
        h('td', {'data-label': 'Test'}, h('span', {className: 'actions'}, test, status)));
    });
    holder.replaceChildren(h('table', {className: 'profiles'},
      h('thead', {}, h('tr', {}, ['Profile', 'Homeserver', 'User', 'Admin mode', 'Login', 'Test']
        .map((t) => h('th', {scope: 'col'}, t)))),
      h('tbody', {}, rows)));
  }

  reload.addEventListener('click', async () => {
    reloadStatus.busy('Reloading…');
    try {
      const changes = await call('reload_profiles');
      const parts = [['added', changes.added], ['removed', changes.removed], ['changed', changes.changed]]
        .filter(([, names]) => names.length).map(([what, names]) => `${what} ${names.join(', ')}`);
      draw(await refreshProfiles());
      reloadStatus.ok(parts.length ? `Reloaded: ${parts.join('; ')}` : 'Reloaded: nothing changed');
    } catch (e) { reloadStatus.fail(e); }
  });
  draw(ctx.profiles);
  return part;
}

export async function render(section, ctx) {
  const {call} = ctx;
  section.append(h('h1', {}, 'Settings'), profilesPart(ctx), h('h2', {}, 'Configuration file'));
  let config;
  try {
    config = await call('get_config');
  } catch (e) {
    section.append(h('p', {className: 'error', role: 'alert'}, e.message));
    return;
  }
  const port = h('input', {name: 'ui_port', type: 'number', min: 0, max: 65535, required: true,
                           value: config.ui_port});
  const socket = h('input', {name: 'server_socket_path', required: true, size: 50,
                             value: config.server_socket_path});
  const status = statusSpan();
  const save = h('button', {type: 'submit'}, 'Save');
  const form = h('form', {className: 'settings'},
    h('label', {}, 'Console port (ui_port) ', port),
    h('label', {}, 'Service socket (server_socket_path) ', socket),
    h('p', {className: 'muted'}, 'Both are read at start: restart the console (and for the socket path the service) ' +
      'to use new values. The whole file is replaced on save.'),
    save, status);
  // "Saved" spoke of the values saved: it goes once they change, before the browser's own
  // message about an invalid one can stand beside it.
  clearOnChange(form, status);
  form.addEventListener('invalid', () => status.clear(), true);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (save.disabled) return;
    const value = Number(port.value);
    if (!Number.isInteger(value) || value < 0 || value > 65535) {
      status.fail(new Error('The port must be a whole number from 0 to 65535.'));
      return;
    }
    await whileBusy(save, async () => {
      status.busy('Saving…');
      try {
        // The record itself is the parameter object (a {config: ...} wrapper would write the defaults).
        await call('update_config', {ui_port: value, server_socket_path: socket.value});
        // The fields show the file as the service now reads it, not what was typed.
        try {
          const saved = await call('get_config');
          port.value = saved.ui_port;
          socket.value = saved.server_socket_path;
        } catch { /* the save itself succeeded; the fields keep what was sent */ }
        status.ok('Saved');
      } catch (err) { status.fail(err); }
    });
  });
  section.append(form);
}
