// One account in admin mode: its details, devices (log one or all out), sessions, rooms and
// media, and the actions on it: administrator rights, shadow-ban, deactivation, a new password.
import {h, yesNo, statusSpan, confirmDialog, notAdminReason, sortableTable} from './dom.js';
import {sizeText, timeText, confirmed} from './admin_ui.js';

export async function render(section, ctx) {
  const {profile, call, params, link} = ctx;
  const userId = params.get('id');
  section.append(h('p', {}, h('a', {href: link('users', {profile: profile.name})}, '← Users')));
  if (!userId) {
    section.append(h('p', {className: 'error', role: 'alert'}, 'No user given.'));
    return;
  }
  section.append(h('h1', {}, 'User ', h('code', {}, userId)));
  if (!profile.admin_api) {
    section.append(h('p', {className: 'error', role: 'alert'}, notAdminReason(profile)));
    return;
  }
  // The outcome of the latest action stays above the parts, which are drawn again after it.
  const outcome = statusSpan();
  outcome.dataset.role = 'outcome';
  const body = h('div', {'data-loads': 0});
  section.append(h('p', {}, outcome), body);
  const p = {user_id: userId, profile: profile.name};
  await load();

  async function load() {
    const names = ['get_user', 'list_user_devices', 'list_user_sessions', 'list_user_rooms', 'list_user_media'];
    const answers = await Promise.allSettled(names.map((m) => call(m, m === 'list_user_media' ? {...p, limit: 100} : p)));
    if (ctx.stale()) return;
    const [user, devices, sessions, rooms, media] = answers;
    const part = (answer, draw) => (answer.status === 'fulfilled' ? draw(answer.value)
      : h('p', {className: 'error', role: 'alert'}, answer.reason.message));
    body.replaceChildren(
      part(user, details),
      h('h2', {}, 'Devices'), part(devices, deviceTable),
      h('h2', {}, 'Sessions'), part(sessions, sessionTable),
      h('h2', {}, 'Rooms'), part(rooms, roomList),
      h('h2', {}, 'Media'), part(media, mediaTable));
    body.dataset.loads = String(Number(body.dataset.loads) + 1);
  }

  // A button that runs `act` after `ask` (a promise of a truthy answer), then reloads the page.
  function action(label, {danger = false, name, ask, act, target = userId}) {
    const button = h('button', {type: 'button', className: danger ? 'danger' : 'secondary', 'data-action': name,
                                'aria-label': `${label} ${target}`}, label);
    button.addEventListener('click', async () => {
      try {
        const answer = await ask();
        if (!answer) return;
        outcome.busy();
        await act(answer);
        outcome.ok(`${label} ${target}: done`);
      } catch (e) {
        outcome.fail(e);
        return;
      }
      await load();
    });
    return button;
  }

  function details(u) {
    const rows = [['Display name', u.displayname ?? '—'], ['Admin', yesNo(u.admin)], ['Deactivated', yesNo(u.deactivated)],
      ['Shadow-banned', yesNo(u.shadow_banned)],
      ['Created', typeof u.creation_ts === 'number' ? new Date(u.creation_ts * 1000).toLocaleString() : '—'],
      ['User type', u.user_type ?? '—'], ['Avatar', u.avatar_url ?? '—'],
      ['Third-party ids', u.threepids.map((t) => `${t.medium} ${t.address}`).join(', ') || '—'],
      ['Devices', String(u.devices)], ['Last seen', timeText(u.last_seen_ts)]];
    const table = h('table', {className: 'details'},
      h('tbody', {}, rows.map(([k, v]) => h('tr', {'data-field': k}, h('th', {scope: 'row'}, k), h('td', {}, v)))));
    const admin = action(u.admin ? 'Revoke admin' : 'Make admin', {name: 'admin', danger: u.admin,
      ask: () => confirmed(call, 'set_user_admin', {...p, admin: !u.admin}, {title: 'Administrator rights',
        question: `${u.admin ? 'Revoke the server administrator rights of' : 'Make'} ${userId}${u.admin ? '' : ' a server administrator'} on profile '${profile.name}'?`,
        confirmLabel: u.admin ? 'Revoke' : 'Grant'}),
      act: async () => {}});
    const ban = action(u.shadow_banned ? 'Lift shadow-ban' : 'Shadow-ban', {name: 'shadow-ban', danger: !u.shadow_banned,
      ask: () => confirmed(call, 'set_shadow_ban', {...p, shadow_banned: !u.shadow_banned}, {title: 'Shadow-ban',
        question: `${u.shadow_banned ? 'Lift the shadow-ban of' : 'Shadow-ban'} ${userId} on profile '${profile.name}'?`,
        confirmLabel: u.shadow_banned ? 'Lift' : 'Shadow-ban'}),
      act: async () => {}});
    const deactivate = action('Deactivate', {name: 'deactivate', danger: true,
      ask: () => confirmDialog({title: 'Deactivate account', confirmLabel: 'Deactivate',
        text: `Deactivate ${userId} on profile '${profile.name}'? The account can no longer sign in.`}),
      act: () => call('delete_user', p)});
    const reset = action('Reset password', {name: 'reset-password',
      ask: () => confirmDialog({title: 'Reset password', confirmLabel: 'Reset password',
        text: `Set a new password for ${userId} on profile '${profile.name}'.`,
        fields: [{name: 'password', label: 'New password', type: 'password', autocomplete: 'new-password'},
                 {name: 'again', label: 'Again', type: 'password', autocomplete: 'new-password',
                  check: (v) => (v.password !== v.again ? 'The two passwords differ.' : null)}]}),
      act: (values) => call('reset_password', {...p, new_password: values.password})});
    return h('div', {}, table, h('div', {className: 'tools actions'}, admin, ban, deactivate, reset));
  }

  function logout(ids, label) {
    return action(label, {name: ids.length === 1 ? 'logout' : 'logout-all', danger: true,
      target: ids.length === 1 ? ids[0] : userId,
      ask: () => confirmed(call, 'delete_user_devices', {...p, device_ids: ids}, {title: 'Log out',
        question: `Log out ${ids.length === 1 ? ids[0] : `all ${ids.length} devices`} of ${userId} on profile '${profile.name}'?`,
        confirmLabel: 'Log out'}),
      act: async () => {}});
  }

  function deviceTable(devices) {
    const table = sortableTable([
      {key: 'device_id', label: 'Device'},
      {key: 'display_name', label: 'Name'},
      {key: 'last_seen_ts', label: 'Last seen', render: (d) => timeText(d.last_seen_ts)},
      {key: 'last_seen_ip', label: 'Address'},
      {key: 'last_seen_user_agent', label: 'Agent'},
      {key: 'actions', label: 'Actions', sortable: false, render: (d) => logout([d.device_id], 'Log out')},
    ], devices, {empty: 'No devices.'});
    const all = devices.length ? logout(devices.map((d) => d.device_id), 'Log out all') : null;
    return h('div', {className: 'devices'}, table, all ? h('div', {className: 'tools'}, all) : null);
  }

  function sessionTable(sessions) {
    return sortableTable([
      {key: 'ip', label: 'Address'},
      {key: 'user_agent', label: 'Agent'},
      // Newest first, as the service gives them.
      {key: 'last_seen_ts', label: 'Last seen', sort: (s) => -(s.last_seen_ts ?? 0), render: (s) => timeText(s.last_seen_ts)},
      {key: 'device_id', label: 'Device'},
    ], sessions, {initial: 'last_seen_ts', empty: 'No sessions.'});
  }

  function roomList(rooms) {
    if (!rooms.length) return h('p', {className: 'muted'}, 'No rooms.');
    return h('ul', {className: 'rooms'}, rooms.map((id) =>
      h('li', {}, h('a', {href: link('room', {profile: profile.name, id})}, id))));
  }

  function mediaTable(page) {
    const mxc = (m) => `mxc://${userId.slice(userId.indexOf(':') + 1)}/${m.media_id}`;
    const table = sortableTable([
      {key: 'media_id', label: 'Media', render: (m) => h('code', {}, m.media_id)},
      {key: 'media_type', label: 'Type'},
      {key: 'media_length', label: 'Size', render: (m) => sizeText(m.media_length)},
      {key: 'upload_name', label: 'Name'},
      {key: 'created_ts', label: 'Uploaded', sort: (m) => -(m.created_ts ?? 0), render: (m) => timeText(m.created_ts)},
      {key: 'quarantined_by', label: 'Quarantined', render: (m) => yesNo(Boolean(m.quarantined_by))},
      {key: 'safe_from_quarantine', label: 'Protected', render: (m) => yesNo(m.safe_from_quarantine)},
      {key: 'actions', label: 'Actions', sortable: false, render: (m) => h('span', {className: 'actions'},
        action('Quarantine', {name: 'quarantine', danger: true, target: mxc(m),
          ask: () => confirmed(call, 'quarantine_media', {media: mxc(m), profile: profile.name}, {title: 'Quarantine',
            question: `Quarantine ${mxc(m)}?`, confirmLabel: 'Quarantine'}), act: async () => {}}),
        action('Delete', {name: 'delete-media', danger: true, target: mxc(m),
          ask: () => confirmed(call, 'delete_media', {media: mxc(m), profile: profile.name}, {title: 'Delete media',
            question: `Delete ${mxc(m)}? This cannot be undone.`, confirmLabel: 'Delete'}), act: async () => {}}))},
    ], page.media, {initial: 'created_ts', empty: 'No media.'});
    const more = typeof page.next_token === 'number'
      ? h('p', {className: 'muted'}, `The ${page.media.length} newest of ${page.total} files.`) : null;
    return h('div', {}, table, more);
  }
}
