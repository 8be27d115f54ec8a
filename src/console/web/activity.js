// The audit trail: who asked for which change, and how it ended. Newest first, with the same
// filters as `tavro-roomwell audit`, and older records page by page.
import {h} from './dom.js';

const PAGE = 50;

function localTime(ts) {
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? String(ts ?? '—') : d.toLocaleString();
}

function result(r) {
  if (typeof r.ok !== 'boolean') return '—';
  const took = typeof r.duration_ms === 'number' ? ` (${r.duration_ms.toFixed(1)} ms)` : '';
  return (r.ok ? 'ok' : `error: ${r.error ?? '—'}`) + took;
}

function who(r) {
  const parts = [];
  if (r.client) parts.push(r.client);
  if (r.peer && typeof r.peer === 'object') parts.push(`pid ${r.peer.pid}, uid ${r.peer.uid}`);
  return parts.length ? parts.join(' · ') : '—';
}

// A datetime-local value (the browser's zone) as RFC 3339, or null.
function rfc3339(value) {
  if (!value) return null;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

export async function render(section, {call, params, stale}) {
  section.append(h('h1', {}, 'Activity'),
    h('p', {className: 'muted'}, 'Every change made through the service, from the audit trail: an intent before the ' +
      'call may act, its outcome after; dry runs and refusals by a guard too. Secrets never appear here.'));
  // ?profile= in the address is the profile menu's choice, not a filter: the trail is shown whole.
  const field = (name, label, attrs = {}) => {
    const input = h('input', {name, value: name === 'profile' ? '' : params.get(name) ?? '', ...attrs});
    return {input, label: h('label', {}, label, input)};
  };
  const since = field('since', 'Since', {type: 'datetime-local', step: 1});
  const until = field('until', 'Until', {type: 'datetime-local', step: 1});
  const method = field('method', 'Method', {placeholder: 'e.g. delete_user', size: 16});
  const profileFilter = field('profile', 'Profile', {size: 10});
  const target = field('target', 'Target', {placeholder: 'user, room, media … id', size: 24});
  const form = h('form', {className: 'filters'}, since.label, until.label, method.label, profileFilter.label,
    target.label, h('button', {type: 'submit'}, 'Show'));
  const error = h('p', {className: 'error', role: 'alert', hidden: true});
  const tbody = h('tbody');
  const table = h('table', {className: 'activity'},
    h('thead', {}, h('tr', {}, ['Time', 'Seq', 'Phase', 'Method', 'Profile', 'Target', 'Who', 'Result']
      .map((l) => h('th', {scope: 'col'}, l)))), tbody);
  const older = h('button', {type: 'button', hidden: true, 'data-action': 'older'}, 'Older records');
  section.append(form, error, table, older);

  let before = null;
  function query() {
    const q = {limit: PAGE};
    const s = rfc3339(since.input.value);
    const u = rfc3339(until.input.value);
    if (s) q.since = s;
    if (u) q.until = u;
    for (const [key, f] of [['method', method], ['profile', profileFilter], ['target', target]]) {
      if (f.input.value.trim()) q[key] = f.input.value.trim();
    }
    if (before !== null) q.before_seq = before;
    return q;
  }
  async function load(reset) {
    if (reset) {
      before = null;
      tbody.replaceChildren();
    }
    error.hidden = true;
    let page;
    try {
      page = await call('get_audit_log', query());
    } catch (e) {
      if (stale()) return;
      error.hidden = false;
      error.textContent = e.message;
      return;
    }
    if (stale()) return;
    const records = Array.isArray(page?.records) ? page.records : [];
    for (const r of records) {
      const failed = r.ok === false;
      tbody.append(h('tr', {'data-seq': r.seq},
        h('td', {'data-key': 'ts'}, localTime(r.ts)),
        h('td', {'data-key': 'seq'}, String(r.seq ?? '—')),
        h('td', {'data-key': 'phase'}, r.phase ?? '—'),
        h('td', {'data-key': 'method'}, r.method ?? '—'),
        h('td', {'data-key': 'profile'}, r.profile ?? '—'),
        h('td', {'data-key': 'target'}, Array.isArray(r.target) && r.target.length ? r.target.join(', ') : '—'),
        h('td', {'data-key': 'who'}, who(r)),
        h('td', {'data-key': 'result', className: failed ? 'failed' : null}, result(r))));
    }
    if (!tbody.children.length) {
      tbody.append(h('tr', {}, h('td', {colspan: 8, className: 'muted'}, 'No records match.')));
    }
    before = typeof page?.next_before_seq === 'number' ? page.next_before_seq : null;
    older.hidden = before === null;
  }
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    load(true);
  });
  older.addEventListener('click', () => load(false));
  await load(true);
}
