// Mirel Helper client: what a page of the Vantoria site needs to talk to the helper on the
// player's PC. One ES module without dependencies; its types are in mirel-helper.d.ts beside it
// and the HTTP contract it relies on is docs/openapi.yaml. It is for web pages of the origins that
// the helper serves: outside a page every call fails at once with reason "outside-page".
//
// Every request is one that a browser sends without a CORS preflight: GET, or POST with no body
// and no request headers of our own. The helper allows no request headers, so a request that set
// one (say "Content-Type: application/json") would fail its preflight.

export const DEFAULT_HELPER = 'http://127.0.0.1:47313';

// The game's web site, which a page offers when the game's launcher is not installed (the
// helper's tray opens the same address).
export const GAME_SITE_URL = 'https://invokers.example/';

export const SNAPSHOT_FILES = Object.freeze(['PlayerHeroesModel.dat', 'PlayerAnimasModel.dat',
  'PlayerModel.dat', 'PlayerRelicsModel.dat']);

// How long one request may take, its reply's body included. Firefox holds a request of a public
// page to the loopback address while it asks the user for permission; past this time the request
// is given up and diagnosed, so the page can tell the user what the browser is waiting for.
const DEFAULT_TIMEOUT_MS = 10000;

// A call that did not give the expected reply. `reason` says why:
//   "not-running"   nothing answered on the helper's address
//   "blocked"       this browser did not let the page reach the helper (or is asking the user)
//   "refused"       the helper answered, but does not serve this site
//   "error"         the helper answered with an error (`status` and the helper's text in
//                   `message`), or its reply broke off or did not arrive in time
//   "outside-page"  the module runs outside a web page (in Node.js, say), or its requests reach
//                   the helper without an Origin: the helper serves pages only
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
  'outside-page': 'mirel-helper.js is for web pages of the origins that Mirel Helper serves (the ' +
    'Vantoria site, and http://localhost:4173 or http://127.0.0.1:4173 while developing): the ' +
    'helper knows a page by the Origin that the browser sends with its requests, and there is ' +
    'none here',
};

// The helper's answer to a request without an Origin for anything but the status.
const NO_ORIGIN_TEXT = 'open Vantoria to use Mirel Helper';

function helperBase(options) {
  return (options?.helper ?? DEFAULT_HELPER).replace(/\/+$/, '');
}

// The helper serves pages, which it knows by the Origin header that the browser adds to their
// requests. Elsewhere (Node.js, a worker, a page opened from a file) requests carry no usable
// Origin and all but the status are refused, so every call fails at once instead.
function requirePage() {
  const origin = globalThis.window !== undefined && globalThis.window === globalThis
    ? globalThis.location?.origin : undefined;
  if (typeof origin !== 'string' || !/^https?:\/\//.test(origin)) {
    throw new MirelHelperError('outside-page', REASON_TEXT['outside-page']);
  }
}

// One exchange with the helper, bounded as a whole by the timeout and the caller's signal: the
// reply's head and then `read(response)`, which takes its body. Gives {response, value}; or
// {failed: 'network' | 'timeout', response} when the reply could not be had, `response` being
// null when not even its head arrived. The caller's abort rejects with the signal's reason.
async function exchange(url, init, options, read) {
  const outer = options?.signal;
  if (outer?.aborted) throw outer.reason;
  const controller = new AbortController();
  // Raced against each step, so that a step ends with the abort even where a body's reading
  // would not heed the signal.
  const aborted = new Promise((_, reject) => controller.signal.addEventListener('abort',
    () => reject(controller.signal.reason), { once: true }));
  aborted.catch(() => {});
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort(new DOMException('Mirel Helper took too long to answer', 'TimeoutError'));
  }, options?.timeout ?? DEFAULT_TIMEOUT_MS);
  const onOuterAbort = () => controller.abort(outer.reason);
  outer?.addEventListener('abort', onOuterAbort, { once: true });
  let response = null;
  try {
    response = await Promise.race([fetch(url, { ...init, signal: controller.signal }), aborted]);
    const value = read ? await Promise.race([read(response), aborted]) : undefined;
    return { response, value };
  } catch (e) {
    if (outer?.aborted) throw outer.reason;
    if (timedOut) return { failed: 'timeout', response };
    if (e instanceof TypeError) return { failed: 'network', response };
    throw e;
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener('abort', onOuterAbort);
    // Whatever of the reply is still coming is not wanted any more.
    controller.abort();
  }
}

