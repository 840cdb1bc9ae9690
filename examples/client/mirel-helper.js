// Mirel Helper client: what a page of the Vantoria site needs to talk to the helper on the
// player's PC. One ES module without dependencies; its types are in mirel-helper.d.ts beside it
// and the HTTP contract it relies on is docs/openapi.yaml. It is for web pages of the origins that
// the helper serves: outside a page every call fails at once with reason "outside-page".
//
// Every request is one that a browser sends without a CORS preflight: GET, or POST with no body
// and no request headers of our own. The helper allows no request headers, so a request that set
// one (say "Content-Type: application/json") would fail its preflight. Every request whose reply
// the module reads also refuses redirects (whatever answers a redirect on the helper's port is not the helper, and the bytes of
// wherever it points must not be taken for the helper's) and is marked as one to the loopback
// address, which browsers with a local network permission want to know before they send it.

// This module's own version. A page learns the helper's from its status record's `version`.
export const VERSION = '0.9.0';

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
//   "permission"    the browser needs the user's permission first: call connect() from a click
//                   (or the browser is asking the user right now)
//   "blocked"       this browser did not let the page reach the helper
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
  permission: 'the browser needs your permission to let this page reach Mirel Helper',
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

// What every request of the module is sent with: no redirect is followed (a redirect fails the
// request; only diagnose()'s no-cors probe, which the Fetch standard allows no other redirect
// mode, follows one, and its reply is opaque: nothing of it can be read), and where the browser
// knows the option, the loopback address space that the request goes to. A browser that knows the option but not the value "loopback" would reject the request,
// so the option is tried once on a Request of its own.
let addressSpaceKnown;
function requestInit(init, signal) {
  addressSpaceKnown ??= (() => {
    try {
      new Request('http://127.0.0.1/', { targetAddressSpace: 'loopback' });
      return true;
    } catch {
      return false;
    }
  })();
  const out = { redirect: 'error', ...init, signal };
  if (addressSpaceKnown) out.targetAddressSpace = 'loopback';
  return out;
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
    response = await Promise.race([fetch(url, requestInit(init, controller.signal)), aborted]);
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
  if (await permissionPending()) throw new MirelHelperError('permission', REASON_TEXT.permission);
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
//  0. The permission is still to be asked (see permissionPending()): no request is made, since
//     one would make the browser ask the user out of the blue: "permission".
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
//     does that for a public page. That is "permission": the user has to answer the browser.
//  5. Otherwise nothing answered: "not-running".
//     Whatever answers the probe counts, a program squatting the helper's port that redirects
//     it included: it does not serve this site either.
// `timedOut` (a request of the caller's that got no answer in time) skips 0 to 2: they would
// only wait as long again. `failed` (a request of the caller's failed at once) skips 0 and 1.
export async function diagnose(options) {
  requirePage();
  let timedOut = options?.timedOut ?? false;
  const base = helperBase(options);
  if (!timedOut && !options?.failed) {
    if (await permissionPending()) return 'permission';
    const read = await exchange(`${base}/v1/status`, undefined, options);
    if (!read.failed) return 'connected';
    timedOut = read.failed === 'timeout' && read.response === null;
  }
  if (!timedOut) {
    const probe = await exchange(`${base}/v1/status`, { mode: 'no-cors', redirect: 'follow' }, options);
    if (!probe.failed) return 'refused';
    timedOut = probe.failed === 'timeout';
  }
  const permission = await localNetworkPermission();
  if (permission === 'denied') return 'blocked';
  if (timedOut && permission === 'prompt') return 'permission';
  return 'not-running';
}

// The names of the permission to reach the loopback address: Chromium (from 145) and Firefox
// name it "loopback-network"; older Chromium only knew "local-network-access". A browser rejects
// a name that it does not know.
const PERMISSION_NAMES = ['loopback-network', 'local-network-access'];

// This page's permission to reach the loopback address, as a PermissionStatus, or null where the
// browser has no such permission.
async function permissionStatus() {
  if (!globalThis.navigator?.permissions?.query) return null;
  for (const name of PERMISSION_NAMES) {
    try {
      return await navigator.permissions.query({ name });
    } catch { /* this browser does not know the name */ }
  }
  return null;
}

// The state of this page's permission to reach the loopback address: "granted", "denied",
// "prompt", or null where the browser has no such permission.
export async function localNetworkPermission() {
  return (await permissionStatus())?.state ?? null;
}

// Whether the page was served from this PC itself (localhost, 127.0.0.0/8, ::1), as during
// development: its requests to the loopback address need no permission, although Chromium and
// Firefox read the permission as "prompt" there too.
function pageOnLoopback() {
  const host = globalThis.location?.hostname ?? '';
  return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' ||
    /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

// Set once connect() ran in this page: the user asked to connect, so requests may make the
// browser ask for the permission from then on.
let connectAsked = false;

// Whether a request now would make the browser ask the user for the permission: the page is not
// on this PC, the permission is still "prompt", and connect() has not been called. While it is,
// the module makes no request of its own.
export async function permissionPending() {
  if (connectAsked || pageOnLoopback()) return false;
  return (await localNetworkPermission()) === 'prompt';
}

// Connects this page to the helper: to be called from a click on a "Connect to Mirel Helper"
// button, shown while the diagnosis is "permission". The status read that it makes is what lets
// the browser ask the user; every watchStatus() of this browser then looks for the helper again.
// Gives the diagnosis after the read: "connected", or why the helper cannot be reached.
export async function connect(options) {
  requirePage();
  connectAsked = true;
  const diagnosis = await diagnose(options);
  lookAgainEverywhere(helperBase(options));
  return diagnosis;
}

// ---- The endpoints ------------------------------------------------------------------------------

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

// ---- Watching the status ----------------------------------------------------------------------
//
// watchStatus() keeps a page up to date with the helper's status record, with one connection per
// browser however many tabs watch:
//
// - One tab of the browser holds a Web Lock named after the helper's address and with it the
//   connection; it hands every update on through a BroadcastChannel of the same name to the
//   other tabs, which wait for the lock. When the holding tab closes (or stops its watch), the
//   browser gives the lock to the next tab waiting, which connects in turn. Where a browser has
//   no Web Locks or no BroadcastChannel, each tab holds a connection of its own. The holding tab
//   may be one in the background: reading a stream needs no timer, and Chromium does not freeze
//   a tab that holds a Web Lock (its timers, and so the looks of a holding tab in the
//   background, may still be slowed; a tab that shows, or gets the focus, asks for a look).
// - The connection is the helper's event stream, GET /v1/events: a status event at once, then
//   one each time the record changes, and a comment line every 15 s. It is read with fetch()
//   rather than EventSource, because EventSource can neither refuse redirects nor mark its
//   request for the loopback address space, and its own reconnection would go on without the
//   module knowing why the helper cannot be reached. A helper without the stream (one of before
//   0.9.0 answers 404) is polled instead, every `interval` ms.
// - While the helper cannot be reached the module looks again every `interval` ms (2 s) for the
//   first minute, then ever less often, up to `maxInterval`; and at once whenever a watching tab
//   becomes visible or its window gets the focus, and when a link that starts the helper
//   (mirelhelper:) is clicked, which also begins a new first minute.
// - While the permission to reach the loopback address is still to be asked (permissionPending())
//   it makes no request: it reports "permission" and waits for connect(), or for the
//   permission to change.

const STREAM_PATH = '/v1/events';
// A stream that brings nothing, not even its comment line of every 15 s, for this long is dead.
const STREAM_SILENCE_MS = 45000;
// The first minute after the helper was lost, when it is looked for every `interval` ms.
const FAST_LOOKS_MS = 60000;
// How long after its last write the helper counts a roster as saved ("ready").
const READY_AFTER_MS = 15000;
// A stream that ends sooner than this after it began waits the stream's retry time first.
const SHORT_STREAM_MS = 5000;

// The watches of this page, by helper base, so that connect() can make them look again.
const localWatches = new Set();

function lookAgainEverywhere(base) {
  for (const w of localWatches) if (w.base === base) w.lookAgain();
  try {
    const channel = new BroadcastChannel(channelName(base));
    channel.postMessage({ type: 'look' });
    channel.close();
  } catch { /* no BroadcastChannel: only this page's watches */ }
}

const channelName = (base) => `mirel-helper ${base}`;

// What an update looks like on the BroadcastChannel: an error travels as its fields.
function toMessage(update) {
  if (update.connection === 'connected') return update;
  const { error } = update;
  return { connection: update.connection, error: { reason: error?.reason ?? 'error',
    message: String(error?.message ?? error), status: error?.status ?? null } };
}

function fromMessage(update) {
  if (update.connection === 'connected') return update;
  const { reason, message, status } = update.error;
  return { connection: update.connection, error: new MirelHelperError(reason, message, status) };
}

// Splits a server-sent event stream into events, as the HTML standard reads it: fields up to
// a blank line; lines that begin with ":" are comments. Gives {event, data} per event and the
// stream's retry time through onRetry.
class EventParser {
  constructor(onEvent, onRetry) {
    this.onEvent = onEvent;
    this.onRetry = onRetry;
    this.buffer = '';
    this.event = '';
    this.data = [];
  }

  push(text) {
    this.buffer += text;
    const lines = this.buffer.split(/\r\n|\r|\n/);
    // A line is complete only once its end arrived; a lone "\r" at the end may be half of "\r\n".
    this.buffer = lines.pop();
    if (this.buffer === '' && text.endsWith('\r')) {
      lines.pop();
      this.buffer = '\r';
    }
    for (const line of lines) this.line(line);
  }

  line(line) {
    if (line === '') {
      if (this.data.length) this.onEvent({ event: this.event || 'message', data: this.data.join('\n') });
      this.event = '';
      this.data = [];
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.event = value;
    else if (field === 'data') this.data.push(value);
    else if (field === 'retry' && /^\d+$/.test(value)) this.onRetry(Number(value));
  }
}

// The connection of the tab that holds it: the stream, or polling, and the looks while the helper
// cannot be reached. `emit` gets every update.
class Connection {
  constructor(options, emit) {
    this.options = options;
    this.emit = emit;
    this.base = helperBase(options);
    this.interval = options?.interval ?? 2000;
    this.maxInterval = Math.max(this.interval, options?.maxInterval ?? 30000);
    this.stopped = false;
    this.connected = false;
    this.streamKnown = true;    // false once the helper answered that it has no stream
    this.retry = 2000;          // the stream's reconnection time (its "retry" field)
    this.lostAt = null;         // when the helper was last found missing, for the first minute
    this.delay = this.interval;
    this.wake = null;           // ends the current wait
    this.attempt = null;        // aborts the current request or stream
  }

  start() {
    this.done = this.run();
    return this.done;
  }

  stop() {
    this.stopped = true;
    this.attempt?.abort();
    this.wake?.();
  }

  // Looks for the helper now unless it is connected; `force` reconnects even then.
  lookAgain(force = false) {
    if (this.stopped || (this.connected && !force)) return;
    this.delay = this.interval;
    if (force) this.attempt?.abort();
    this.wake?.();
  }

  // A start link was used: the helper is being started, so begin a new first minute.
  starting() {
    this.lostAt = Date.now();
    this.lookAgain();
  }

  sleep(ms) {
    if (ms <= 0 || this.stopped) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = ms === Infinity ? null : setTimeout(done, ms);
      const self = this;
      function done() {
        clearTimeout(timer);
        if (self.wake === done) self.wake = null;
        resolve();
      }
      this.wake = done;
    });
  }

  async run() {
    while (!this.stopped) {
      if (await permissionPending()) {
        this.connected = false;
        this.emit({ connection: 'permission', error: new MirelHelperError('permission', REASON_TEXT.permission) });
        const status = await permissionStatus();
        const onChange = () => this.wake?.();
        status?.addEventListener?.('change', onChange);
        await this.sleep(Infinity);
        status?.removeEventListener?.('change', onChange);
        continue;
      }
      this.attempt = new AbortController();
      const outcome = this.streamKnown ? await this.readStream(this.attempt.signal)
        : await this.poll(this.attempt.signal);
      this.attempt = null;
      if (this.stopped) return;
      await this.sleep(this.waitAfter(outcome));
    }
  }

  // How long to wait after an attempt, by its outcome.
  waitAfter(outcome) {
    switch (outcome.kind) {
      case 'no-stream': return 0;
      case 'polled': return Math.min(this.interval, outcome.readyIn ?? Infinity);
      case 'ended': return outcome.lasted < SHORT_STREAM_MS ? this.retry : 0;
      case 'aborted': return 0;
      case 'answered': return this.interval;
      default: {
        // Unreachable: every `interval` ms in the first minute, then doubling.
        this.lostAt ??= Date.now();
        if (Date.now() - this.lostAt < FAST_LOOKS_MS) this.delay = this.interval;
        else this.delay = Math.min(Math.max(this.delay, this.interval) * 2, this.maxInterval);
        return this.delay;
      }
    }
  }

  found(status) {
    this.connected = true;
    this.lostAt = null;
    this.delay = this.interval;
    this.emit({ connection: 'connected', status });
  }

  async lost(kind, timedOut) {
    this.connected = false;
    // A helper that no longer answers may come back as another version: look for its stream.
    this.streamKnown = true;
    const reason = await diagnose({ ...this.options, timedOut, failed: !timedOut });
    if (this.stopped) return { kind };
    if (reason === 'connected') return { kind: 'aborted' };  // it answers after all: at once again
    this.emit({ connection: reason, error: new MirelHelperError(reason, REASON_TEXT[reason]) });
    return { kind };
  }

  // One stream, from its request to its end. Statuses are emitted as they arrive.
  async readStream(signal) {
    const began = Date.now();
    let headTimer;
    let timedOut = false;
    let silence;
    const controller = new AbortController();
    const abort = () => controller.abort();
    signal.addEventListener('abort', abort, { once: true });
    const quiet = () => {
      clearTimeout(silence);
      silence = setTimeout(() => { timedOut = true; controller.abort(); }, STREAM_SILENCE_MS);
    };
    let response;
    try {
      headTimer = setTimeout(() => { timedOut = true; controller.abort(); },
        this.options?.timeout ?? DEFAULT_TIMEOUT_MS);
      try {
        response = await fetch(this.base + STREAM_PATH, requestInit({ cache: 'no-store' }, controller.signal));
      } catch (e) {
        if (signal.aborted) return { kind: 'aborted' };
        if (e instanceof TypeError || timedOut) return this.lost('unreachable', timedOut);
        throw e;
      } finally {
        clearTimeout(headTimer);
      }
      if (response.status === 404) {
        this.streamKnown = false;
        return { kind: 'no-stream' };
      }
      if (!response.ok || !(response.headers.get('Content-Type') ?? '').startsWith('text/event-stream')) {
        const text = await errorText(response).catch(() => `HTTP ${response.status}`);
        this.connected = false;
        this.emit({ connection: 'error', error: new MirelHelperError('error', text, response.status) });
        return { kind: 'answered' };
      }
      const parser = new EventParser(({ event, data }) => {
        if (event !== 'status') return;
        let status;
        try {
          status = JSON.parse(data);
        } catch {
          return;
        }
        if (!this.stopped && !signal.aborted) this.found(status);
      }, (ms) => { this.retry = Math.min(ms, 60000); });
      const reader = response.body.getReader();
      // An abort ends the body's reading too, even where the body does not heed the signal.
      controller.signal.addEventListener('abort', () => reader.cancel().catch(() => {}), { once: true });
      const decoder = new TextDecoder();
      quiet();
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          quiet();
          parser.push(decoder.decode(value, { stream: true }));
        }
      } catch { /* broken off, or aborted: the same as its end */ }
      if (signal.aborted) return { kind: 'aborted' };
      // The helper went away, or restarted: try again at once (or after the stream's retry time,
      // for a stream that ended soon after it began), and only report it lost when that fails.
      return { kind: 'ended', lasted: Date.now() - began };
    } finally {
      clearTimeout(silence);
      signal.removeEventListener('abort', abort);
      controller.abort();
    }
  }

  // One status read, for a helper without the stream.
  async poll(signal) {
    try {
      const status = await readStatus({ ...this.options, signal });
      if (!this.stopped) this.found(status);
      // A roster being saved is ready 15 s after its last write (the helper's rule, on this PC's
      // clock): read it again right then rather than up to an interval later. Once that moment
      // has passed, the interval holds again.
      const readyIn = status?.state === 'processing' && Number.isFinite(status.saved)
        ? status.saved + READY_AFTER_MS + 20 - Date.now() : 0;
      if (readyIn > 0) return { kind: 'polled', readyIn };
      return { kind: 'polled' };
    } catch (error) {
      if (signal.aborted) return { kind: 'aborted' };
      if (!(error instanceof MirelHelperError)) throw error;
      this.connected = false;
      if (error.reason !== 'error') this.streamKnown = true;
      this.emit({ connection: error.reason, error });
      if (error.reason === 'error') return { kind: 'answered' };
      this.lostAt ??= Date.now();
      return { kind: 'unreachable' };
    }
  }
}

