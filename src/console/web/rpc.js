// JSON-RPC calls through the console's /rpc, and the service's state as the pages show it.

// The pages learn whether the service is down or the session gone through onServiceState.
export class RpcError extends Error {
  constructor(message, code = null) {
    super(message);
    this.code = code;
  }
}

const listeners = new Set();
// Called with {state: 'up'} or {state: 'down', message, socketPath} or {state: 'signed-out'}.
export function onServiceState(listener) { listeners.add(listener); }
function tell(state) { for (const l of listeners) l(state); }

let nextId = 1;

// A call given up through its `signal` (a newer search replaced it): not a fault of anybody's.
export class CallAborted extends Error {}

export async function call(method, params, {signal} = {}) {
  const request = {jsonrpc: '2.0', id: nextId++, method};
  if (params !== undefined) request.params = params;
  let res;
  let text;
  try {
    res = await fetch('/rpc', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Tavro-Console': '1'},
      body: JSON.stringify(request),
      credentials: 'same-origin',
      cache: 'no-store',
      signal,
    });
    text = await res.text();
  } catch (e) {
    if (signal?.aborted) throw new CallAborted('replaced by a newer call');
    const message = 'The console itself is not reachable (' + e.message + ')';
    tell({state: 'down', message, socketPath: null});
    throw new RpcError(message);
  }
  let data = null;
  try { data = JSON.parse(text); } catch { /* not JSON: reported below */ }
  if (res.status === 401) {
    tell({state: 'signed-out'});
    throw new RpcError(data?.error?.message ?? 'No console session');
  }
  if (data && data.service_down) {
    tell({state: 'down', message: data.error.message, socketPath: data.socket_path});
    throw new RpcError(data.error.message);
  }
  tell({state: 'up'});
  if (data && data.error && typeof data.error.message === 'string') {
    throw new RpcError(data.error.message, data.error.code ?? null);
  }
  if (!data || !('result' in data)) {
    throw new RpcError(`Unexpected answer from the service (HTTP ${res.status}): ${text.slice(0, 200)}`);
  }
  return data.result;
}

// The profiles with what they can do. Without describe_profiles (an older service) the names
// alone, none of them in admin mode.
export async function loadProfiles() {
  try {
    return await call('describe_profiles');
  } catch (e) {
    if (e.code !== -32601) throw e;
    const names = await call('list_profiles');
    return names.map((name) => ({name, admin_api: null, server_url: null, username: null,
                                 has_registration_token: null}));
  }
}
