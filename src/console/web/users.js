// Users of one profile's homeserver: creation; in admin mode one page at a time, searched and
// ordered by the homeserver, with deactivation, password resets and server notices; otherwise the
// user directory's few entries in a sortable, filterable table.
import {h, yesNo, statusSpan, confirmDialog, notAdminReason, sortableTable, clearOnChange, whileBusy,
        notes} from './dom.js';
import {explained, emptyListNotes} from './session.js';
import {pagedList, refreshRow} from './paged.js';

const kOutside = 'Outside admin mode the user directory only shows users who share a room with the profile\'s ' +
                 'account or sit in public rooms; admin mode lists every account.';

export async function render(section, ctx) {
  const {profile, call} = ctx;
  section.append(h('h1', {}, 'Users ', h('span', {className: 'muted'}, `on ${profile.name}`)));
  // Each user's action cell, kept across redraws (sorting, filtering, a refreshed row or page) so
  // that its message stays.
  const cells = new Map();
  let table = null;
  let paged = null;
  if (profile.admin_api) {
    paged = pagedList({ctx, page: 'users', method: 'page_users', entries: 'users', searchLabel: 'Search by ID or name',
      empty: 'No users.', explain: (e) => explained(e, profile.name),
      emptyNotes: async () => notes(await emptyListNotes(profile.name, 'users', kOutside)),
      columns: [
        {key: 'user_id', label: 'User ID', order: 'name',
         render: (u) => h('a', {href: ctx.link('user', {profile: profile.name, id: u.user_id})}, u.user_id)},
        {key: 'displayname', label: 'Display name', order: 'displayname'},
        {key: 'is_admin', label: 'Admin', render: (u) => yesNo(u.is_admin)},
        {key: 'deactivated', label: 'Deactivated', render: (u) => yesNo(u.deactivated)},
        {key: 'actions', label: 'Actions', render: (u) => actions(u, true)},
      ]});
    section.append(createForm(profile, call, () => paged.load()), paged.element);
    await paged.load();
    return;
  }
  section.append(createForm(profile, call, () => reload()));
  const holder = h('div');
  section.append(holder);
  await reload();

  async function reload() {
    holder.replaceChildren(h('p', {className: 'muted'}, 'Loading users…'));
    let users;
    try {
      users = await call('list_users', {profile: profile.name});
    } catch (e) {
      const message = await explained(e, profile.name);
      holder.replaceChildren(h('p', {className: 'error', role: 'alert'}, message));
      return;
    }
    if (ctx.stale()) return;
    const admin = Boolean(profile.admin_api);
    cells.clear();
    table = sortableTable([
      {key: 'user_id', label: 'User ID'},
      {key: 'displayname', label: 'Display name'},
      {key: 'is_admin', label: 'Admin', sort: (u) => (u.is_admin ? 1 : 0), render: (u) => yesNo(u.is_admin)},
      {key: 'deactivated', label: 'Deactivated', sort: (u) => (u.deactivated ? 1 : 0), render: (u) => yesNo(u.deactivated)},
      {key: 'actions', label: 'Actions', sortable: false, render: (u) => actions(u, admin)},
    ], users, {empty: 'No users.'});
    const filter = h('input', {type: 'search', placeholder: 'Filter by ID or name', 'aria-label': 'Filter users'});
    const count = h('span', {className: 'muted'});
    const apply = () => {
      const text = filter.value.trim().toLowerCase();
      const match = (u) => !text || u.user_id.toLowerCase().includes(text) ||
                           (u.displayname ?? '').toLowerCase().includes(text);
      table.filter(match);
      count.textContent = `${users.filter(match).length} of ${users.length}`;
    };
    filter.addEventListener('input', apply);
    apply();
    const said = users.length ? [] : await emptyListNotes(profile.name, 'users', kOutside);
    if (ctx.stale()) return;
    holder.replaceChildren(h('div', {className: 'tools'}, filter, count), table, ...notes(said));
  }

  // The user as the service now gives it, into its row: a row never shows what was before.
  async function refresh(userId) {
    // Outside admin mode a failed call leaves the row as it was: the next reload shows the list.
    await refreshRow({ctx, paged, method: 'list_users', matches: (u) => u.user_id === userId,
                      update: (fresh) => table?.update((u) => u.user_id === userId, fresh)});
  }

  function actions(user, admin) {
    const kept = cells.get(user.user_id);
    if (kept) {
      kept.sync(user);
      return kept.element;
    }
    const status = statusSpan();
    const why = admin ? null : notAdminReason(profile);
    const deactivate = h('button', {type: 'button', className: 'danger', 'data-action': 'deactivate',
                                    'aria-label': `Deactivate ${user.user_id}`}, 'Deactivate');
    const reset = h('button', {type: 'button', 'data-action': 'reset-password',
                               'aria-label': `Reset the password of ${user.user_id}`}, 'Reset password');
    const notice = h('button', {type: 'button', 'data-action': 'notice',
                                'aria-label': `Send a server notice to ${user.user_id}`}, 'Send notice');
    let busy = false;
    let current = user;
    const sync = (u) => {
      current = u;
      deactivate.disabled = busy || !admin || u.deactivated;
      reset.disabled = busy || !admin || u.deactivated;
      deactivate.title = why ?? (u.deactivated ? 'Already deactivated' : '');
      reset.title = why ?? (u.deactivated ? 'Deactivated accounts cannot sign in' : '');
      notice.disabled = busy || !admin;
      notice.title = why ?? '';
    };
    const run = async (work, done) => {
      busy = true;
      sync(current);
      status.busy();
      try {
        await work();
        status.ok(done);
      } catch (e) {
        status.fail(new Error(await explained(e, profile.name)));
      } finally {
        busy = false;
        sync(current);
      }
      await refresh(user.user_id);
    };
    deactivate.addEventListener('click', async () => {
      const ok = await confirmDialog({title: 'Deactivate account',
        text: `Deactivate ${user.user_id} on profile '${profile.name}'? The account can no longer sign in.`,
        confirmLabel: 'Deactivate',
        preview: () => call('delete_user', {user_id: user.user_id, profile: profile.name, dry_run: true})});
      if (!ok) return;
      await run(() => call('delete_user', {user_id: user.user_id, profile: profile.name}), 'Deactivated');
    });
    reset.addEventListener('click', async () => {
      const values = await confirmDialog({title: 'Reset password',
        text: `Set a new password for ${user.user_id} on profile '${profile.name}'.`,
        confirmLabel: 'Reset password',
        preview: () => call('reset_password', {user_id: user.user_id, profile: profile.name, dry_run: true}),
        fields: [{name: 'password', label: 'New password', type: 'password', autocomplete: 'new-password'},
                 {name: 'again', label: 'Again', type: 'password', autocomplete: 'new-password',
                  check: (v) => (v.password !== v.again ? 'The two passwords differ.' : null)}]});
      if (!values) return;
      await run(() => call('reset_password', {user_id: user.user_id, new_password: values.password,
                                              profile: profile.name}), 'Password reset');
    });
    notice.addEventListener('click', async () => {
      const values = await confirmDialog({title: 'Server notice',
        text: `Send a server notice to ${user.user_id} on profile '${profile.name}'. It arrives from the server ` +
              'notices account, in a room of its own.',
        confirmLabel: 'Send notice',
        fields: [{name: 'body', label: 'Notice'}]});
      if (!values || !values.body.trim()) return;
      await run(() => call('send_server_notice', {user_id: user.user_id, body: values.body, profile: profile.name}),
                'Notice sent');
    });
    sync(user);
    const element = h('span', {className: 'actions'}, deactivate, reset, notice, status);
    cells.set(user.user_id, {element, sync});
    return element;
  }
}

