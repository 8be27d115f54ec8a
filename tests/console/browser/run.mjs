// The console's pages in Debian's Chromium, driven by puppeteer-core (no browser download).
// Started by console_browser, which sets up the service, the console and the fake homeservers
// and passes CONSOLE_LINK, CONSOLE_DOWN_LINK, DOWN_SOCKET and SCREENSHOT_DIR.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const {CONSOLE_LINK, CONSOLE_DOWN_LINK, DOWN_SOCKET, SCREENSHOT_DIR, CONSOLE_DEAD_HS_LINK, DEAD_HS_URL, PROFILE_DIR} =
  process.env;
const base = new URL(CONSOLE_LINK).origin;
const args = ['--headless=new', '--disable-gpu', '--no-first-run', '--disable-extensions',
              '--disable-background-networking', '--window-size=1280,900'];
// Chromium refuses to start its sandbox as root; only then is it switched off.
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const browser = await puppeteer.launch({executablePath: '/usr/bin/chromium', headless: true, args,
                                        defaultViewport: {width: 1280, height: 900}});
let failed = 0;
const pageErrors = [];

async function step(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n     ${e.stack ?? e}`);
    if (process.env.DEBUG_PAGE) console.log(await page.evaluate(() => document.body.innerText));
  }
}

async function newPage() {
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
  return page;
}

// Opens a page of the console and waits until it has drawn what it loaded.
async function open(page, hash, name) {
  await page.goto(`${base}/${hash}`, {waitUntil: 'domcontentloaded'});
  await page.waitForSelector(`section.page[data-page="${name}"][data-ready="true"]`);
}

const text = (page, selector) => page.$eval(selector, (el) => el.textContent.trim());
const shot = (page, name) => page.screenshot({path: path.join(SCREENSHOT_DIR, `${name}.png`), fullPage: true});

const page = await newPage();

await step('the link signs in and removes the token from the address bar', async () => {
  await page.goto(CONSOLE_LINK, {waitUntil: 'domcontentloaded'});
  await page.waitForSelector('section.page[data-page="overview"][data-ready="true"]');
  assert.equal(new URL(page.url()).hash, '#/overview');
  const cookies = await page.cookies();
  const session = cookies.find((c) => c.name === 'tavro_console');
  assert.ok(session, 'session cookie set');
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie), '', 'the cookie is out of reach of scripts');
});

await step('overview: every profile with health, version, counts and mode', async () => {
  const rows = await page.$$eval('table.overview tbody tr', (trs) => trs.map((tr) => ({
    name: tr.dataset.profile,
    cells: [...tr.querySelectorAll('th, td')].map((c) => c.textContent.trim()),
  })));
  assert.deepEqual(rows.map((r) => r.name), ['alpha', 'beta']);
  const [alpha, beta] = rows;
  assert.equal(alpha.cells[1], process.env.ALPHA_URL);
  assert.equal(alpha.cells[2], 'admin');
  assert.equal(alpha.cells[3], 'admin mode');
  assert.equal(beta.cells[2], 'bot');
  assert.equal(beta.cells[3], 'no');
  assert.equal(alpha.cells[4], 'healthy');
  assert.equal(alpha.cells[5], 'Synapse 1.99.0');
  assert.equal(beta.cells[4], 'healthy');
  assert.equal(beta.cells[5], 'Synapse 1.98.0');
  assert.equal(beta.cells[6], '3', 'beta users');
  assert.equal(beta.cells[7], '1', 'beta public rooms');
  await shot(page, 'overview');
});

await step('users: the fixture users, sorted and filtered', async () => {
  await open(page, '#/users?profile=beta', 'users');
  const ids = () => page.$$eval('tbody td[data-key="user_id"]', (tds) => tds.map((t) => t.textContent));
  assert.deepEqual(await ids(), ['@alice:beta.hs', '@bot:beta.hs', '@zed:beta.hs']);
  await page.click('th[data-key="user_id"] button');
  assert.deepEqual(await ids(), ['@zed:beta.hs', '@bot:beta.hs', '@alice:beta.hs']);
  await page.type('input[type=search]', 'ali');
  assert.deepEqual(await ids(), ['@alice:beta.hs']);
  await page.$eval('input[type=search]', (el) => { el.value = ''; el.dispatchEvent(new Event('input')); });
});

await step('users: admin actions are disabled without admin mode, saying why', async () => {
  const buttons = await page.$$eval('button[data-action="deactivate"], button[data-action="reset-password"]',
    (bs) => bs.map((b) => ({disabled: b.disabled, title: b.title})));
  assert.equal(buttons.length, 6);
  for (const b of buttons) {
    assert.equal(b.disabled, true);
    assert.match(b.title, /not in admin mode/);
    assert.match(b.title, /admin_api = "synapse"/);
  }
});

await step('users: create a user', async () => {
  await page.type('form.create input[name=username]', 'newbie');
  await page.type('form.create input[name=password]', 'pw-of-newbie');
  await page.type('form.create input[name=displayname]', 'New Bie');
  await page.click('form.create button[type=submit]');
  await page.waitForFunction(() => document.querySelector('form.create .status')?.textContent.startsWith('Created'));
  assert.equal(await text(page, 'form.create .status'), 'Created @newbie:beta.hs');
  await page.waitForFunction(() => [...document.querySelectorAll('tbody td[data-key="user_id"]')]
    .some((t) => t.textContent === '@newbie:beta.hs'));
  await shot(page, 'users');
});

await step('users: a failing call shows its error beside the action, until the form changes', async () => {
  await page.type('form.create input[name=username]', 'taken');
  await page.type('form.create input[name=password]', 'pw-of-taken');
  await page.click('form.create button[type=submit]');
  await page.waitForSelector('form.create .status.error');
  assert.match(await text(page, 'form.create .status.error'), /User ID already taken/);
  await shot(page, 'users-error');
  await page.type('form.create input[name=username]', '2');
  assert.equal(await text(page, 'form.create .status'), '');
  await page.$eval('form.create', (f) => f.reset());
});

// A cell of the row of a user, by id.
const cellOf = (page, id, key) => page.evaluate((id, key) => {
  const row = [...document.querySelectorAll('tbody tr')]
    .find((tr) => tr.querySelector('td[data-key="user_id"]')?.textContent === id);
  return row?.querySelector(`td[data-key="${key}"]`)?.textContent ?? null;
}, id, key);

await step('users: deactivating in admin mode asks first (Cancel focused) and refreshes the row', async () => {
  await open(page, '#/users?profile=alpha', 'users');
  assert.equal(await cellOf(page, '@carol:alpha.hs', 'deactivated'), 'no');
  const button = 'button[aria-label="Deactivate @carol:alpha.hs"]';
  assert.equal(await page.$eval(button, (b) => b.disabled), false);
  assert.ok(await page.$('button[aria-label="Reset the password of @carol:alpha.hs"]'));
  await page.click(button);
  await page.waitForSelector('dialog.confirm[open]');
  assert.equal(await page.evaluate(() => document.activeElement?.value), 'cancel');
  // Enter on the focused Cancel closes the question without acting.
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('dialog.confirm'));
  assert.equal(await cellOf(page, '@carol:alpha.hs', 'deactivated'), 'no');
  await page.click(button);
  await page.waitForSelector('dialog.confirm[open]');
  // The dry run's answer comes before the confirmation.
  await page.waitForSelector('dialog.confirm .dry-run-preview[data-ready="true"]');
  assert.match(await text(page, 'dialog.confirm .dry-run-preview .would'),
               /^Would deactivate @carol:alpha\.hs \(not erased\), a member of 1 room\(s\) with \d+ device\(s\)$/);
  assert.match(await text(page, 'dialog.confirm .dry-run-preview'), /!lobby:alpha\.hs/);
  await shot(page, 'users-dry-run');
  await page.click('dialog.confirm button[value=confirm]');
  await page.waitForFunction(() => [...document.querySelectorAll('tbody tr .status')]
    .some((s) => s.textContent === 'Deactivated'));
  await page.waitForFunction(() => [...document.querySelectorAll('tbody tr')].some((tr) =>
    tr.querySelector('td[data-key="user_id"]')?.textContent === '@carol:alpha.hs' &&
    tr.querySelector('td[data-key="deactivated"]')?.textContent === 'yes'));
  assert.equal(await page.$eval(button, (b) => b.disabled), true);
  await shot(page, 'users-deactivated');
});

await step('users: the Create button is disabled while its call runs', async () => {
  await page.type('form.create input[name=username]', 'dora');
  await page.type('form.create input[name=password]', 'pw-of-dora');
  const submit = 'form.create button[type=submit]';
  await page.click(submit);
  assert.equal(await page.$eval(submit, (b) => b.disabled), true);
  await page.$eval(submit, (b) => b.click());  // a second click while it runs does nothing
  await page.waitForFunction(() => document.querySelector('form.create .status')?.textContent.startsWith('Created'));
  assert.equal(await text(page, 'form.create .status'), 'Created @dora:alpha.hs');
  assert.equal(await page.$eval(submit, (b) => b.disabled), false);
});

await step('an unknown profile in the address is named, not replaced by another', async () => {
  for (const pageName of ['users', 'rooms']) {
    await open(page, `#/${pageName}?profile=nope`, pageName);
    assert.equal(await text(page, 'section.page .error'), 'Profile not found: nope');
    assert.equal(await page.$('section.page table'), null);
  }
});

