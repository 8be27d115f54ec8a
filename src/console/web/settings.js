// The service's configuration file: read and saved through the service.
import {h, statusSpan, clearOnChange, whileBusy} from './dom.js';

export async function render(section, {call}) {
  section.append(h('h1', {}, 'Settings'));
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
