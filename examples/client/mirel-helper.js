// Mirel Helper client: what a page of the Vantoria site needs to talk to the helper on the
// player's PC. One ES module without dependencies; its types are in mirel-helper.d.ts beside it
// and the HTTP contract it relies on is docs/openapi.yaml.
//
// Every request is one that a browser sends without a CORS preflight: GET, or POST with no body
// and no request headers of our own. The helper allows no request headers, so a request that set
// one (say "Content-Type: application/json") would fail its preflight.

export const DEFAULT_HELPER = 'http://127.0.0.1:47313';

export const SNAPSHOT_FILES = Object.freeze(['PlayerHeroesModel.dat', 'PlayerAnimasModel.dat',
  'PlayerModel.dat', 'PlayerRelicsModel.dat']);

// How long one request may stay unanswered. Firefox holds a request of a public page to the
// loopback address while it asks the user for permission; past this time the request is given up
// and diagnosed, so the page can tell the user what the browser is waiting for.
const DEFAULT_TIMEOUT_MS = 10000;

// A request that did not give the expected reply. `reason` says why:
//   "not-running"  nothing answered on the helper's address
//   "blocked"      this browser did not let the page reach the helper (or is asking the user)
//   "refused"      the helper answered, but does not serve this site
//   "error"        the helper answered with an error: `status` and the helper's text in `message`
export class MirelHelperError extends Error {
  constructor(reason, message, status = null) {
    super(message);
    this.name = 'MirelHelperError';
    this.reason = reason;
    this.status = status;
  }
}

const REASON_TEXT = {
  'not-running': 'Mirel Helper is not running on this PC',
  blocked: 'this browser did not let the page reach Mirel Helper',
  refused: 'Mirel Helper does not serve this site',
};

function helperBase(options) {
  return (options?.helper ?? DEFAULT_HELPER).replace(/\/+$/, '');
}

// fetch() that gives up after the timeout. Resolves with the response, or with
// {failed: 'network' | 'timeout'} when no reply could be read.
async function send(url, init, options) {
  const timeout = options?.timeout ?? DEFAULT_TIMEOUT_MS;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  const outer = options?.signal;
  const onOuterAbort = () => controller.abort(outer.reason);
  outer?.addEventListener('abort', onOuterAbort, { once: true });
  try {
    if (outer?.aborted) throw outer.reason;
    return await fetch(url, { ...init, signal: controller.signal });
  } catch (e) {
    if (outer?.aborted) throw e;
    if (controller.signal.aborted) return { failed: 'timeout' };
    if (e instanceof TypeError) return { failed: 'network' };
    throw e;
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener('abort', onOuterAbort);
  }
}

// A request to the helper whose reply must be a success: gives the response, or throws a
// MirelHelperError that says why there is none.
async function request(path, init, options) {
  const reply = await send(helperBase(options) + path, init, options);
  if (reply.failed) {
    const reason = await diagnose({ ...options, timedOut: reply.failed === 'timeout' });
    throw new MirelHelperError(reason, REASON_TEXT[reason]);
  }
  if (!reply.ok) throw new MirelHelperError('error', await errorText(reply), reply.status);
  return reply;
}

// The "error" text of one of the helper's JSON error replies.
async function errorText(response) {
  try {
    const body = await response.json();
    if (typeof body?.error === 'string') return body.error;
  } catch { /* not JSON */ }
  return `HTTP ${response.status}`;
}

// ---- Why the helper cannot be reached ---------------------------------------------------------
//
// fetch() rejects with the same TypeError whether nothing listens on the helper's port, the helper
// refused this site (its 403 reply carries no CORS headers, so the browser hides it), or the
// browser itself stopped the request (local network access: a public site needs the user's
// permission to reach this PC's loopback address). Neither the message nor the timing tells them
// apart reliably. What a page can observe is used instead:
//
//  1. A no-cors probe of /v1/status. In that mode the browser asks for no CORS headers and hands
//     back an opaque reply, so the probe succeeds whenever the helper answered at all. The helper
//     gives CORS headers to every origin that it serves, so a helper that answers while this page
//     may not read its replies has refused this site: "refused".
//  2. The probe failed too: nothing answered, or the browser did not let the probe out. The local
//     network permission, read through the Permissions API, tells which: "denied" means that the
//     browser stops this page's requests before they leave it: "blocked". It is asked only after
//     the probe because it alone can mislead: Chromium reads "denied" also for a page that needs
//     no permission, such as a plain-http page served from this PC itself.
//  3. A request that got no answer at all in time, while the permission is still to be asked
//     ("prompt"), is one that the browser holds until the user answers its question: Firefox
//     does that for a public page. That is "blocked" too; the user has to allow the site.
//  4. Otherwise nothing answered: "not-running".
export async function diagnose(options) {
  let timedOut = options?.timedOut ?? false;
  if (!timedOut) {
    const probe = await send(`${helperBase(options)}/v1/status`, { mode: 'no-cors' }, options);
    if (!probe.failed) return 'refused';
    timedOut = probe.failed === 'timeout';
  }
  const permission = await localNetworkPermission();
  if (permission === 'denied' || (timedOut && permission === 'prompt')) return 'blocked';
  return 'not-running';
}