await step('rooms: a table with members and public flag', async () => {
  await open(page, '#/rooms?profile=beta', 'rooms');
  const rows = await page.$$eval('tbody tr', (trs) => trs.map((tr) =>
    ['name', 'room_id', 'members', 'is_public'].map((k) => tr.querySelector(`td[data-key="${k}"]`).textContent)));
  assert.deepEqual(rows, [['Back room', '!back:beta.hs', '2', 'no'], ['Beta lobby', '!lobby:beta.hs', '4', 'yes']]);
  const blocks = await page.$$eval('button[data-action="block"]', (bs) => bs.map((b) => [b.disabled, b.title]));
  for (const [disabled, title] of blocks) {
    assert.equal(disabled, true);
    assert.match(title, /not in admin mode/);
  }
});

await step('rooms: block a room in admin mode, after a confirmation', async () => {
  await open(page, '#/rooms?profile=alpha', 'rooms');
  const button = 'tbody tr button[aria-label="Block !lobby:alpha.hs"]';
  assert.equal(await page.$eval(button, (b) => b.disabled), false);
  assert.ok(await page.$('tbody tr button[aria-label="Unblock !lobby:alpha.hs"]'));
  // Cancelling the question does nothing; it opens on Cancel.
  await page.click(button);
  await page.waitForSelector('dialog.confirm[open]');
  assert.equal(await page.evaluate(() => document.activeElement?.value), 'cancel');
  assert.match(await text(page, 'dialog.confirm p'), /Block !lobby:alpha\.hs on profile 'alpha'\?/);
  await page.click('dialog.confirm button[value=cancel]');
  assert.equal(await page.$('dialog.confirm'), null);
  assert.equal(await text(page, 'tbody tr .status'), '');
  await page.click(button);
  await page.waitForSelector('dialog.confirm[open]');
  // The dry run's answer comes before the confirmation.
  await page.waitForSelector('dialog.confirm .dry-run-preview[data-ready="true"]');
  assert.equal(await text(page, 'dialog.confirm .dry-run-preview .would'),
               'Would block !lobby:alpha.hs (2 joined member(s)): nobody could join it any more');
  await page.click('dialog.confirm button[value=confirm]');
  await page.waitForFunction(() => document.querySelector('tbody tr .status')?.textContent === 'Blocked');
  await shot(page, 'rooms');
});

