// Small DOM helpers. Text always goes in as text, never as markup.

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'className') el.className = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// A time as the command-line client shows it: local time, ISO 8601, with the zone's offset
// (2024-06-10T08:13:20+02:00), not the browser's locale style.
export function localIso(ms) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '—';
  const two = (n) => String(n).padStart(2, '0');
  const offset = -d.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  const abs = Math.abs(offset);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:` +
         `${two(d.getMinutes())}:${two(d.getSeconds())}${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)}`;
}

export function yesNo(value) {
  if (value === null || value === undefined) return '—';
  return value ? 'yes' : 'no';
}

// A status line beside an action: busy, done or failed, with the service's message.
export function statusSpan() {
  const el = h('span', {className: 'status', role: 'status'});
  el.busy = (text = 'Working…') => { el.className = 'status busy'; el.textContent = text; };
  el.ok = (text) => { el.className = 'status ok'; el.textContent = text; };
  el.fail = (error) => { el.className = 'status error'; el.textContent = error.message ?? String(error); };
  el.clear = () => { el.className = 'status'; el.textContent = ''; };
  return el;
}

// A form's message goes once the form changes: it spoke of the values it had then.
export function clearOnChange(form, status) {
  form.addEventListener('input', () => status.clear());
  form.addEventListener('reset', () => status.clear());
}

// Runs `action` with `button` disabled, so that a second click cannot start it again.
export async function whileBusy(button, action) {
  button.disabled = true;
  try {
    return await action();
  } finally {
    button.disabled = false;
  }
}

// Notes under a list, one paragraph each.
export function notes(texts) {
  return texts.map((t) => h('p', {className: 'note muted', role: 'note'}, t));
}

// A dry run's answer for people: its sentence, then the details as nested lists.
export function dryRunView(answer) {
  const value = (v) => (v === null || v === undefined ? '—' : typeof v === 'boolean' ? yesNo(v) : String(v));
  function list(obj) {
    return h('ul', {}, Object.entries(obj ?? {}).map(([key, v]) => {
      if (Array.isArray(v)) {
        if (v.length && typeof v[0] === 'object') return h('li', {}, `${key}: `, v.slice(0, 50).map((x) => list(x)));
        const shown = v.slice(0, 20).map(value).join(', ');
        return h('li', {}, `${key}: ${v.length ? shown : 'none'}${v.length > 20 ? ` … (${v.length - 20} more)` : ''}`);
      }
      if (v && typeof v === 'object') return h('li', {}, `${key}:`, list(v));
      return h('li', {}, `${key}: ${value(v)}`);
    }));
  }
  return h('div', {className: 'dry-run'}, h('p', {className: 'would'}, answer?.would ?? '—'), list(answer?.details));
}

// A modal question; resolves to the form's values, or null when cancelled. A field is a text
// input (required unless `optional`) or, with type 'checkbox', a box whose value is a boolean.
// `extra` is shown under the question (what the homeserver says now, for one). `preview`, when
// given, is a function returning a promise of a dry run's answer, shown in the dialog before the
// operator confirms; an answer that says the service would refuse disables the confirmation.
export function confirmDialog({title, text, confirmLabel, fields = [], extra = null, preview = null}) {
  return new Promise((resolve) => {
    const inputs = fields.map((f) => (f.type === 'checkbox'
      ? h('input', {name: f.name, type: 'checkbox', checked: Boolean(f.checked)})
      : h('input', {name: f.name, type: f.type ?? 'text', required: !f.optional, placeholder: f.placeholder,
                    autocomplete: f.autocomplete ?? 'off', minlength: f.minlength})));
    const previewBox = preview ? h('div', {className: 'dry-run-preview', 'aria-live': 'polite'},
      h('p', {className: 'muted'}, 'Asking the homeserver what this would do…')) : null;
    const form = h('form', {method: 'dialog'},
      h('h2', {}, title), h('p', {}, text), extra, previewBox,
      fields.map((f, i) => (f.type === 'checkbox' ? h('label', {className: 'field check'}, inputs[i], ' ', f.label)
                                                   : h('label', {className: 'field'}, f.label, inputs[i]))),
      h('p', {className: 'error', hidden: true}),
      h('div', {className: 'buttons'},
        h('button', {type: 'button', value: 'cancel', className: 'secondary'}, 'Cancel'),
        h('button', {type: 'submit', value: 'confirm', className: 'danger'}, confirmLabel)));
    const dialog = h('dialog', {className: 'confirm'}, form);
    const finish = (value) => { dialog.close(); dialog.remove(); resolve(value); };
    form.querySelector('button[value=cancel]').addEventListener('click', () => finish(null));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); finish(null); });
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const values = Object.fromEntries(inputs.map((i) => [i.name, i.type === 'checkbox' ? i.checked : i.value]));
      const check = fields.find((f) => f.check && f.check(values));
      if (check) {
        const msg = form.querySelector('p.error');
        msg.hidden = false;
        msg.textContent = check.check(values);
        return;
      }
      finish(values);
    });
    document.body.append(dialog);
    dialog.showModal();
    if (preview) {
      preview().then((answer) => {
        previewBox.replaceChildren(dryRunView(answer));
        previewBox.dataset.ready = 'true';
        if (String(answer?.would ?? '').startsWith('Would refuse')) {
          form.querySelector('button[value=confirm]').disabled = true;
        }
      }, (e) => {
        previewBox.replaceChildren(h('p', {className: 'error'}, 'The dry run failed: ' + (e.message ?? String(e))));
        previewBox.dataset.ready = 'true';
      });
    }
    // A question alone (or with boxes only) opens on Cancel, so that Enter or a stray click never
    // confirms it; a dialog that asks for values opens on its first text field.
    (inputs.find((i) => i.type !== 'checkbox') ?? form.querySelector('button[value=cancel]')).focus();
  });
}

// Why an admin-mode action is disabled, for its tooltip.
export function notAdminReason(profile) {
  return `Profile '${profile.name}' is not in admin mode: without admin_api = "synapse" in its profile file ` +
         'the service answers this call without changing anything on the homeserver.';
}

// A table whose columns sort on click; `columns` are {key, label, sort?(row), render?(row)}.
export function sortableTable(columns, initialRows, {initial = columns[0].key, empty = 'Nothing to show.'} = {}) {
  let rows = initialRows;
  let sortKey = initial;
  let ascending = true;
  const tbody = h('tbody');
  const heads = columns.map((c) => {
    if (c.sortable === false) return h('th', {scope: 'col'}, c.label);
    const button = h('button', {type: 'button', className: 'sort', onclick: () => {
      ascending = sortKey === c.key ? !ascending : true;
      sortKey = c.key;
      draw();
    }}, c.label);
    return h('th', {scope: 'col', 'data-key': c.key}, button);
  });
  let shown = rows;
  function value(row, c) { return c.sort ? c.sort(row) : row[c.key]; }
  function draw() {
    const column = columns.find((c) => c.key === sortKey);
    const sorted = [...shown].sort((a, b) => {
      const x = value(a, column), y = value(b, column);
      const order = typeof x === 'number' && typeof y === 'number' ? x - y
        : String(x ?? '').localeCompare(String(y ?? ''), undefined, {numeric: true, sensitivity: 'base'});
      return ascending ? order : -order;
    });
    heads.forEach((th, i) => {
      if (columns[i].sortable === false) return;
      th.setAttribute('aria-sort', columns[i].key === sortKey ? (ascending ? 'ascending' : 'descending') : 'none');
    });
    tbody.replaceChildren(...(sorted.length ? sorted.map((row) =>
      h('tr', {}, columns.map((c) => h('td', {'data-key': c.key, 'data-label': c.label},
        c.render ? c.render(row) : (row[c.key] ?? '—')))))
      : [h('tr', {}, h('td', {colspan: columns.length, className: 'muted'}, empty))]));
  }
  const table = h('table', {}, h('thead', {}, h('tr', {}, heads)), tbody);
  let predicate = () => true;
  table.filter = (p) => { predicate = p; shown = rows.filter(predicate); draw(); };
  // Replaces the rows `match` finds with `row` (as the service now gives it) and redraws.
  table.update = (match, row) => {
    rows = rows.map((r) => (match(r) ? row : r));
    shown = rows.filter(predicate);
    draw();
  };
  draw();
  return table;
}
