// Rooms of one profile: members, public flag, and in admin mode blocking and unblocking.
import {h, yesNo, statusSpan, confirmDialog, notAdminReason, sortableTable} from './dom.js';

export async function render(section, ctx) {
  const {profile, call, link} = ctx;
  section.append(h('h1', {}, 'Rooms ', h('span', {className: 'muted'}, `on ${profile.name}`)));
  let rooms;
  try {
    rooms = await call('list_rooms', {profile: profile.name});
  } catch (e) {
    section.append(h('p', {className: 'error', role: 'alert'}, e.message));
    return;
  }
  if (ctx.stale()) return;
  const admin = Boolean(profile.admin_api);
  const table = sortableTable([
    {key: 'name', label: 'Name', sort: (r) => r.name ?? r.room_id,
     render: (r) => h('a', {href: link('room', {profile: profile.name, id: r.room_id})}, r.name ?? r.room_id)},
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
          confirmLabel: label,
          preview: block ? () => call('disable_room', {room_id: room.room_id, profile: profile.name, dry_run: true}) : null});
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