await step('users: the own account cannot be deactivated: the dry run says why, and there is no force', async () => {
  await open(page, '#/users?profile=alpha', 'users');
  await page.click('button[aria-label="Deactivate @admin:alpha.hs"]');
  await page.waitForSelector('dialog.confirm .dry-run-preview[data-ready="true"]');
  assert.match(await text(page, 'dialog.confirm .dry-run-preview .would'), /^Would refuse: Refusing to deactivate @admin:alpha\.hs/);
  assert.equal(await page.$eval('dialog.confirm button[value=confirm]', (b) => b.disabled), true);
  await page.click('dialog.confirm button[value=cancel]');
  await page.waitForFunction(() => !document.querySelector('dialog.confirm'));
});

await step('activity: the audit trail with the console named as the client, filtered and paged', async () => {
  await open(page, '#/activity?profile=alpha', 'activity');
  const cells = (key) => page.$$eval(`tbody td[data-key="${key}"]`, (tds) => tds.map((t) => t.textContent));
  const methods = await cells('method');
  assert.ok(methods.includes('disable_room'), methods.join());
  assert.ok(methods.includes('delete_user'), methods.join());
  const who = await cells('who');
  assert.ok(who.every((w) => /^tavro-roomwell-console\/0\.1\.0 session=[0-9a-f]{8} · pid \d+, uid \d+$/.test(w)), who.join('\n'));
  const phases = await cells('phase');
  assert.ok(phases.includes('dry_run') && phases.includes('intent') && phases.includes('outcome'), phases.join());
  await shot(page, 'activity');
  await page.type('form.filters input[name=method]', 'delete_user');
  await page.click('form.filters button[type=submit]');
  await page.waitForFunction(() => [...document.querySelectorAll('tbody td[data-key="method"]')]
    .every((t) => t.textContent === 'delete_user'));
  await page.$eval('form.filters input[name=method]', (el) => { el.value = ''; });
  await page.type('form.filters input[name=target]', '@nobody:alpha.hs');
  await page.click('form.filters button[type=submit]');
  await page.waitForFunction(() => document.querySelector('tbody td.muted')?.textContent === 'No records match.');
});

const userIds = (p) => p.$$eval('table.paged tbody td[data-key="user_id"]', (tds) => tds.map((t) => t.textContent));
const summaryIs = (p, wanted) => p.waitForFunction(
  (w) => document.querySelector('[data-role="summary"]')?.textContent === w, {}, wanted);

await step('users in admin mode: one page of 50 at a time, the view kept in the address', async () => {
  await open(page, '#/users?profile=alpha', 'users');
  // Admin, Carol and Dora (made above), then @user000 ... @user119, by id.
  await summaryIs(page, '1–50 of 123');
  const first = await userIds(page);
  assert.equal(first.length, 50);
  assert.deepEqual(first.slice(0, 4), ['@admin:alpha.hs', '@carol:alpha.hs', '@dora:alpha.hs', '@user000:alpha.hs']);
  assert.equal(await page.$eval('button[data-action="previous"]', (b) => b.disabled), true);
  await page.click('button[data-action="next"]');
  await summaryIs(page, '51–100 of 123');
  assert.equal((await userIds(page))[0], '@user047:alpha.hs');
  assert.match(new URL(page.url()).hash, /[?&]from=50(&|$)/);
  // A reload shows the same page, and Previous still leads back.
  await page.reload({waitUntil: 'domcontentloaded'});
  await page.waitForSelector('section.page[data-page="users"][data-ready="true"]');
  await summaryIs(page, '51–100 of 123');
  await page.click('button[data-action="previous"]');
  await summaryIs(page, '1–50 of 123');
  // The homeserver orders: a click on the header reverses the order.
  await page.click('th[data-key="user_id"] button');
  await page.waitForFunction(() =>
    document.querySelector('table.paged tbody td[data-key="user_id"]')?.textContent === '@user119:alpha.hs');
  assert.match(new URL(page.url()).hash, /[?&]dir=b(&|$)/);
  assert.equal(await page.$eval('th[data-key="user_id"]', (th) => th.getAttribute('aria-sort')), 'descending');
  await shot(page, 'users-paged');
});