// Calls onUpdate with {connection: "connected", status} whenever the status record changes (and
// once at the start), and with {connection: reason, error} while the helper cannot be reached;
// `reason` is one of MirelHelperError's. Updates are handed to onUpdate one at a time: while it
// runs (a promise it returns counts), only the newest update waits for it.
// Returns {stop(), refresh()}: refresh() reads the status again now.
export function watchStatus(onUpdate, options) {
  requirePage();
  const base = helperBase(options);
  const doc = globalThis.document;
  const win = globalThis.window;
  let stopped = false;
  let connection = null;          // this tab's, while it holds the lock
  let busy = false;
  let next = null;

  async function deliver(update) {
    if (stopped) return;
    if (busy) {
      next = update;
      return;
    }
    busy = true;
    try {
      await onUpdate(update);
    } catch (e) {
      // The caller's fault must not end the watch; it is reported like an uncaught error.
      if (globalThis.reportError) reportError(e); else console.error(e);
    } finally {
      busy = false;
      if (next) {
        const queued = next;
        next = null;
        deliver(queued);
      }
    }
  }

  let channel = null;
  try {
    if (globalThis.navigator?.locks && globalThis.BroadcastChannel) channel = new BroadcastChannel(channelName(base));
  } catch { /* none: this tab holds a connection of its own */ }
  const id = Math.random().toString(36).slice(2);
  let latest = null;              // the newest update, which the holding tab gives a new tab

  function emit(update) {
    latest = update;
    deliver(update);
    channel?.postMessage({ type: 'update', update: toMessage(update) });
  }

  // A message from another tab (or another watch of this one).
  function onMessage({ data }) {
    if (stopped || !data) return;
    if (data.type === 'update' && !connection && (!data.to || data.to === id)) deliver(fromMessage(data.update));
    else if (data.type === 'hello' && connection && latest) channel.postMessage({ type: 'update', to: data.from, update: toMessage(latest) });
    else if (data.type === 'look') connection?.lookAgain();
    else if (data.type === 'starting') connection?.starting();
    else if (data.type === 'refresh') connection?.lookAgain(true);
  }

  // A look asked for in this tab: made by this tab's connection, or by the holding tab's.
  function ask(type) {
    if (connection) {
      if (type === 'starting') connection.starting();
      else connection.lookAgain(type === 'refresh');
    } else {
      channel?.postMessage({ type });
    }
  }

  const lockAbort = new AbortController();
  let release = null;
  async function hold() {
    connection = new Connection(options, emit);
    const run = connection.start();
    await new Promise((resolve) => { release = resolve; });
    connection.stop();
    await run.catch(() => {});
    connection = null;
  }

  if (channel) {
    channel.addEventListener('message', onMessage);
    navigator.locks.request(channelName(base), { signal: lockAbort.signal }, hold).catch(() => {});
    channel.postMessage({ type: 'hello', from: id });
  } else {
    hold();
  }

  const onVisible = () => { if (doc?.visibilityState !== 'hidden') ask('look'); };
  const onFocus = () => ask('look');
  const onClick = (event) => {
    const link = event.target?.closest?.('a[href]');
    if (link && /^mirelhelper:/i.test(link.getAttribute('href'))) ask('starting');
  };
  doc?.addEventListener?.('visibilitychange', onVisible);
  doc?.addEventListener?.('click', onClick, true);
  win?.addEventListener?.('focus', onFocus);
  const watch = { base, lookAgain: () => ask('look') };
  localWatches.add(watch);

  return {
    stop() {
      if (stopped) return;
      stopped = true;
      localWatches.delete(watch);
      doc?.removeEventListener?.('visibilitychange', onVisible);
      doc?.removeEventListener?.('click', onClick, true);
      win?.removeEventListener?.('focus', onFocus);
      lockAbort.abort();
      release?.();
      channel?.close();
    },
    refresh() {
      ask('refresh');
    },
  };
}
