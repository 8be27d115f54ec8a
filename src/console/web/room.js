// One room: in admin mode its details, block state, members and deletion; its latest messages
// and a box to send one.
import {h, yesNo, localIso, statusSpan, confirmDialog, clearOnChange, whileBusy} from './dom.js';
import {explained} from './session.js';

// Names the rooms page saw, by room id: the page title shows the room's name without another
// listing of every room.
export function rememberName(roomId, name) {
  if (name) sessionStorage.setItem('room-name:' + roomId, name);
}

const kLimit = 50;
// How often a running deletion is asked for its state.
const kPollMs = 1000;

export async function render(section, ctx) {
  const {profile, call, params, link} = ctx;
  const roomId = params.get('id');
  section.append(h('p', {}, h('a', {href: link('rooms', {profile: profile.name})}, '← Rooms')));
  if (!roomId) {
    section.append(h('p', {className: 'error', role: 'alert'}, 'No room given.'));
    return;
  }
  const name = sessionStorage.getItem('room-name:' + roomId);
  section.append(h('h1', {}, name ?? 'Room', ' ', h('code', {className: 'muted'}, roomId)));
  ctx.title(name ? `${name} · Room` : `Room ${roomId}`);
  if (profile.admin_api) {
    const panel = h('div', {className: 'room-admin'});
    section.append(panel);
    await adminPanel(panel, ctx, roomId);
    if (ctx.stale()) return;
  }
  const list = h('ol', {className: 'messages', 'aria-label': 'Latest messages'});
  const listStatus = statusSpan();
  const body = h('textarea', {name: 'body', rows: 3, required: true, 'aria-label': 'Message',
                              placeholder: 'Write a message'});
  const sendStatus = statusSpan();
  const sendButton = h('button', {type: 'submit'}, 'Send');
  const form = h('form', {className: 'send'}, body, h('div', {}, sendButton, sendStatus));
  clearOnChange(form, sendStatus);
  const refresh = h('button', {type: 'button', className: 'secondary', onclick: () => load()}, 'Refresh');
  section.append(h('div', {className: 'tools'}, refresh, listStatus), list, form);

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!body.value.trim() || sendButton.disabled) return;
    await whileBusy(sendButton, async () => {
      sendStatus.busy('Sending…');
      try {
        await call('send_message', {room_id: roomId, body: body.value, profile: profile.name});
        body.value = '';
        sendStatus.ok('Sent');
        await load();
      } catch (err) { sendStatus.fail(new Error(await explained(err, profile.name))); }
    });
  });
  body.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) form.requestSubmit();
  });

  await load();

  async function load() {
    listStatus.busy('Loading messages…');
    let messages;
    try {
      messages = await call('get_messages', {room_id: roomId, limit: kLimit, profile: profile.name});
    } catch (e) {
      listStatus.fail(new Error(await explained(e, profile.name)));
      return;
    }
    listStatus.clear();
    // The service gives the newest first; a conversation reads oldest first.
    const ordered = [...messages].sort((a, b) => a.timestamp - b.timestamp);
    list.replaceChildren(...(ordered.length ? ordered.map((m) =>
      h('li', {'data-event': m.event_id},
        h('div', {className: 'meta'}, h('strong', {}, m.sender), ' ',
          h('time', {datetime: new Date(m.timestamp).toISOString()}, localIso(m.timestamp))),
        h('div', {className: 'body'}, m.body)))
      : [h('li', {className: 'muted'}, 'No messages.')]));
  }
}