await step('users in admin mode: searched by the homeserver after a pause; a newer search wins', async () => {
  await page.type('input[type=search]', 'slow');
  await new Promise((r) => setTimeout(r, 600));  // its answer takes 1.5 s
  await page.$eval('input[type=search]', (el) => { el.value = ''; });
  await page.type('input[type=search]', 'user01');
  await summaryIs(page, '1–10 of 10');
  await new Promise((r) => setTimeout(r, 1500));  // the slow answer would have come by now
  assert.equal(await text(page, '[data-role="summary"]'), '1–10 of 10');
  assert.deepEqual(await userIds(page), [9, 8, 7, 6, 5, 4, 3, 2, 1, 0].map((i) => `@user01${i}:alpha.hs`));
  assert.match(new URL(page.url()).hash, /[?&]search=user01(&|$)/);
  await open(page, `#/users?${new URL(page.url()).hash.split('?')[1]}`, 'users');
  await summaryIs(page, '1–10 of 10');
  assert.equal(await page.$eval('input[type=search]', (el) => el.value), 'user01');
});

await step('rooms: the block state in admin mode, with only the action that applies enabled', async () => {
  await open(page, '#/rooms?profile=alpha', 'rooms');
  assert.equal(await text(page, 'tbody tr td[data-key="blocked"]'), 'yes');
  assert.equal(await page.$eval('tbody tr button[data-action="block"]', (b) => b.disabled), true);
  assert.equal(await page.$eval('tbody tr button[data-action="unblock"]', (b) => b.disabled), false);
  // Without admin mode there is no such column.
  await open(page, '#/rooms?profile=beta', 'rooms');
  assert.equal(await page.$('td[data-key="blocked"]'), null);
});

await step('room: details, block state with the one action that applies, members', async () => {
  await open(page, '#/room?profile=alpha&id=%21lobby%3Aalpha.hs', 'room');
  assert.equal(await text(page, 'dd[data-key="members"]'), '2 (2 local)');
  assert.equal(await text(page, 'dd[data-key="alias"]'), '#lobby:alpha.hs');
  assert.equal(await text(page, '[data-key="blocked"]'), 'yes');
  const visible = (action) => page.$eval(`.room-admin button[data-action="${action}"]`, (b) => !b.hidden);
  assert.equal(await visible('block'), false);
  assert.equal(await visible('unblock'), true);
  assert.deepEqual(await page.$$eval('ul.members li', (lis) => lis.map((l) => l.textContent)),
                   ['@admin:alpha.hs', '@carol:alpha.hs']);
  await page.click('.room-admin button[data-action="unblock"]');
  await page.waitForSelector('dialog.confirm[open]');
  await page.click('dialog.confirm button[value=confirm]');
  await page.waitForFunction(() => document.querySelector('.room-admin .status')?.textContent === 'Unblocked');
  assert.equal(await text(page, '[data-key="blocked"]'), 'no');
  assert.equal(await visible('block'), true);
  assert.equal(await visible('unblock'), false);
  await shot(page, 'room-admin');
});

