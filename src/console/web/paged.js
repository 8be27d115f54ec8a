// One page at a time of a list the homeserver itself searches and orders (page_users,
// page_rooms in admin mode): 50 rows, the total, next and previous, a search sent after a
// 300 ms pause (a newer one replaces the older, whose answer is dropped), ordering by a click on
// a column header. The address holds the view (search, order, direction and the page tokens
// that lead to the page), so a reload or a shared link shows the same rows.
import {h} from './dom.js';
import {CallAborted} from './rpc.js';

export const PAGE_SIZE = 50;
const SEARCH_PAUSE_MS = 300;

// columns: {key, label, order?: the homeserver's order_by for it, render?(row)}.
// explain(error) gives the text shown for a failed call; emptyNotes() the nodes shown under an
// empty first page without a search.
export function pagedList({ctx, page, method, entries, columns, searchLabel, empty, defaultOrder = 'name',
                           explain = async (e) => e.message, emptyNotes = async () => []}) {
  const {profile, call, params} = ctx;
  const view = {
    search: params.get('search') ?? '',
    order: params.get('order') ?? defaultOrder,
    dir: params.get('dir') === 'b' ? 'b' : 'f',
    from: params.getAll('from'),
  };
  const search = h('input', {type: 'search', placeholder: searchLabel, 'aria-label': searchLabel, value: view.search});
  const summary = h('span', {className: 'muted', 'data-role': 'summary'});
  const previous = h('button', {type: 'button', className: 'secondary', 'data-action': 'previous'}, 'Previous');
  const next = h('button', {type: 'button', className: 'secondary', 'data-action': 'next'}, 'Next');
  const message = h('p', {className: 'muted', 'data-role': 'message'});
  const extra = h('div', {'data-role': 'notes'});
  const tbody = h('tbody');
  const heads = columns.map((c) => {
    if (!c.order) return h('th', {scope: 'col'}, c.label);
    const button = h('button', {type: 'button', className: 'sort'}, c.label);
    button.addEventListener('click', () => {
      view.dir = view.order === c.order && view.dir === 'f' ? 'b' : 'f';
      view.order = c.order;
      view.from = [];
      remember(true);
      load();
    });
    return h('th', {scope: 'col', 'data-key': c.key}, button);
  });
  const table = h('table', {className: 'paged'}, h('thead', {}, h('tr', {}, heads)), tbody);
  const element = h('div', {className: 'paged-list'},
    h('div', {className: 'tools'}, search, summary, previous, next), message, table, extra);

  let shown = null;  // the answer on screen
  let latest = 0;
  let inFlight = null;
  let timer = null;

  search.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      view.search = search.value.trim();
      view.from = [];
      remember(false);
      load();
    }, SEARCH_PAUSE_MS);
  });
  next.addEventListener('click', () => {
    if (!shown?.next) return;
    view.from.push(shown.next);
    remember(true);
    load();
  });
  previous.addEventListener('click', () => {
    if (!view.from.length) return;
    view.from.pop();
    remember(true);
    load();
  });

  // The view into the address: pushed for a step the Back button should undo, replaced while
  // typing. Neither reloads the page.
  function remember(push) {
    const q = new URLSearchParams({profile: profile.name});
    if (view.search) q.set('search', view.search);
    if (view.order !== defaultOrder) q.set('order', view.order);
    if (view.dir === 'b') q.set('dir', 'b');
    for (const token of view.from) q.append('from', token);
    history[push ? 'pushState' : 'replaceState'](null, '', `#/${page}?${q}`);
  }

  async function load() {
    const mine = ++latest;
    inFlight?.abort();
    const controller = new AbortController();
    inFlight = controller;
    message.className = 'muted';
    message.textContent = 'Loading…';
    previous.disabled = next.disabled = true;
    const request = {profile: profile.name, limit: PAGE_SIZE};
    if (view.search) request.search = view.search;
    if (view.order !== defaultOrder) request.order_by = view.order;
    if (view.dir === 'b') request.dir = 'b';
    if (view.from.length) request.from = view.from[view.from.length - 1];
    let answer;
    try {
      answer = await call(method, request, {signal: controller.signal});
    } catch (e) {
      if (e instanceof CallAborted || mine !== latest || ctx.stale()) return;
      const text = await explain(e);
      if (mine !== latest || ctx.stale()) return;
      message.className = 'error';
      message.setAttribute('role', 'alert');
      message.textContent = text;
      previous.disabled = !view.from.length;
      return;
    }
    if (mine !== latest || ctx.stale()) return;
    inFlight = null;
    shown = answer;
    draw();
    const bare = !shown[entries]?.length && !view.search && !view.from.length;
    const said = bare ? await emptyNotes() : [];
    if (mine === latest && !ctx.stale()) extra.replaceChildren(...said);
  }

  function draw() {
    const rows = Array.isArray(shown[entries]) ? shown[entries] : [];
    const first = view.from.length * PAGE_SIZE + 1;
    const total = typeof shown.total === 'number' ? shown.total : null;
    summary.textContent = rows.length
      ? `${first}–${first + rows.length - 1}${total === null ? '' : ` of ${total}`}`
      : (total === null ? '' : `0 of ${total}`);
    message.textContent = rows.length ? '' : (view.search ? `Nothing matches “${view.search}”.` : empty);
    message.className = 'muted';
    message.removeAttribute('role');
    previous.disabled = !view.from.length;
    next.disabled = !shown.next;
    heads.forEach((th, i) => {
      if (!columns[i].order) return;
      th.setAttribute('aria-sort', columns[i].order === view.order
        ? (view.dir === 'b' ? 'descending' : 'ascending') : 'none');
    });
    tbody.replaceChildren(...rows.map((row) =>
      h('tr', {}, columns.map((c) => h('td', {'data-key': c.key, 'data-label': c.label}, c.render ? c.render(row) : (row[c.key] ?? '—'))))));
  }

  return {element, load};
}

// After an action on one row: in admin mode (`paged`) the page again, as the homeserver has it
// now; otherwise the whole list from `method`, and its entry that `matches` handed to `update`.
// A failed call changes nothing: the action's own message stands.
export async function refreshRow({ctx, paged, method, matches, update}) {
  if (paged) {
    await paged.load();
    return;
  }
  let list;
  try {
    list = await ctx.call(method, {profile: ctx.profile.name});
  } catch {
    return;
  }
  const fresh = list.find(matches);
  if (fresh && !ctx.stale()) update(fresh);
}