// What the homeserver knows of the room, with the actions admin mode allows.
async function adminPanel(panel, ctx, roomId) {
  const {profile, call} = ctx;
  let room;
  let members;
  try {
    [room, members] = await Promise.all([call('get_room', {room_id: roomId, profile: profile.name}),
                                         call('list_room_members', {room_id: roomId, profile: profile.name})]);
  } catch (e) {
    panel.append(h('p', {className: 'error', role: 'alert'}, await explained(e, profile.name)));
    return;
  }
  if (ctx.stale()) return;
  const status = statusSpan();
  const blockState = h('span', {'data-key': 'blocked'});
  const blockButton = h('button', {type: 'button'});
  const deleteButton = h('button', {type: 'button', className: 'danger', 'data-action': 'delete-room'}, 'Delete room…');
  // Only the action that applies; both when the block state could not be read.
  const unblockButton = h('button', {type: 'button', 'data-action': 'unblock'}, 'Unblock');
  function drawBlock() {
    blockState.textContent = room.blocked === null ? 'unknown' : yesNo(room.blocked);
    blockButton.textContent = 'Block';
    blockButton.dataset.action = 'block';
    blockButton.className = 'danger';
    blockButton.hidden = room.blocked === true;
    unblockButton.hidden = room.blocked === false;
  }
  async function toggle(block) {
    const ok = await confirmDialog({title: block ? 'Block room' : 'Unblock room',
      text: block ? `Block ${roomId} on profile '${profile.name}'? Nobody on this homeserver can join it then.`
                  : `Unblock ${roomId} on profile '${profile.name}'?`,
      confirmLabel: block ? 'Block' : 'Unblock',
      preview: block ? () => call('disable_room', {room_id: roomId, profile: profile.name, dry_run: true}) : null});
    if (!ok) return;
    status.busy();
    try {
      await call(block ? 'disable_room' : 'enable_room', {room_id: roomId, profile: profile.name});
      room.blocked = block;
      drawBlock();
      status.ok(block ? 'Blocked' : 'Unblocked');
    } catch (e) { status.fail(new Error(await explained(e, profile.name))); }
  }
  blockButton.addEventListener('click', () => toggle(true));
  unblockButton.addEventListener('click', () => toggle(false));
  deleteButton.addEventListener('click', async () => {
    const end = await deleteRoom(ctx, roomId, status);
    if (end && end.status === 'complete') deleteButton.disabled = blockButton.disabled = unblockButton.disabled = true;
  });
  drawBlock();
  const row = (label, value, key) => [h('dt', {}, label), h('dd', {'data-key': key}, value ?? '—')];
  panel.append(
    h('dl', {className: 'details'},
      row('Name', room.name, 'name'), row('Topic', room.topic, 'topic'), row('Alias', room.canonical_alias, 'alias'),
      row('Creator', room.creator, 'creator'),
      row('Members', `${room.joined_members} (${room.joined_local_members} local)`, 'members'),
      row('Public', yesNo(room.public), 'public'), row('Federatable', yesNo(room.federatable), 'federatable'),
      row('Join rules', room.join_rules, 'join_rules'), row('History', room.history_visibility, 'history'),
      row('Encryption', room.encryption, 'encryption'), row('Version', room.version, 'version'),
      [h('dt', {}, 'Blocked'), h('dd', {}, blockState)]),
    h('div', {className: 'tools'}, blockButton, unblockButton, deleteButton, status),
    h('h2', {}, `Members (${members.length})`),
    h('ul', {className: 'members'}, members.length ? members.map((m) => h('li', {}, m))
                                                  : [h('li', {className: 'muted'}, 'Nobody.')]));
}

// Asks how to delete the room (showing what the homeserver says about it now), starts the
// deletion and shows its progress in `status` until it ends. Resolves to the last status, or
// null when cancelled or failed to start.
export async function deleteRoom(ctx, roomId, status) {
  const {profile, call} = ctx;
  status.busy('Reading the room…');
  let preview;
  try {
    preview = await call('delete_room', {room_id: roomId, profile: profile.name, dry_run: true});
  } catch (e) {
    status.fail(new Error(await explained(e, profile.name)));
    return null;
  }
  status.clear();
  const d = preview.details;
  const extra = h('div', {className: 'preview'},
    h('p', {}, `${d.members.length} members (${d.local_members} local): `, d.members.join(', ') || 'nobody'),
    h('p', {}, 'Aliases: ', d.aliases.join(', ') || 'none', '. Blocked: ',
      d.blocked === null ? 'unknown' : yesNo(d.blocked), '.'));
  const values = await confirmDialog({title: 'Delete room',
    text: `Shut ${roomId} down on profile '${profile.name}'? Its local members are removed; this cannot be undone.`,
    extra, confirmLabel: 'Delete room',
    fields: [{name: 'purge', type: 'checkbox', checked: true, label: 'Purge it from the database'},
             {name: 'block', type: 'checkbox', label: 'Block it, so nobody can join it again'},
             {name: 'new_room_user_id', optional: true, label: 'Move the members into a new room made by',
              placeholder: '@moderator:example.org',
              check: (v) => (v.new_room_user_id && !/^@[^:]+:.+$/.test(v.new_room_user_id)
                ? 'The new room\'s maker must be a user id such as @moderator:example.org.' : null)},
             {name: 'message', optional: true, label: 'First message of the new room'}]});
  if (!values) return null;
  const params = {room_id: roomId, profile: profile.name, purge: values.purge, block: values.block};
  if (values.new_room_user_id) params.new_room_user_id = values.new_room_user_id.trim();
  if (values.message) params.message = values.message;
  status.busy('Starting the deletion…');
  let deleteId;
  try {
    deleteId = (await call('delete_room', params)).delete_id;
  } catch (e) {
    status.fail(new Error(await explained(e, profile.name)));
    return null;
  }
  const started = Date.now();
  for (;;) {
    let state;
    try {
      state = await call('room_delete_status', {delete_id: deleteId, profile: profile.name});
    } catch (e) {
      status.fail(new Error(`The deletion goes on at the homeserver, but its state could not be read: ${e.message}`));
      return null;
    }
    if (state.status === 'complete') {
      status.ok(`Deleted: ${state.kicked_users.length} members removed` +
                (state.new_room_id ? `, moved to ${state.new_room_id}` : ''));
      return state;
    }
    if (state.status !== 'shutting_down' && state.status !== 'purging') {
      status.fail(new Error(`Deletion ${state.status}${state.error ? ': ' + state.error : ''}`));
      return state;
    }
    status.busy(`Deleting: ${state.status.replace('_', ' ')}, ${Math.round((Date.now() - started) / 1000)} s`);
    if (ctx.stale()) return state;
    await new Promise((r) => setTimeout(r, kPollMs));
  }
}