await step('room: delete asks with what the homeserver says, then shows the progress until it ends', async () => {
  await page.click('.room-admin button[data-action="delete-room"]');
  await page.waitForSelector('dialog.confirm[open]');
  const preview = await text(page, 'dialog.confirm .preview');
  assert.match(preview, /2 members \(2 local\)/);
  assert.match(preview, /Aliases: #lobby:alpha\.hs/);
  assert.equal(await page.$eval('dialog.confirm input[name=purge]', (i) => i.checked), true);
  await page.click('dialog.confirm input[name=block]');
  // A malformed user id for the new room is refused in the dialog.
  await page.type('dialog.confirm input[name=new_room_user_id]', 'moderator');
  await page.click('dialog.confirm button[value=confirm]');
  assert.match(await text(page, 'dialog.confirm p.error'), /user id such as/);
  await page.$eval('dialog.confirm input[name=new_room_user_id]', (i) => { i.value = ''; });
  await shot(page, 'room-delete-dialog');
  await page.click('dialog.confirm button[value=confirm]');
  await page.waitForFunction(() => /^Deleting: (shutting down|purging)/.test(
    document.querySelector('.room-admin .status')?.textContent ?? ''));
  await page.waitForFunction(() => document.querySelector('.room-admin .status')?.textContent ===
    'Deleted: 2 members removed', {timeout: 30000});
  assert.equal(await page.$eval('.room-admin button[data-action="delete-room"]', (b) => b.disabled), true);
});

await step('reports: newest first, a page at a time', async () => {
  await open(page, '#/reports?profile=alpha', 'reports');
  const ids = () => page.$$eval('table.reports tbody tr[data-report]', (trs) => trs.map((t) => Number(t.dataset.report)));
  const first = await ids();
  assert.equal(first.length, 20);
  assert.deepEqual(first.slice(0, 3), [23, 22, 21]);
  assert.equal(await text(page, '[data-key="shown"]'), '1–20 of 23');
  assert.equal(await page.$('a[data-action="newer"]'), null);
  await page.click('a[data-action="older"]');
  await page.waitForFunction(() => document.querySelector('[data-key="shown"]')?.textContent === '21–23 of 23');
  assert.deepEqual(await ids(), [3, 2, 1]);
  assert.equal(await page.$('a[data-action="older"]'), null);
  await page.click('a[data-action="newer"]');
  await page.waitForFunction(() => document.querySelector('[data-key="shown"]')?.textContent === '1–20 of 23');
});

await step('reports: a report opens its event and room, with the actions that follow', async () => {
  await page.click('tr[data-report="23"] button[data-action="open-report"]');
  await page.waitForSelector('.report-detail dd[data-key="body"]');
  assert.equal(await text(page, '.report-detail dd[data-key="body"]'), 'Buy cheap watches');
  assert.equal(await text(page, '.report-detail dd[data-key="type"]'), 'm.room.message');
  assert.equal(await text(page, '.report-detail dd[data-key="sender"]'), '@spammer:alpha.hs');
  assert.ok((await page.$eval('.report-detail a', (a) => a.getAttribute('href'))).includes('id=%21spam%3Aalpha.hs'));
  for (const [action, done] of [['block-room', 'Room blocked'], ['deactivate-sender', 'Sender deactivated']]) {
    await page.click(`.report-detail button[data-action="${action}"]`);
    await page.waitForSelector('dialog.confirm[open]');
    await page.click('dialog.confirm button[value=confirm]');
    await page.waitForFunction((t) => document.querySelector('.report-detail .status')?.textContent === t, {}, done);
  }
  await shot(page, 'reports');
});

await step('reports: without admin mode the page says why', async () => {
  await open(page, '#/reports?profile=beta', 'reports');
  assert.match(await text(page, 'section.page p.muted'), /not in admin mode/);
});

await step('users: a server notice from a user row', async () => {
  await open(page, '#/users?profile=alpha', 'users');
  await page.click('button[aria-label="Send a server notice to @carol:alpha.hs"]');
  await page.waitForSelector('dialog.confirm[open]');
  await page.type('dialog.confirm input[name=body]', 'Maintenance tonight');
  await page.click('dialog.confirm button[value=confirm]');
  await page.waitForFunction(() => document.querySelector('button[aria-label="Send a server notice to @carol:alpha.hs"]')
    ?.closest('tr')?.querySelector('.status')?.textContent === 'Notice sent');
  await open(page, '#/users?profile=beta', 'users');
  const notices = await page.$$eval('button[data-action="notice"]', (bs) => bs.map((b) => [b.disabled, b.title]));
  assert.ok(notices.length > 0);
  for (const [disabled, title] of notices) {
    assert.equal(disabled, true);
    assert.match(title, /not in admin mode/);
  }
});

await step('room: the latest messages and sending one', async () => {
  await open(page, '#/room?profile=beta&id=%21lobby%3Abeta.hs', 'room');
  await page.waitForSelector('ol.messages li[data-event]');
  const bodies = () => page.$$eval('ol.messages li .body', (els) => els.map((e) => e.textContent));
  assert.deepEqual(await bodies(), ['Welcome to the lobby', 'Hello everyone']);
  await page.type('form.send textarea', 'Hello from the console');
  await page.click('form.send button[type=submit]');
  await page.waitForFunction(() => document.querySelector('form.send .status')?.textContent === 'Sent');
  await page.waitForFunction(() => document.querySelectorAll('ol.messages li[data-event]').length === 3);
  assert.deepEqual(await bodies(), ['Welcome to the lobby', 'Hello everyone', 'Hello from the console']);
  assert.equal(await page.$eval('form.send textarea', (t) => t.value), '');
  await shot(page, 'room');
});

await step('user page: reached from the users list, with details, devices, sessions, rooms and media', async () => {
  await open(page, '#/users?profile=alpha', 'users');
  await Promise.all([page.waitForNavigation({waitUntil: 'domcontentloaded'}).catch(() => {}),
                     page.click('tbody td[data-key="user_id"] a[href*="carol"]')]);
  await page.waitForSelector('section.page[data-page="user"][data-ready="true"]');
  assert.match(await text(page, 'h1'), /@carol:alpha\.hs/);
  const field = (name) => page.$eval(`table.details tr[data-field="${name}"] td`, (td) => td.textContent);
  assert.equal(await field('Display name'), 'Carol');
  assert.equal(await field('Admin'), 'no');
  assert.equal(await field('Devices'), '2');
  const devices = await page.$$eval('.devices tbody tr', (trs) => trs.map((tr) =>
    tr.querySelector('td[data-key="device_id"]').textContent));
  assert.deepEqual(devices.sort(), ['LAPTOP', 'PHONE']);
  const sessions = await page.$$eval('table:not(.details) tbody td[data-key="ip"]', (tds) => tds.map((t) => t.textContent));
  assert.ok(sessions.includes('10.0.0.7'), sessions.join());
  assert.equal(await page.$eval('ul.rooms a', (a) => a.getAttribute('href')), '#/room?profile=alpha&id=%21lobby%3Aalpha.hs');
  assert.equal(await page.$eval('td[data-key="media_length"]', (td) => td.textContent), '3.0 MiB');
  await shot(page, 'user');
});

await step('user page: a logout and a change of rights show the dry run before they ask', async () => {
  await page.click('.devices tbody tr button[data-action="logout"]');
  await page.waitForSelector('dialog.confirm[open]');
  assert.match(await text(page, 'dialog.confirm p'), /The homeserver says it would log out 1 of the 1 named devices/);
  await page.click('dialog.confirm button[value=cancel]');
  assert.equal(await page.$('dialog.confirm'), null);
  await page.click('button[data-action="admin"]');
  await page.waitForSelector('dialog.confirm[open]');
  assert.match(await text(page, 'dialog.confirm p'), /would grant server administrator rights to @carol:alpha\.hs/);
  await page.click('dialog.confirm button[value=confirm]');
  await page.waitForSelector('div[data-loads="2"]');
  assert.equal(await text(page, 'span[data-role=outcome]'), 'Make admin @carol:alpha.hs: done');
  await page.click('button[data-action="logout-all"]');
  await page.waitForSelector('dialog.confirm[open]');
  assert.match(await text(page, 'dialog.confirm p'), /Log out all 2 devices of @carol:alpha\.hs/);
  await page.click('dialog.confirm button[value=confirm]');
  await page.waitForSelector('div[data-loads="3"]');
  assert.equal(await text(page, 'span[data-role=outcome]'), 'Log out all @carol:alpha.hs: done');
});

await step('tokens: the list, a new token with a copy button, and deleting it', async () => {
  await open(page, '#/tokens?profile=alpha', 'tokens');
  const tokens = () => page.$$eval('tbody td[data-key="token"]', (tds) => tds.map((t) => t.textContent));
  assert.deepEqual(await tokens(), ['abcd']);
  assert.equal(await page.$eval('tbody td[data-key="completed"]', (td) => td.textContent), '1 of 3');
  await page.click('button[data-action="create-token"]');
  await page.waitForSelector('dialog.confirm[open]');
  await page.type('dialog.confirm input[name=token]', 'welcome');
  await page.type('dialog.confirm input[name=uses]', '5');
  await page.click('dialog.confirm button[value=confirm]');
  await page.waitForSelector('.created code.token');
  assert.equal(await text(page, '.created code.token'), 'welcome');
  assert.ok(await page.$('.created button[data-action="copy-token"]'));
  await page.waitForFunction(() => document.querySelectorAll('tbody td[data-key="token"]').length === 2);
  await shot(page, 'tokens');
  await page.click('button[aria-label="Delete welcome"]');
  await page.waitForSelector('dialog.confirm[open]');
  assert.match(await text(page, 'dialog.confirm p'), /would delete the registration token welcome/);
  await page.click('dialog.confirm button[value=confirm]');
  await page.waitForFunction(() => document.querySelectorAll('tbody td[data-key="token"]').length === 1);
});

await step('media: usage per user and the old-media clean-up naming its cut-off and size limit', async () => {
  await open(page, '#/media?profile=alpha', 'media');
  const row = await page.$$eval('tbody tr td', (tds) => tds.map((t) => t.textContent));
  assert.deepEqual(row, ['@carol:alpha.hs', 'Carol', '1', '3.0 MiB']);
  await page.$eval('form.cleanup input[name=before]', (i) => { i.value = '2021-01-01'; });
  await page.type('form.cleanup input[name=larger]', '1M');
  await page.click('form.cleanup button[type=submit]');
  await page.waitForSelector('dialog.confirm[open]');
  const question = await text(page, 'dialog.confirm p');
  assert.match(question, /last used before .*2021/);
  assert.match(question, /larger than 1\.0 MiB/);
  assert.match(question, /up to 1 files \(3\.0 MiB\)/);
  await shot(page, 'media-cleanup');
  await page.click('dialog.confirm button[value=confirm]');
  await page.waitForFunction(() => document.querySelector('form.cleanup .status')?.textContent === 'Deleted 1 files');
});

await step('settings: the configuration, read and saved', async () => {
  await open(page, '#/settings', 'settings');
  assert.equal(await page.$eval('input[name=ui_port]', (i) => i.value), '0');
  assert.match(await page.$eval('input[name=server_socket_path]', (i) => i.value), /rpc\.sock$/);
  await page.$eval('input[name=ui_port]', (i) => { i.value = ''; });
  await page.type('input[name=ui_port]', '3999');
  await page.click('form.settings button[type=submit]');
  await page.waitForFunction(() => document.querySelector('form.settings .status')?.textContent === 'Saved');
  await open(page, '#/overview', 'overview');
  await open(page, '#/settings', 'settings');
  assert.equal(await page.$eval('input[name=ui_port]', (i) => i.value), '3999');
  await shot(page, 'settings');
});

await step('settings: "Saved" goes once a value changes; an invalid port is never shown beside it', async () => {
  await page.click('form.settings button[type=submit]');
  await page.waitForFunction(() => document.querySelector('form.settings .status')?.textContent === 'Saved');
  await page.$eval('input[name=ui_port]', (i) => { i.value = ''; });
  await page.type('input[name=ui_port]', '70000');
  assert.equal(await text(page, 'form.settings .status'), '');
  await page.click('form.settings button[type=submit]');  // refused by the browser's own check
  assert.equal(await text(page, 'form.settings .status'), '');
  assert.equal(await page.$eval('input[name=ui_port]', (i) => i.validity.valid), false);
});

// Before the steps that sign in to other consoles: cookies do not tell ports apart.
await step('settings: the profiles with their login state, a reload and a test of each', async () => {
  await open(page, '#/settings', 'settings');
  const names = () => page.$$eval('table.profiles tbody tr', (trs) => trs.map((tr) => tr.dataset.profile));
  assert.deepEqual(await names(), ['alpha', 'beta']);
  const login = await page.$eval('table.profiles tr[data-profile="alpha"] td[data-key="session"]', (td) => td.textContent);
  assert.ok(login.length > 0);
  await page.click('table.profiles tr[data-profile="alpha"] button[data-action="test"]');
  await page.waitForFunction(() => document.querySelector('table.profiles tr[data-profile="alpha"] .status')
    ?.textContent.startsWith('Reachable'));
  assert.equal(await text(page, 'table.profiles tr[data-profile="alpha"] .status'), 'Reachable: Synapse 1.99.0');
  await page.click('button[data-action="reload"]');
  await page.waitForFunction(() => document.querySelector('section.profiles .tools .status')?.textContent
    .startsWith('Reloaded'));
  assert.equal(await text(page, 'section.profiles .tools .status'), 'Reloaded: nothing changed');

  // A profile file written meanwhile appears after a reload, in the table and the picker.
  const file = path.join(PROFILE_DIR, 'gamma.toml');
  fs.writeFileSync(file, `server_url = "${process.env.ALPHA_URL}"\nusername = ""\npassword = ""\n`, {mode: 0o600});
  try {
    await page.click('button[data-action="reload"]');
    await page.waitForFunction(() => document.querySelector('section.profiles .tools .status')?.textContent
      .includes('gamma'));
    assert.equal(await text(page, 'section.profiles .tools .status'), 'Reloaded: added gamma');
    assert.deepEqual(await names(), ['alpha', 'beta', 'gamma']);
    assert.deepEqual(await page.$$eval('#profile option', (os) => os.map((o) => o.value)), ['alpha', 'beta', 'gamma']);
  } finally {
    fs.rmSync(file, {force: true});
  }
  await page.click('button[data-action="reload"]');
  await page.waitForFunction(() => document.querySelector('section.profiles .tools .status')?.textContent
    .includes('removed gamma'));
  assert.deepEqual(await names(), ['alpha', 'beta']);
});

await step('room: titled with the room name; times in local ISO 8601 with their offset', async () => {
  await page.emulateTimezone('Europe/Berlin');
  await open(page, '#/rooms?profile=beta', 'rooms');
  await page.click('tbody td[data-key="name"] a');
  await page.waitForSelector('section.page[data-page="room"][data-ready="true"]');
  assert.equal(await page.title(), 'Back room · Room · Tavro Roomwell console');
  assert.match(await text(page, 'h1'), /^Back room/);
  await open(page, '#/room?profile=beta&id=%21lobby%3Abeta.hs', 'room');
  await page.waitForSelector('ol.messages li[data-event]');
  assert.equal(await page.title(), 'Beta lobby · Room · Tavro Roomwell console');
  const times = await page.$$eval('ol.messages time', (ts) => ts.map((t) => t.textContent));
  assert.ok(times.length > 0);
  for (const t of times) assert.match(t, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0[12]:00$/, t);
  await page.emulateTimezone('UTC');
});

await step('a skip link first, and one live status line instead of a live page', async () => {
  await open(page, '#/users?profile=beta', 'users');
  assert.equal(await page.$eval('main', (m) => m.getAttribute('aria-live')), null);
  assert.equal(await page.$$eval('[aria-live]', (els) => els.map((e) => e.id).join(',')), 'live');
  assert.match(await text(page, '#live'), /^Users loaded$/);
  // A fresh load: the keyboard starts at the top of the page.
  await page.reload({waitUntil: 'domcontentloaded'});
  await page.waitForSelector('section.page[data-page="users"][data-ready="true"]');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'skip');
  const before = new URL(page.url()).hash;
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
  assert.equal(new URL(page.url()).hash, before, 'the address did not change');
});

