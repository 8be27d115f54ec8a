// Users of one profile's homeserver: a sortable, filterable table, creation, and in admin mode
// deactivation and password resets.
import {h, yesNo, statusSpan, confirmDialog, notAdminReason, sortableTable} from './dom.js';

export async function render(section, ctx) {
  const {profile, call} = ctx;
  section.append(h('h1', {}, 'Users ', h('span', {className: 'muted'}, `on ${profile.name}`)));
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
      holder.replaceChildren(h('p', {className: 'error', role: 'alert'}, e.message));
      return;
    }
    if (ctx.stale()) return;
    const admin = Boolean(profile.admin_api);
    const table = sortableTable([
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
    holder.replaceChildren(h('div', {className: 'tools'}, filter, count), table);
  }

  function actions(user, admin) {
    const status = statusSpan();
    const why = admin ? null : notAdminReason(profile);
    const deactivate = h('button', {type: 'button', className: 'danger', disabled: !admin || user.deactivated,
                                    title: why ?? (user.deactivated ? 'Already deactivated' : null),
                                    'data-action': 'deactivate'}, 'Deactivate');
    const reset = h('button', {type: 'button', disabled: !admin || user.deactivated,
                               title: why ?? (user.deactivated ? 'Deactivated accounts cannot sign in' : null),
                               'data-action': 'reset-password'}, 'Reset password');
    deactivate.addEventListener('click', async () => {
      const ok = await confirmDialog({title: 'Deactivate account',
        text: `Deactivate ${user.user_id} on profile '${profile.name}'? The account can no longer sign in.`,
        confirmLabel: 'Deactivate',
        preview: () => call('delete_user', {user_id: user.user_id, profile: profile.name, dry_run: true})});
      if (!ok) return;
      status.busy();
      try {
        await call('delete_user', {user_id: user.user_id, profile: profile.name});
        status.ok('Deactivated');
        deactivate.disabled = reset.disabled = true;
      } catch (e) { status.fail(e); }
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
      status.busy();
      try {
        await call('reset_password', {user_id: user.user_id, new_password: values.password, profile: profile.name});
        status.ok('Password reset');
      } catch (e) { status.fail(e); }
    });
    return h('span', {className: 'actions'}, deactivate, reset, status);
  }
}

function createForm(profile, call, done) {
  const status = statusSpan();
  const username = h('input', {name: 'username', required: true, autocomplete: 'off', pattern: '[^@:\\s]+',
                               title: 'The local part only, without @ or :server'});
  const password = h('input', {name: 'password', type: 'password', required: true, autocomplete: 'new-password'});
  const displayname = h('input', {name: 'displayname', autocomplete: 'off'});
  const admin = h('input', {name: 'admin', type: 'checkbox'});
  const form = h('form', {className: 'create', 'aria-label': 'Create a user'},
    h('h2', {}, 'Create a user'),
    h('label', {}, 'Username ', username),
    h('label', {}, 'Password ', password),
    h('label', {}, 'Display name ', displayname),
    h('label', {className: 'check'}, admin, ' Server administrator'),
    h('button', {type: 'submit'}, 'Create'), status);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const params = {username: username.value.trim(), password: password.value, admin: admin.checked,
                    profile: profile.name};
    if (displayname.value.trim()) params.displayname = displayname.value.trim();
    status.busy('Creating…');
    try {
      const user = await call('create_user', params);
      status.ok(`Created ${user.user_id}`);
      form.reset();
      await done();
    } catch (err) { status.fail(err); }
  });
  return form;
}
