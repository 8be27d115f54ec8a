// The media store in admin mode: space per user (largest first, page by page) and the clean-up
// of old or large local files, asked with the cut-off and the size limit named.
import {h, statusSpan, notAdminReason, sortableTable} from './dom.js';
import {sizeText, parseSize, formDialog} from './admin_ui.js';

const kPage = 50;

export async function render(section, ctx) {
  const {profile, call, link} = ctx;
  section.append(h('h1', {}, 'Media ', h('span', {className: 'muted'}, `on ${profile.name}`)));
  if (!profile.admin_api) {
    section.append(h('p', {className: 'error', role: 'alert'}, notAdminReason(profile)));
    return;
  }
  section.append(cleanup());
  const usage = h('div');
  section.append(h('h2', {}, 'Space per user'), usage);
  await page(0);

  async function page(from) {
    let answer;
    try {
      answer = await call('media_usage', {profile: profile.name, from, limit: kPage});
    } catch (e) {
      usage.replaceChildren(h('p', {className: 'error', role: 'alert'}, e.message));
      return;
    }
    if (ctx.stale()) return;
    const table = sortableTable([
      {key: 'user_id', label: 'User', render: (u) => h('a', {href: link('user', {profile: profile.name, id: u.user_id})}, u.user_id)},
      {key: 'displayname', label: 'Display name'},
      {key: 'media_count', label: 'Files'},
      {key: 'media_length', label: 'Size', render: (u) => sizeText(u.media_length)},
    ], answer.users, {initial: 'media_length', empty: 'Nobody has uploaded media.'});
    const nav = h('div', {className: 'tools'},
      h('span', {className: 'muted'}, `${from + 1}–${from + answer.users.length} of ${answer.total ?? '?'}`),
      from > 0 ? h('button', {type: 'button', className: 'secondary', onclick: () => page(Math.max(0, from - kPage))}, 'Previous') : null,
      typeof answer.next_token === 'number'
        ? h('button', {type: 'button', className: 'secondary', 'data-action': 'next', onclick: () => page(answer.next_token)}, 'Next')
        : null);
    usage.replaceChildren(table, nav);
  }

  function cleanup() {
    const before = h('input', {type: 'date', name: 'before', required: true});
    const larger = h('input', {name: 'larger', placeholder: 'e.g. 10M', size: 8});
    const profiles = h('input', {type: 'checkbox', name: 'include_profiles'});
    const status = statusSpan();
    const form = h('form', {className: 'create cleanup', 'aria-label': 'Delete old media'},
      h('h2', {}, 'Delete old media'),
      h('label', {}, 'Last used before ', before),
      h('label', {}, 'Larger than ', larger),
      h('label', {className: 'check'}, profiles, ' Avatars too'),
      h('button', {type: 'submit', className: 'danger'}, 'Delete…'), status);
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const size = larger.value.trim() ? parseSize(larger.value) : 0;
      if (size === null) {
        status.fail(new Error('The size must be bytes or a number with K, M, G or T, such as 10M.'));
        return;
      }
      const cut = new Date(before.value + 'T00:00:00').getTime();
      const params = {profile: profile.name, before_ts: cut, size_gt: size, keep_profiles: !profiles.checked};
      status.busy('Counting…');
      try {
        const preview = await call('delete_old_media', {...params, dry_run: true});
        status.clear();
        const limit = size > 0 ? `larger than ${sizeText(size)}` : 'of any size';
        const ok = await formDialog({title: 'Delete old media', confirmLabel: 'Delete', danger: true,
          text: `Delete the local files last used before ${new Date(cut).toLocaleString()}, ${limit}` +
                `${profiles.checked ? ', avatars included' : ', avatars kept'}, on profile '${profile.name}'? ` +
                `That is up to ${preview.details.count} files (${sizeText(preview.details.total_size)}). ` +
                'This cannot be undone.'});
        if (!ok) return;
        status.busy('Deleting…');
        const done = await call('delete_old_media', params);
        status.ok(`Deleted ${done.total} files`);
        await page(0);
      } catch (err) { status.fail(err); }
    });
    return form;
  }
}