// Every page, light and dark, wide and narrow: no sideways scrolling at 420 px, the system's
// scheme followed, and a screenshot of each in the build tree.
const screens = [
  ['overview', '#/overview'], ['users', '#/users?profile=alpha'], ['rooms', '#/rooms?profile=beta'],
  ['room', '#/room?profile=beta&id=%21lobby%3Abeta.hs'], ['settings', '#/settings'],
];
for (const scheme of ['light', 'dark']) {
  for (const width of [1280, 420]) {
    await step(`every page in the ${scheme} scheme at ${width} px`, async () => {
      const p = await newPage();
      await p.emulateMediaFeatures([{name: 'prefers-color-scheme', value: scheme}]);
      await p.setViewport({width, height: 900});
      const pages = [...screens.map(([name, hash]) => [name, `${base}/${hash}`, name]), ['signed-out', null, null]];
      for (const [name, url, ready] of pages) {
        if (url) {
          await p.goto(url, {waitUntil: 'domcontentloaded'});
          await p.waitForSelector(`section.page[data-page="${ready}"][data-ready="true"]`);
        } else {
          const context = await browser.createBrowserContext();
          const fresh = await context.newPage();
          await fresh.emulateMediaFeatures([{name: 'prefers-color-scheme', value: scheme}]);
          await fresh.setViewport({width, height: 900});
          await fresh.goto(`${base}/`, {waitUntil: 'domcontentloaded'});
          await check(fresh, name);
          await context.close();
          continue;
        }
        await check(p, name);
      }
      await p.close();

      async function check(target, name) {
        const {scroll, client, ground} = await target.evaluate(() => ({
          scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth,
          ground: getComputedStyle(document.documentElement).backgroundColor}));
        assert.ok(scroll <= client, `${name}: ${scroll} px wide in a ${client} px window`);
        const [r, g, b] = ground.match(/\d+/g).map(Number);
        const light = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
        assert.ok(scheme === 'dark' ? light < 0.25 : light > 0.75, `${name}: background ${ground} in the ${scheme} scheme`);
        await target.screenshot({path: path.join(SCREENSHOT_DIR, `${name}-${scheme}-${width}.png`), fullPage: true});
      }
    });
  }
}

