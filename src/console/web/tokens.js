// Registration tokens in admin mode: the list with uses and expiry, creation (with a copy button
// for the new token), changes and deletion.
import {h, statusSpan, notAdminReason, sortableTable} from './dom.js';
import {timeText, formDialog, confirmed} from './admin_ui.js';

// A datetime-local value (the browser's local time) as ms, or null when empty.
function localInputMs(value) {
  return value ? new Date(value).getTime() : null;
}

function usesCheck(v) {
  return v.uses !== '' && !/^\d+$/.test(v.uses) ? 'Uses must be a whole number, or empty for unlimited.' : null;
}

export async function render(section, ctx) {
  const {profile, call} = ctx;
  section.append(h('h1', {}, 'Registration tokens ', h('span', {className: 'muted'}, `on ${profile.name}`)));
  if (!profile.admin_api) {
    section.append(h('p', {className: 'error', role: 'alert'}, notAdminReason(profile)));
    return;
  }
  const created = h('div', {className: 'created', 'aria-live': 'polite'});
  const createStatus = statusSpan();
  const create = h('button', {type: 'button', 'data-action': 'create-token'}, 'Create a token');
  const holder = h('div');
  section.append(h('div', {className: 'tools'}, create, createStatus), created, holder);

  create.addEventListener('click', async () => {
    const values = await formDialog({title: 'Create a registration token', confirmLabel: 'Create',
      text: 'Leave the token empty to have the homeserver make one.',
      fields: [{name: 'token', label: 'Token (optional)'},
               {name: 'uses', label: 'Uses allowed (empty: unlimited)', type: 'number', min: 0, check: usesCheck},
               {name: 'expiry', label: 'Expires (empty: never)', type: 'datetime-local'}]});
    if (!values) return;
    const params = {profile: profile.name};
    if (values.token.trim()) params.token = values.token.trim();
    if (values.uses !== '') params.uses_allowed = Number(values.uses);
    if (values.expiry) params.expiry_time = localInputMs(values.expiry);
    createStatus.busy('Creating…');
    try {
      const token = await call('create_registration_token', params);
      createStatus.clear();
      const copyStatus = statusSpan();
      const copy = h('button', {type: 'button', className: 'secondary', 'data-action': 'copy-token'}, 'Copy');
      copy.addEventListener('click', async () => {
        try {
          await navigator.clipboard.writeText(token.token);
          copyStatus.ok('Copied');
        } catch (e) { copyStatus.fail(new Error('The browser did not allow copying: ' + e.message)); }
      });
      created.replaceChildren(h('p', {}, 'New token: ', h('code', {className: 'token'}, token.token), ' ', copy, ' ',
                                      copyStatus));
      await reload();
    } catch (e) { createStatus.fail(e); }
  });

  await reload();

  async function reload() {
    let tokens;
    try {
      tokens = await call('list_registration_tokens', {profile: profile.name});
    } catch (e) {
      holder.replaceChildren(h('p', {className: 'error', role: 'alert'}, e.message));
      return;
    }
    if (ctx.stale()) return;
    holder.replaceChildren(sortableTable([
      {key: 'token', label: 'Token', render: (t) => h('code', {}, t.token)},
      {key: 'completed', label: 'Uses', render: (t) => `${t.completed} of ${t.uses_allowed ?? 'unlimited'}`},
      {key: 'pending', label: 'Pending'},
      {key: 'expiry_time', label: 'Expires', sort: (t) => t.expiry_time ?? Infinity,
       render: (t) => (t.expiry_time === null ? 'never' : timeText(t.expiry_time))},
      {key: 'actions', label: 'Actions', sortable: false, render: (t) => actions(t)},
    ], tokens, {empty: 'No registration tokens.'}));
  }

  function actions(token) {
    const status = statusSpan();
    const change = h('button', {type: 'button', className: 'secondary', 'data-action': 'change-token',
                                'aria-label': `Change ${token.token}`}, 'Change');
    const del = h('button', {type: 'button', className: 'danger', 'data-action': 'delete-token',
                             'aria-label': `Delete ${token.token}`}, 'Delete');
    change.addEventListener('click', async () => {
      const values = await formDialog({title: `Change ${token.token}`, confirmLabel: 'Save',
        fields: [{name: 'uses', label: 'Uses allowed (empty: unlimited)', type: 'number', min: 0,
                  value: token.uses_allowed, check: usesCheck},
                 {name: 'expiry', label: 'Expires (empty: never)', type: 'datetime-local'}]});
      if (!values) return;
      status.busy();
      try {
        await call('update_registration_token', {token: token.token, profile: profile.name,
          uses_allowed: values.uses === '' ? null : Number(values.uses), expiry_time: localInputMs(values.expiry)});
        status.ok('Saved');
        await reload();
      } catch (e) { status.fail(e); }
    });
    del.addEventListener('click', async () => {
      try {
        const done = await confirmed(call, 'delete_registration_token', {token: token.token, profile: profile.name},
          {title: 'Delete token', question: `Delete the registration token ${token.token} on profile '${profile.name}'?`,
           confirmLabel: 'Delete'});
        if (!done) return;
        await reload();
      } catch (e) { status.fail(e); }
    });
    return h('span', {className: 'actions'}, change, del, status);
  }
}
