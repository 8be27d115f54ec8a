// One room: its latest messages and a box to send one.
import {h, statusSpan, clearOnChange, whileBusy} from './dom.js';
import {explained} from './session.js';

const kLimit = 50;

export async function render(section, ctx) {
  const {profile, call, params, link} = ctx;
  const roomId = params.get('id');
  section.append(h('p', {}, h('a', {href: link('rooms', {profile: profile.name})}, '← Rooms')));
  if (!roomId) {
    section.append(h('p', {className: 'error', role: 'alert'}, 'No room given.'));
    return;
  }
  section.append(h('h1', {}, 'Room ', h('code', {}, roomId)));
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
          h('time', {datetime: new Date(m.timestamp).toISOString()}, new Date(m.timestamp).toLocaleString())),
        h('div', {className: 'body'}, m.body)))
      : [h('li', {className: 'muted'}, 'No messages.')]));
  }
}