await step('a homeserver down at login: the pages say why there is no token, and counts are unknown', async () => {
  const dead = await newPage();
  await dead.goto(CONSOLE_DEAD_HS_LINK, {waitUntil: 'domcontentloaded'});
  await dead.waitForSelector('section.page[data-page="overview"][data-ready="true"]');
  const row = (name) => dead.$$eval(`table.overview tbody tr[data-profile="${name}"] td`, (tds) =>
    tds.map((td) => td.textContent.trim()));
  const cells = await row('gamma');
  assert.equal(cells[3], 'unreachable');
  assert.deepEqual(cells.slice(5), ['—', '—'], cells.join('|'));
  // Reachable, but its login was refused: the rooms of the public directory count, the users do not.
  const refused = await row('delta');
  assert.equal(refused[3], 'healthy');
  assert.deepEqual(refused.slice(5), ['—', '1'], refused.join('|'));
  assert.match(await dead.$eval('tr[data-profile="delta"] td[data-key="users"] span', (s) => s.title),
               /^No access token: the last login to .+ failed [0-9]+ s ago: Matrix API error: Invalid password\.$/);
  const cause = new RegExp('^No access token set: the last login to ' + DEAD_HS_URL.replace(/[.]/g, '\\.') +
                           ' failed [0-9]+ s ago: Connection failed: .+');
  const origin = new URL(CONSOLE_DEAD_HS_LINK).origin;
  const openDead = async (hash, name) => {
    await dead.goto(`${origin}/${hash}`, {waitUntil: 'domcontentloaded'});
    await dead.waitForSelector(`section.page[data-page="${name}"][data-ready="true"]`);
  };
  await shot(dead, 'overview-unknown-counts');
  await openDead('#/users?profile=gamma', 'users');
  assert.match(await text(dead, 'section.page p.error'), cause);
  await shot(dead, 'users-no-token');
  await openDead('#/rooms?profile=gamma', 'rooms');
  const said = await dead.$$eval('section.page p.note', (ps) => ps.map((p) => p.textContent));
  assert.equal(said.length, 2, said.join('|'));
  assert.match(said[0], new RegExp('^No rooms listed: the last login to .+ failed [0-9]+ s ago: Connection failed: '));
  assert.match(said[1], /^Outside admin mode only the public room directory/);
  await dead.close();
});