function createForm(profile, call, done) {
  const status = statusSpan();
  const username = h('input', {name: 'username', required: true, autocomplete: 'off', pattern: '[^@:\\s]+',
                               title: 'The local part only, without @ or :server'});
  const password = h('input', {name: 'password', type: 'password', required: true, autocomplete: 'new-password'});
  const displayname = h('input', {name: 'displayname', autocomplete: 'off'});
  const admin = h('input', {name: 'admin', type: 'checkbox'});
  const submit = h('button', {type: 'submit'}, 'Create');
  const form = h('form', {className: 'create', 'aria-label': 'Create a user'},
    h('h2', {}, 'Create a user'),
    h('label', {}, 'Username ', username),
    h('label', {}, 'Password ', password),
    h('label', {}, 'Display name ', displayname),
    h('label', {className: 'check'}, admin, ' Server administrator'),
    submit, status);
  clearOnChange(form, status);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (submit.disabled) return;
    const params = {username: username.value.trim(), password: password.value, admin: admin.checked,
                    profile: profile.name};
    if (displayname.value.trim()) params.displayname = displayname.value.trim();
    await whileBusy(submit, async () => {
      status.busy('Creating…');
      try {
        const user = await call('create_user', params);
        form.reset();
        status.ok(`Created ${user.user_id}`);
        await done();
      } catch (err) { status.fail(new Error(await explained(err, profile.name))); }
    });
  });
  return form;
}
