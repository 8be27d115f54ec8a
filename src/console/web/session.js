// Why a profile has no access token, from the session describe_profiles reports. The service's
// error texts stay as they are; the pages add the cause.
import {call} from './rpc.js';

function ago(since) {
  const secs = Math.max(0, Math.round((Date.now() - Date.parse(since)) / 1000));
  if (!Number.isFinite(secs)) return `at ${since}`;
  if (secs < 120) return `${secs} s ago`;
  if (secs < 7200) return `${Math.floor(secs / 60)} min ago`;
  if (secs < 172800) return `${Math.floor(secs / 3600)} h ago`;
  return `${Math.floor(secs / 86400)} days ago`;
}

// The cause as words, or null when the profile has a token or the service does not say.
export function sessionCause(profile) {
  const s = profile?.session;
  if (!s || typeof s.state !== 'string') return null;
  if (s.state === 'failed') {
    return `the last login to ${profile.server_url} failed ${ago(s.since)}` + (s.error ? `: ${s.error}` : '');
  }
  if (s.state === 'none') return `profile '${profile.name}' has no username and password, so it never logs in`;
  if (s.state === 'pending') return `profile '${profile.name}' has not logged in yet`;
  return null;
}

// The profile as the service describes it now (its session changes after the page loaded).
export async function freshProfile(name) {
  try {
    const all = await call('describe_profiles');
    return all.find((p) => p.name === name) ?? null;
  } catch {
    return null;
  }
}

export const kNoToken = 'No access token set';

// An error's message, with the cause added when it is the service's "No access token set".
export async function explained(error, profileName) {
  const message = error?.message ?? String(error);
  if (message !== kNoToken) return message;
  const cause = sessionCause(await freshProfile(profileName));
  return cause ? `${message}: ${cause}` : message;
}

// Notes for a list that came back empty: the missing token and its cause, and what a profile
// outside admin mode cannot see (`outside`).
export async function emptyListNotes(profileName, what, outside) {
  const profile = await freshProfile(profileName);
  const notes = [];
  const cause = sessionCause(profile);
  if (cause) notes.push(`No ${what} listed: ${cause}.`);
  if (profile && !profile.admin_api) notes.push(outside);
  return notes;
}
