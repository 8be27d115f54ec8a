// Reported events (admin mode): newest first, a page at a time; each opens the reported event and
// its room, with the actions that usually follow one click away.
import {h, statusSpan, confirmDialog} from './dom.js';
import {deleteRoom} from './room.js';

const kPageSize = 20;

function when(ms) {
  return typeof ms === 'number' ? h('time', {datetime: new Date(ms).toISOString()}, new Date(ms).toLocaleString()) : '—';
}

export async function render(section, ctx) {
  const {profile, call, params, link} = ctx;
  section.append(h('h1', {}, 'Reports ', h('span', {className: 'muted'}, `on ${profile.name}`)));
  if (!profile.admin_api) {
    section.append(h('p', {className: 'muted'}, `Profile '${profile.name}' is not in admin mode: reports are read ` +
                     'through the homeserver\'s administration API (admin_api = "synapse" in the profile file).'));
    return;
  }
  const from = Math.max(0, Number.parseInt(params.get('from') ?? '0', 10) || 0);
  let page;
  try {
    page = await call('list_event_reports', {from, limit: kPageSize, profile: profile.name});
  } catch (e) {
    section.append(h('p', {className: 'error', role: 'alert'}, e.message));
    return;
  }
  if (ctx.stale()) return;
  const columns = 7;
  const tbody = h('tbody');
  for (const r of page.reports) {
    const open = h('button', {type: 'button', className: 'secondary', 'data-action': 'open-report'}, 'Open');
    const row = h('tr', {'data-report': r.id},
      h('td', {'data-key': 'received'}, when(r.received_ts)),
      h('td', {'data-key': 'room'}, r.room_id
        ? h('a', {href: link('room', {profile: profile.name, id: r.room_id})}, r.room_name ?? r.room_id) : '—'),
      h('td', {'data-key': 'sender'}, r.sender ?? '—'),
      h('td', {'data-key': 'reporter'}, r.user_id ?? '—'),
      h('td', {'data-key': 'reason'}, r.reason ?? '—'),
      h('td', {'data-key': 'score'}, r.score ?? '—'),
      h('td', {}, open));
    tbody.append(row);
    let detail = null;
    open.addEventListener('click', async () => {
      if (detail) {
        detail.remove();
        detail = null;
        open.textContent = 'Open';
        return;
      }
      detail = h('tr', {className: 'report-detail'}, h('td', {colspan: columns}, h('p', {className: 'muted'}, 'Loading…')));
      row.after(detail);
      open.textContent = 'Close';
      const cell = detail.firstChild;
      try {
        const full = await call('get_event_report', {report_id: r.id, profile: profile.name});
        cell.replaceChildren(reportDetail(full, ctx));
      } catch (e) {
        cell.replaceChildren(h('p', {className: 'error', role: 'alert'}, e.message));
      }
    });
  }
  if (!page.reports.length) tbody.append(h('tr', {}, h('td', {colspan: columns, className: 'muted'}, 'No reports.')));
  const table = h('table', {className: 'reports'},
    h('thead', {}, h('tr', {}, ['Received', 'Room', 'Sender', 'Reported by', 'Reason', 'Score', ''].map((t) =>
      h('th', {scope: 'col'}, t)))), tbody);
  const shown = page.reports.length ? `${from + 1}–${from + page.reports.length} of ${page.total}` : `0 of ${page.total}`;
  const pager = h('div', {className: 'pager'},
    from > 0 ? h('a', {href: link('reports', {profile: profile.name, from: Math.max(0, from - kPageSize)}),
                       'data-action': 'newer'}, '← Newer') : null,
    h('span', {className: 'muted', 'data-key': 'shown'}, shown),
    page.next_token !== null ? h('a', {href: link('reports', {profile: profile.name, from: page.next_token}),
                                       'data-action': 'older'}, 'Older →') : null);
  section.append(table, pager);
}

// The reported event as the homeserver holds it, its room, and what to do about it.
function reportDetail(report, ctx) {
  const {profile, call, link} = ctx;
  const event = report.event_json ?? {};
  const content = event.content ?? {};
  const status = statusSpan();
  const sender = event.sender ?? report.sender;
  const deleteButton = h('button', {type: 'button', className: 'danger', 'data-action': 'delete-room'}, 'Delete the room…');
  const blockButton = h('button', {type: 'button', className: 'danger', 'data-action': 'block-room'}, 'Block the room');
  const deactivateButton = h('button', {type: 'button', className: 'danger', 'data-action': 'deactivate-sender',
                                        disabled: !sender}, 'Deactivate the sender');
  deleteButton.addEventListener('click', () => deleteRoom(ctx, report.room_id, status));
  blockButton.addEventListener('click', async () => {
    const ok = await confirmDialog({title: 'Block room',
      text: `Block ${report.room_id} on profile '${profile.name}'? Nobody on this homeserver can join it then.`,
      confirmLabel: 'Block'});
    if (!ok) return;
    status.busy();
    try {
      await call('disable_room', {room_id: report.room_id, profile: profile.name});
      status.ok('Room blocked');
    } catch (e) { status.fail(e); }
  });
  deactivateButton.addEventListener('click', async () => {
    const ok = await confirmDialog({title: 'Deactivate account',
      text: `Deactivate ${sender} on profile '${profile.name}'? The account can no longer sign in.`,
      confirmLabel: 'Deactivate'});
    if (!ok) return;
    status.busy();
    try {
      await call('delete_user', {user_id: sender, profile: profile.name});
      status.ok('Sender deactivated');
    } catch (e) { status.fail(e); }
  });
  return h('div', {},
    h('dl', {className: 'details'},
      h('dt', {}, 'Event'), h('dd', {'data-key': 'event_id'}, h('code', {}, report.event_id ?? '—')),
      h('dt', {}, 'Type'), h('dd', {'data-key': 'type'}, event.type ?? '—'),
      h('dt', {}, 'Sender'), h('dd', {'data-key': 'sender'}, sender ?? '—'),
      h('dt', {}, 'Sent'), h('dd', {}, when(event.origin_server_ts)),
      h('dt', {}, 'Room'), h('dd', {}, report.room_id
        ? h('a', {href: link('room', {profile: profile.name, id: report.room_id})}, report.room_name ?? report.room_id)
        : '—'),
      h('dt', {}, 'Body'), h('dd', {className: 'body', 'data-key': 'body'},
        typeof content.body === 'string' ? content.body : '—')),
    h('div', {className: 'actions'}, deleteButton, blockButton, deactivateButton, status));
}
