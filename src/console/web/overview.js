// Every profile with its health, version, counts and mode.
import {h} from './dom.js';
import {freshProfile, sessionCause} from './session.js';

// A count the service could not read is unknown, not zero: "—" with the reason on hover.
function unknown(cell, why) {
  cell.replaceChildren(h('span', {title: why, 'aria-label': `unknown: ${why}`}, '—'));
}

export async function render(section, {profiles, call, link}) {
  section.append(h('h1', {}, 'Overview'));
  const rows = profiles.map((p) => {
    const cells = {health: h('td', {'data-key': 'health', 'data-label': 'Health'}, '…'),
                   version: h('td', {'data-key': 'version', 'data-label': 'Version'}, '…'),
                   users: h('td', {'data-key': 'users', 'data-label': 'Users', className: 'num'}, '…'),
                   rooms: h('td', {'data-key': 'rooms', 'data-label': 'Rooms', className: 'num'}, '…')};
    const row = h('tr', {'data-profile': p.name},
      h('th', {scope: 'row'}, h('a', {href: link('users', {profile: p.name})}, p.name)),
      h('td', {'data-label': 'Homeserver'}, p.server_url ?? '—'), h('td', {'data-label': 'User'}, p.username || '—'),
      h('td', {'data-key': 'admin', 'data-label': 'Admin mode'},
        p.admin_api ? h('span', {className: 'badge admin'}, 'admin mode')
                                                 : h('span', {className: 'badge'}, 'no')),
      cells.health, cells.version, cells.users, cells.rooms);
    return {p, row, cells};
  });
  section.append(h('table', {className: 'overview'},
    h('thead', {}, h('tr', {}, ['Profile', 'Homeserver', 'User', 'Admin mode', 'Health', 'Version', 'Users', 'Rooms']
      .map((t) => h('th', {scope: 'col'}, t)))),
    h('tbody', {}, rows.map((r) => r.row))));
  section.append(h('p', {className: 'muted'},
    'Admin mode acts on the homeserver through its administration API (admin_api = "synapse" in the profile file); ' +
    'without it, deactivating users, resetting passwords and blocking rooms change nothing.'));

  await Promise.all(rows.map(async ({p, cells}) => {
    const [health, stats] = await Promise.allSettled([call('health', {profile: p.name}),
                                                      call('server_stats', {profile: p.name})]);
    if (health.status === 'fulfilled') {
      const hv = health.value;
      cells.health.replaceChildren(h('span', {className: hv.healthy ? 'badge good' : 'badge bad'},
        hv.healthy ? 'healthy' : hv.server_reachable ? 'unhealthy' : 'unreachable'));
      cells.version.textContent = [hv.server_name, hv.version].filter(Boolean).join(' ') || '—';
    } else {
      cells.health.replaceChildren(h('span', {className: 'error'}, health.reason.message));
      cells.version.textContent = '—';
    }
    // The statistics turn every failure into 0: a homeserver that did not answer gave no count,
    // and without a token neither the directory search nor the admin count can be read.
    const reachable = health.status === 'fulfilled' && health.value.server_reachable;
    const cause = reachable ? sessionCause(await freshProfile(p.name)) : null;
    if (stats.status === 'fulfilled' && !reachable) {
      unknown(cells.users, 'The homeserver did not answer.');
      unknown(cells.rooms, 'The homeserver did not answer.');
    } else if (stats.status === 'fulfilled') {
      if (cause) {
        unknown(cells.users, `No access token: ${cause}.`);
      } else {
        cells.users.textContent = String(stats.value.total_users);
      }
      cells.rooms.textContent = String(stats.value.total_rooms);
    } else {
      cells.users.replaceChildren(h('span', {className: 'error'}, stats.reason.message));
      cells.rooms.textContent = '—';
    }
  }));
}
