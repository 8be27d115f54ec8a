// Rooms of one profile: members, public flag; in admin mode one page at a time, searched and
// ordered by the homeserver, with blocking and unblocking.
import {h, yesNo, statusSpan, confirmDialog, notAdminReason, sortableTable} from './dom.js';
import {pagedList} from './paged.js';

export async function render(section, ctx) {
  const {profile, call, link} = ctx;
  section.append(h('h1', {}, 'Rooms ', h('span', {className: 'muted'}, `on ${profile.name}`)));
  const admin = Boolean(profile.admin_api);
  const nameLink = (r) => h('a', {href: link('room', {profile: profile.name, id: r.room_id})}, r.name ?? r.room_id);
  if (admin) {
    const list = pagedList({ctx, page: 'rooms', method: 'page_rooms', entries: 'rooms',
      searchLabel: 'Search by name, alias or ID', empty: 'No rooms.', columns: [
        {key: 'name', label: 'Name', order: 'name', render: nameLink},
        {key: 'room_id', label: 'Room ID', render: (r) => h('code', {}, r.room_id)},
        {key: 'topic', label: 'Topic'},
        {key: 'members', label: 'Members', order: 'joined_members'},
        {key: 'is_public', label: 'Public', order: 'public', render: (r) => yesNo(r.is_public)},
        {key: 'actions', label: 'Actions', render: (r) => actions(r)},
      ]});
    section.append(list.element);
    await list.load();
    return;
  }
  let rooms;
  try {
    rooms = await call('list_rooms', {profile: profile.name});
  } catch (e) {
    section.append(h('p', {className: 'error', role: 'alert'}, e.message));
    return;
  }
  if (ctx.stale()) return;
  const table = sortableTable([
    {key: 'name', label: 'Name', sort: (r) => r.name ?? r.room_id, render: nameLink},
    {key: 'room_id', label: 'Room ID', render: (r) => h('code', {}, r.room_id)},
    {key: 'topic', label: 'Topic'},
    {key: 'members', label: 'Members'},
    {key: 'is_public', label: 'Public', sort: (r) => (r.is_public ? 1 : 0), render: (r) => yesNo(r.is_public)},
    {key: 'actions', label: 'Actions', sortable: false, render: (r) => actions(r)},
  ], rooms, {empty: 'No rooms.'});
  const filter = h('input', {type: 'search', placeholder: 'Filter by name, ID or topic', 'aria-label': 'Filter rooms'});
  filter.addEventListener('input', () => {
    const text = filter.value.trim().toLowerCase();
    table.filter((r) => !text || [r.name, r.room_id, r.topic].some((v) => (v ?? '').toLowerCase().includes(text)));
  });
  section.append(h('div', {className: 'tools'}, filter), table);

  function actions(room) {
    const status = statusSpan();
    const why = admin ? null : notAdminReason(profile);
    const make = (label, block) => {
      const button = h('button', {type: 'button', className: block ? 'danger' : null, disabled: !admin, title: why,
                                  'data-action': block ? 'block' : 'unblock'}, label);
      button.addEventListener('click', async () => {
        const ok = await confirmDialog({title: block ? 'Block room' : 'Unblock room',
          text: block ? `Block ${room.room_id} on profile '${profile.name}'? Nobody on this homeserver can join it then.`
                      : `Unblock ${room.room_id} on profile '${profile.name}'?`,
          confirmLabel: label});
        if (!ok) return;
        status.busy();
        try {
          await call(block ? 'disable_room' : 'enable_room', {room_id: room.room_id, profile: profile.name});
          status.ok(block ? 'Blocked' : 'Unblocked');
        } catch (e) { status.fail(e); }
      });
      return button;
    };
    return h('span', {className: 'actions'}, make('Block', true), make('Unblock', false), status);
  }
}
