// The console's frame: profile choice, navigation between pages, the service-down banner.
import {call, loadProfiles, onServiceState} from './rpc.js';
import {h} from './dom.js';
import * as overview from './overview.js';
import * as users from './users.js';
import * as rooms from './rooms.js';
import * as room from './room.js';
import * as reports from './reports.js';
import * as settings from './settings.js';
import * as user from './user.js';
import * as tokens from './tokens.js';
import * as media from './media.js';
import * as activity from './activity.js';

const pages = {overview, users, rooms, room, reports, settings, user, tokens, media, activity};
// A page reached from another's list is shown under that one in the navigation.
const parents = {room: 'rooms', user: 'users'};
const main = document.getElementById('main');
const banner = document.getElementById('banner');
const picker = document.getElementById('profile');
// The one live region: a short line when a page has loaded, not the whole page read out again.
const live = document.getElementById('live');

// The skip link moves the focus to the page without touching the address (which routes).
document.getElementById('skip').addEventListener('click', (e) => {
  e.preventDefault();
  main.focus();
});
let profiles = [];

onServiceState((s) => {
  if (s.state === 'up') {
    banner.hidden = true;
    banner.replaceChildren();
  } else if (s.state === 'down') {
    banner.hidden = false;
    banner.className = 'banner down';
    banner.replaceChildren(h('strong', {}, 'The service is down. '), s.message,
      s.socketPath ? h('span', {}, ' Start it (systemctl --user start tavro-roomwell) or check the socket path ',
                       h('code', {}, s.socketPath), '.') : '');
  } else if (s.state === 'signed-out') {
    banner.hidden = false;
    banner.className = 'banner down';
    banner.replaceChildren('The console session has ended (the console restarted?). Open the link it printed at its ' +
                           'latest start.');
  }
});

function route() {
  const [path, query] = location.hash.replace(/^#\/?/, '').split('?');
  const params = new URLSearchParams(query ?? '');
  const name = pages[path] ? path : 'overview';
  return {name, params};
}

export function link(page, params = {}) {
  const q = new URLSearchParams(params).toString();
  return `#/${page}${q ? '?' + q : ''}`;
}

// The profile the address names; else the one chosen before in this tab, else the first. A name
// in the address that is not loaded is not replaced by another profile: `missing` says which.
function currentProfile(params) {
  const named = params.get('profile');
  if (named !== null) {
    const found = profiles.find((p) => p.name === named);
    return found ? {profile: found} : {profile: null, missing: named};
  }
  const kept = sessionStorage.getItem('profile');
  return {profile: profiles.find((p) => p.name === kept) ?? profiles[0] ?? null};
}

let generation = 0;
async function show() {
  const {name, params} = route();
  const {profile, missing} = currentProfile(params);
  if (profile) {
    picker.value = profile.name;
    sessionStorage.setItem('profile', profile.name);
  } else if (missing !== undefined) {
    picker.value = '';
  }
  for (const a of document.querySelectorAll('nav a')) {
    a.setAttribute('aria-current', a.dataset.page === name || parents[name] === a.dataset.page ? 'page' : 'false');
    a.href = link(a.dataset.page, profile && a.dataset.page !== 'overview' ? {profile: profile.name} : {});
  }
  const mine = ++generation;
  const section = h('section', {className: 'page', 'data-page': name});
  main.replaceChildren(section);
  const pageName = `${name[0].toUpperCase()}${name.slice(1)}`;
  const title = (text) => { document.title = `${text} · Tavro Roomwell console`; };
  title(pageName);
  live.textContent = `Loading ${pageName}…`;
  if (missing !== undefined && name !== 'overview' && name !== 'settings') {
    // As the service says it: acting on another profile than the one asked for is never safe.
    section.append(h('h1', {}, pageName), h('p', {className: 'error', role: 'alert'}, `Profile not found: ${missing}`));
    section.dataset.ready = 'true';
    live.textContent = `Profile not found: ${missing}`;
    return;
  }
  try {
    await pages[name].render(section, {profile, profiles, params, link, call, title, refreshProfiles,
                                       stale: () => mine !== generation});
  } catch (e) {
    if (mine !== generation) return;
    section.append(h('p', {className: 'error', role: 'alert'}, e.message));
  }
  if (mine === generation) {
    section.dataset.ready = 'true';
    live.textContent = `${document.title.replace(/ · Tavro Roomwell console$/, '')} loaded`;
  }
}

picker.addEventListener('change', () => {
  const {name, params} = route();
  params.set('profile', picker.value);
  sessionStorage.setItem('profile', picker.value);
  location.hash = link(parents[name] ?? name, Object.fromEntries(params));
});

function fillPicker() {
  picker.replaceChildren(...profiles.map((p) =>
    h('option', {value: p.name}, p.admin_api ? `${p.name} (admin mode)` : p.name)));
  const chosen = profiles.find((p) => p.name === sessionStorage.getItem('profile')) ?? profiles[0];
  if (chosen) picker.value = chosen.name;
}

// After the service reloaded its profiles: the picker and every page see the new list.
async function refreshProfiles() {
  profiles = await loadProfiles();
  fillPicker();
  return profiles;
}

async function start() {
  try {
    profiles = await loadProfiles();
  } catch (e) {
    main.replaceChildren(h('section', {className: 'page', 'data-ready': 'true'},
      h('h1', {}, 'Overview'), h('p', {className: 'error', role: 'alert'}, 'The profiles could not be read: ' + e.message),
      h('button', {type: 'button', onclick: () => start()}, 'Try again')));
    return;
  }
  fillPicker();
  window.addEventListener('hashchange', show);
  show();
}

start();
