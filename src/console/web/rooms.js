// Rooms of one profile: members, public flag; in admin mode one page at a time, searched and
// ordered by the homeserver, with the block state, blocking and unblocking.
import {h, yesNo, statusSpan, confirmDialog, notAdminReason, sortableTable, notes} from './dom.js';
import {explained, emptyListNotes} from './session.js';
import {pagedList, refreshRow} from './paged.js';

const kOutside = 'Outside admin mode only the public room directory and the rooms the profile\'s account has ' +
                 'joined are listed; admin mode lists every room.';
import {rememberName} from './room.js';

export async function render(section, ctx) {
  const {profile, call, link} = ctx;
  section.append(h('h1', {}, 'Rooms ', h('span', {className: 'muted'}, `on ${profile.name}`)));
  const admin = Boolean(profile.admin_api);
  // Each room's action cell, kept across redraws so that its message stays.
  const cells = new Map();
  const nameLink = (r) => {
    rememberName(r.room_id, r.name);
    return h('a', {href: link('room', {profile: profile.name, id: r.room_id})}, r.name ?? r.room_id);
  };
  // In admin mode the service says whether each room is blocked (null: it could not be read).
  const blockedCell = (r) => h('span', {className: r.blocked ? 'badge bad' : null}, yesNo(r.blocked));
  let table = null;
  let paged = null;
  if (admin) {
    paged = pagedList({ctx, page: 'rooms', method: 'page_rooms', entries: 'rooms',
      searchLabel: 'Search by name, alias or ID', empty: 'No rooms.', explain: (e) => explained(e, profile.name),
      emptyNotes: async () => notes(await emptyListNotes(profile.name, 'rooms', kOutside)),
      columns: [
        {key: 'name', label: 'Name', order: 'name', render: nameLink},
        {key: 'room_id', label: 'Room ID', render: (r) => h('code', {}, r.room_id)},
        {key: 'topic', label: 'Topic'},
        {key: 'members', label: 'Members', order: 'joined_members'},
        {key: 'is_public', label: 'Public', order: 'public', render: (r) => yesNo(r.is_public)},
        {key: 'blocked', label: 'Blocked', render: blockedCell},
        {key: 'actions', label: 'Actions', render: (r) => actions(r)},
      ]});
    section.append(paged.element);
    await paged.load();
    return;
  }
  let rooms;
  try {
    rooms = await call('list_rooms', {profile: profile.name});
  } catch (e) {
    const message = await explained(e, profile.name);
    section.append(h('p', {className: 'error', role: 'alert'}, message));
    return;
  }
  if (ctx.stale()) return;
  table = sortableTable([
    {key: 'name', label: 'Name', sort: (r) => r.name ?? r.room_id, render: nameLink},
    {key: 'room_id', label: 'Room ID', render: (r) => h('code', {}, r.room_id)},
    {key: 'topic', label: 'Topic'},
    {key: 'members', label: 'Members'},
    {key: 'is_public', label: 'Public', sort: (r) => (r.is_public ? 1 : 0), render: (r) => yesNo(r.is_public)},
    // In admin mode the service says whether each room is blocked (null: it could not be read).
    admin ? {key: 'blocked', label: 'Blocked', sort: (r) => (r.blocked ? 1 : 0), render: blockedCell} : null,
    {key: 'actions', label: 'Actions', sortable: false, render: (r) => actions(r)},
  ].filter(Boolean), rooms, {empty: 'No rooms.'});
  const filter = h('input', {type: 'search', placeholder: 'Filter by name, ID or topic', 'aria-label': 'Filter rooms'});
  filter.addEventListener('input', () => {
    const text = filter.value.trim().toLowerCase();
    table.filter((r) => !text || [r.name, r.room_id, r.topic].some((v) => (v ?? '').toLowerCase().includes(text)));
  });
  const said = rooms.length ? [] : await emptyListNotes(profile.name, 'rooms', kOutside);
  if (ctx.stale()) return;
  section.append(h('div', {className: 'tools'}, filter), table, ...notes(said));

  // The room as the service now gives it, into its row.
  async function refresh(roomId) {
    await refreshRow({ctx, paged, method: 'list_rooms', matches: (r) => r.room_id === roomId, update: (fresh) => {
      table.update((r) => r.room_id === roomId, fresh);
      cells.get(roomId)?.enable(fresh);
    }});
  }

  function actions(room) {
    const kept = cells.get(room.room_id);
    if (kept) {
      kept.enable(room);
      return kept;
    }
    const status = statusSpan();
    const why = admin ? null : notAdminReason(profile);
    const buttons = [];
    let current = room;
    // The action that would change nothing is disabled, and says so.
    const already = (block) => current.blocked === block;
    const enable = (b) => {
      const block = b.dataset.action === 'block';
      b.disabled = !admin || already(block);
      b.title = why ?? (already(block) ? (block ? 'Already blocked' : 'Not blocked') : '');
    };
    const make = (label, block) => {
      const button = h('button', {type: 'button', className: block ? 'danger' : null, disabled: !admin, title: why,
                                  'data-action': block ? 'block' : 'unblock',
                                  'aria-label': `${label} ${room.room_id}`}, label);
      button.addEventListener('click', async () => {
        const ok = await confirmDialog({title: block ? 'Block room' : 'Unblock room',
          text: block ? `Block ${room.room_id} on profile '${profile.name}'? Nobody on this homeserver can join it then.`
                      : `Unblock ${room.room_id} on profile '${profile.name}'?`,
          confirmLabel: label,
          preview: block ? () => call('disable_room', {room_id: room.room_id, profile: profile.name, dry_run: true}) : null});
        if (!ok) return;
        for (const b of buttons) b.disabled = true;
        status.busy();
        try {
          await call(block ? 'disable_room' : 'enable_room', {room_id: room.room_id, profile: profile.name});
          status.ok(block ? 'Blocked' : 'Unblocked');
        } catch (e) {
          status.fail(new Error(await explained(e, profile.name)));
        } finally {
          for (const b of buttons) enable(b);
        }
        await refresh(room.room_id);
      });
      buttons.push(button);
      return button;
    };
    const element = h('span', {className: 'actions'}, make('Block', true), make('Unblock', false), status);
    element.enable = (fresh) => {
      current = fresh;
      for (const b of buttons) enable(b);
    };
    for (const b of buttons) enable(b);
    cells.set(room.room_id, element);
    return element;
  }
}
