// What the account, token and media pages share: sizes and times for people, a form dialog whose
// fields may stay empty, and a destructive action that shows its dry run before it asks.
import {h} from './dom.js';

export function sizeText(bytes) {
  if (typeof bytes !== 'number') return '—';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return `${v.toFixed(u >= 2 ? 2 : 1)} ${units[u]}`;
}

// Bytes from "10M", "500K", "2G" or a plain number (powers of 1024); null when it does not read.
export function parseSize(text) {
  const m = /^\s*(\d+)\s*([KMGT]?)(i?B)?\s*$/i.exec(text);
  if (!m) return null;
  const scale = {'': 1, K: 1024, M: 1024 ** 2, G: 1024 ** 3, T: 1024 ** 4}[m[2].toUpperCase()];
  return Number(m[1]) * scale;
}

export function timeText(ms) {
  return typeof ms === 'number' ? new Date(ms).toLocaleString() : '—';
}

// A modal form; resolves to {name: value} (checkboxes as booleans), or null when cancelled.
export function formDialog({title, text, confirmLabel, fields = [], danger = false}) {
  return new Promise((resolve) => {
    const inputs = fields.map((f) => {
      const input = h('input', {name: f.name, type: f.type ?? 'text', autocomplete: 'off', required: f.required,
                                placeholder: f.placeholder, min: f.min});
      if (f.value !== undefined && f.value !== null) {
        if (f.type === 'checkbox') input.checked = Boolean(f.value); else input.value = String(f.value);
      }
      return input;
    });
    const error = h('p', {className: 'error', hidden: true});
    const cancel = h('button', {type: 'button', value: 'cancel', className: 'secondary'}, 'Cancel');
    const form = h('form', {method: 'dialog'},
      h('h2', {}, title), text ? h('p', {}, text) : null,
      fields.map((f, i) => h('label', {className: 'field'}, f.label, inputs[i])),
      error,
      h('div', {className: 'buttons'}, cancel,
        h('button', {type: 'submit', value: 'confirm', className: danger ? 'danger' : null}, confirmLabel)));
    const dialog = h('dialog', {className: 'confirm'}, form);
    const finish = (value) => { dialog.close(); dialog.remove(); resolve(value); };
    cancel.addEventListener('click', () => finish(null));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); finish(null); });
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const values = Object.fromEntries(inputs.map((i) => [i.name, i.type === 'checkbox' ? i.checked : i.value]));
      const problem = fields.map((f) => f.check?.(values)).find(Boolean);
      if (problem) {
        error.hidden = false;
        error.textContent = problem;
        return;
      }
      finish(values);
    });
    document.body.append(dialog);
    dialog.showModal();
    (inputs[0] ?? cancel).focus();
  });
}

// Asks the service what `method` would do (dry_run), shows that in the question, and runs it
// when confirmed. Resolves to the answer, or null when cancelled; throws the service's error.
export async function confirmed(call, method, params, {title, question, confirmLabel}) {
  const preview = await call(method, {...params, dry_run: true});
  const ok = await formDialog({title, confirmLabel, danger: true,
    text: `${question} The homeserver says it would ${preview.would}.`});
  if (!ok) return null;
  return call(method, params);
}