// The state of this page's permission to reach the loopback address: "granted", "denied",
// "prompt", or null where the browser has no such permission. Chromium and Firefox name it
// "loopback-network" for 127.0.0.1; older Chromium only knew "local-network-access". A browser
// throws on a name that it does not know.
export async function localNetworkPermission() {
  if (!globalThis.navigator?.permissions) return null;
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch { /* this browser does not know the name */ }
  }
  return null;
}

// ---- The three endpoints ----------------------------------------------------------------------

// The helper's status record.
export async function readStatus(options) {
  const response = await request('/v1/status', undefined, options);
  return response.json();
}

// One snapshot file: its bytes and its modification time in milliseconds since 1970 (null when
// the helper could not read the time).
export async function fetchFile(name, options) {
  const response = await request(`/v1/file/${encodeURIComponent(name)}`, undefined, options);
  const bytes = new Uint8Array(await response.arrayBuffer());
  const modified = response.headers.get('X-File-Modified');
  return { name, bytes, modified: modified === null ? null : Number(modified) };
}

// The roster as the site uploads it: the status, and once its state is "ready" the four files,
// fetched together. The status is read again afterwards: when the game saved in between, the
// files may mix two saves, so none are given (files: null) and the caller asks again later.
export async function fetchRoster(options) {
  const status = await readStatus(options);
  if (status.state !== 'ready') return { status, files: null };
  const fetched = await Promise.all(SNAPSHOT_FILES.map((name) => fetchFile(name, options)));
  const after = await readStatus(options);
  if (after.state !== 'ready' || after.saved !== status.saved) return { status: after, files: null };
  return { status, files: new Map(fetched.map((f) => [f.name, f])) };
}

// Asks the helper to start the game through its launcher. Throws a MirelHelperError with reason
// "error" and status 404 when the launcher is not installed.
export async function launchGame(options) {
  await request('/v1/launch-game', { method: 'POST' }, options);
}

// ---- Polling ----------------------------------------------------------------------------------

// Reads the status every `interval` ms while the helper answers and calls onUpdate with
// {connection: "connected", status} or {connection: reason, error}. While the helper cannot be
// reached the wait doubles, up to `maxInterval`, and is back to `interval` once it answers. While
// the page is hidden nothing is polled; when it shows again, the status is read at once.
// Returns {stop(), refresh()}: refresh() reads the status now.
export function watchStatus(onUpdate, options) {
  const interval = options?.interval ?? 2000;
  const maxInterval = Math.max(interval, options?.maxInterval ?? 30000);
  const doc = globalThis.document;
  let delay = interval;
  let timer = null;
  let running = false;
  let stopped = false;
  let pending = false;  // a poll is due once the one under way ends

  const hidden = () => doc?.visibilityState === 'hidden';

  function schedule(ms) {
    clearTimeout(timer);
    timer = null;
    if (!stopped && !hidden()) timer = setTimeout(poll, ms);
  }

  async function poll() {
    timer = null;
    if (stopped || hidden()) return;
    if (running) {
      pending = true;
      return;
    }
    running = true;
    let update;
    try {
      update = { connection: 'connected', status: await readStatus(options) };
      delay = interval;
    } catch (error) {
      const reason = error instanceof MirelHelperError ? error.reason : 'error';
      // A helper that answers with an error is there: keep the pace. Otherwise wait longer.
      delay = reason === 'error' ? interval : Math.min(delay * 2, maxInterval);
      update = { connection: reason, error };
    }
    try {
      if (!stopped) await onUpdate(update);
    } catch (e) {
      // The caller's fault must not end the polling; it is reported like an uncaught error.
      if (globalThis.reportError) reportError(e); else console.error(e);
    } finally {
      running = false;
      if (pending) {
        pending = false;
        schedule(0);
      } else {
        schedule(delay);
      }
    }
  }

  function onVisibility() {
    if (hidden()) {
      clearTimeout(timer);
      timer = null;
    } else if (!running && timer === null) {
      delay = interval;
      poll();
    }
  }

  doc?.addEventListener?.('visibilitychange', onVisibility);
  poll();
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
      doc?.removeEventListener?.('visibilitychange', onVisibility);
    },
    refresh() {
      delay = interval;
      schedule(0);
    },
  };
}