// A request to the helper whose reply must be a success: gives what `read` made of it, or throws
// a MirelHelperError that says why there is none.
async function request(path, init, options, read) {
  requirePage();
  const reply = await exchange(helperBase(options) + path, init, options,
    (response) => (response.ok ? read(response) : errorText(response)));
  if (reply.failed) {
    if (reply.response) {
      throw new MirelHelperError('error', reply.failed === 'timeout'
        ? 'the reply of Mirel Helper did not arrive in time' : 'the reply of Mirel Helper broke off',
      reply.response.status);
    }
    const reason = await diagnose({ ...options, timedOut: reply.failed === 'timeout' });
    // The helper serves this page after all: the request itself was lost on the way.
    if (reason === 'connected') throw new MirelHelperError('error', 'the request to Mirel Helper was lost');
    throw new MirelHelperError(reason, REASON_TEXT[reason]);
  }
  const { response, value } = reply;
  if (!response.ok) {
    // Only a request without an Origin gets this: the browser sent none.
    if (response.status === 403 && value === NO_ORIGIN_TEXT) {
      throw new MirelHelperError('outside-page', REASON_TEXT['outside-page'], 403);
    }
    throw new MirelHelperError('error', value, response.status);
  }
  return value;
}

// The "error" text of one of the helper's JSON error replies.
async function errorText(response) {
  try {
    const body = await response.json();
    if (typeof body?.error === 'string') return body.error;
  } catch (e) {
    if (e?.name !== 'SyntaxError') throw e;  // a timeout or abort while reading goes on up
  }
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
//  1. A plain read of /v1/status, as the page's own requests are made. When it gives a reply,
//     the helper serves this page: "connected".
//  2. A no-cors probe of /v1/status. In that mode the browser asks for no CORS headers and hands
//     back an opaque reply, so the probe succeeds whenever the helper answered at all. The helper
//     gives CORS headers to every origin that it serves, so a helper that answers while this page
//     may not read its replies has refused this site: "refused".
//  3. The probe failed too: nothing answered, or the browser did not let the probe out. The local
//     network permission, read through the Permissions API, tells which: "denied" means that the
//     browser stops this page's requests before they leave it: "blocked". It is asked only after
//     the probe because it alone can mislead: Chromium reads "denied" also for a page that needs
//     no permission, such as a plain-http page served from this PC itself.
//  4. A request that got no answer at all in time, while the permission is still to be asked
//     ("prompt"), is one that the browser holds until the user answers its question: Firefox
//     does that for a public page. That is "blocked" too; the user has to allow the site.
//  5. Otherwise nothing answered: "not-running".
// `timedOut` (a request of the caller's that got no answer in time) skips 1 and 2: they would
// only wait as long again.
export async function diagnose(options) {
  requirePage();
  let timedOut = options?.timedOut ?? false;
  if (!timedOut) {
    const read = await exchange(`${helperBase(options)}/v1/status`, undefined, options);
    if (!read.failed) return 'connected';
    timedOut = read.failed === 'timeout' && read.response === null;
  }
  if (!timedOut) {
    const probe = await exchange(`${helperBase(options)}/v1/status`, { mode: 'no-cors' }, options);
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
  return request('/v1/status', undefined, options, (response) => response.json());
}

// One snapshot file: its bytes and its modification time in milliseconds since 1970 (null when
// the helper could not read the time).
export async function fetchFile(name, options) {
  return request(`/v1/file/${encodeURIComponent(name)}`, undefined, options, async (response) => {
    const modified = response.headers.get('X-File-Modified');
    const bytes = new Uint8Array(await response.arrayBuffer());
    return { name, bytes, modified: modified === null ? null : Number(modified) };
  });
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

// What a page offers for starting the game, from a status record, as the helper's tray does:
//   {action: "launch"}          the launcher is installed: launchGame() starts the game
//   {action: "get-game", url}   the launcher is missing: a link to the game's web site
//                               (`options.gameSite`, else GAME_SITE_URL)
//   {action: "none"}            the game runs: there is nothing to launch
export function launchOffer(status, options) {
  if (status.game === 'running') return { action: 'none' };
  if (!status.launcher) return { action: 'get-game', url: options?.gameSite ?? GAME_SITE_URL };
  return { action: 'launch' };
}

// Starts the game if the status says that it can: reads the status and follows its
// launchOffer(). Only for "launch" is the helper asked to start the game; the offer followed is
// what the promise gives, so that the caller can open the game's site for "get-game".
export async function launchGame(options) {
  const offer = launchOffer(await readStatus(options), options);
  if (offer.action === 'launch') await request('/v1/launch-game', { method: 'POST' }, options, (r) => r.json());
  return offer;
}

// ---- Polling ----------------------------------------------------------------------------------

// Reads the status every `interval` ms while the helper answers and calls onUpdate with
// {connection: "connected", status} or {connection: reason, error}. While the helper cannot be
// reached the wait doubles, up to `maxInterval`, and is back to `interval` once it answers. While
// the page is hidden nothing is polled; when it shows again, the status is read at once.
// Returns {stop(), refresh()}: refresh() reads the status now.
export function watchStatus(onUpdate, options) {
  requirePage();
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