await step('a service that is down is shown as such, with its socket path', async () => {
  const down = await newPage();
  await down.goto(CONSOLE_DOWN_LINK, {waitUntil: 'domcontentloaded'});
  await down.waitForSelector('section.page[data-ready="true"]');
  await down.waitForSelector('#banner:not([hidden])');
  const banner = await text(down, '#banner');
  assert.match(banner, /The service is down/);
  assert.ok(banner.includes(DOWN_SOCKET), banner);
  assert.match(await text(down, 'section.page .error'), /not reachable/);
  await shot(down, 'service-down');
  await down.close();
});

await step('without a session: the short page that says where the link is', async () => {
  const context = await browser.createBrowserContext();
  const fresh = await context.newPage();
  const res = await fresh.goto(`${base}/#/users`, {waitUntil: 'domcontentloaded'});
  assert.equal(res.status(), 401);
  assert.match(await text(fresh, 'h1'), /No console session/);
  assert.match(await text(fresh, 'main'), /~\/tavro\/var\/console\/token/);
  // The command to build the link names this console's address.
  assert.ok((await text(fresh, 'pre')).includes(`xdg-open "${base}/#token=$(cat ~/tavro/var/console/token)"`));
  // A wrong token is refused and says so (a fresh load: a fragment change alone runs nothing).
  await fresh.goto('about:blank');
  await fresh.goto(`${base}/#token=${'0'.repeat(64)}`, {waitUntil: 'domcontentloaded'});
  await fresh.waitForSelector('#login-status.error');
  assert.match(await text(fresh, '#login-status'), /does not accept/);
  assert.equal((await fresh.cookies()).length, 0);
  await shot(fresh, 'signed-out');
  await context.close();
});

await step('without a session: the token pasted into the form signs in', async () => {
  const context = await browser.createBrowserContext();
  const fresh = await context.newPage();
  fresh.setDefaultTimeout(20000);
  await fresh.goto(`${base}/`, {waitUntil: 'domcontentloaded'});
  // Not a token, then a token the console does not accept: each refused on the page, no cookie.
  for (const [typed, said] of [['not a token', /64 hexadecimal digits/], ['f'.repeat(64), /does not accept/]]) {
    await fresh.$eval('#token-input', (input) => { input.value = ''; });
    await fresh.type('#token-input', typed);
    await fresh.click('#token-form button');
    await fresh.waitForFunction((re) => new RegExp(re).test(document.getElementById('login-status').textContent) &&
                                document.getElementById('login-status').className === 'error', {}, said.source);
    assert.equal((await fresh.cookies()).length, 0);
  }
  const token = new URL(CONSOLE_LINK).hash.replace('#token=', '');
  await fresh.$eval('#token-input', (input) => { input.value = ''; });
  await fresh.type('#token-input', token);
  await Promise.all([fresh.waitForNavigation({waitUntil: 'domcontentloaded'}), fresh.click('#token-form button')]);
  await fresh.waitForSelector('section.page[data-page="overview"][data-ready="true"]');
  assert.equal((await fresh.cookies()).length, 1);
  assert.ok(!fresh.url().includes(token));
  await context.close();
});

await step('no script errors and nothing loaded from elsewhere', async () => {
  assert.deepEqual(pageErrors.filter((e) => !/401|502|Failed to load resource/.test(e)), []);
});

await browser.close();
console.log(failed ? `${failed} step(s) failed` : 'all steps passed');
process.exit(failed ? 1 : 0);
