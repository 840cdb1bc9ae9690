// The client module apart from any browser: its diagnosis, its roster fetch, its launch and its
// polling, against a stand-in fetch(), Permissions API, document and page; its bounds, against a
// real server that stalls part way through a reply; its refusal to run outside a page; and its
// type declaration, checked by the TypeScript compiler against a typed use of the module and
// against what the module exports.
import assert from 'node:assert/strict';
import http from 'node:http';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, it, mock } from 'node:test';
import { pathToFileURL } from 'node:url';
import { CLIENT_DIR, ROOT } from './support.mjs';

const MODULE = join(CLIENT_DIR, 'mirel-helper.js');
const helper = await import(pathToFileURL(MODULE));
const { MirelHelperError, diagnose, fetchRoster, launchGame, launchOffer, watchStatus } = helper;

const realFetch = globalThis.fetch;
const realNavigator = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
let requests;

// fetch() answered by `handler(url, init)`: a Response, 'fail' (a network error) or 'hang'
// (no answer until the request is aborted).
function standInFetch(handler) {
  globalThis.fetch = (url, init = {}) => {
    requests.push({ url: String(url), mode: init.mode ?? 'cors', method: init.method ?? 'GET',
      redirect: init.redirect, targetAddressSpace: init.targetAddressSpace });
    const outcome = handler(String(url), init);
    if (outcome === 'fail') return Promise.reject(new TypeError('NetworkError when attempting to fetch resource.'));
    if (outcome === 'hang') {
      return new Promise((_, reject) => init.signal?.addEventListener('abort',
        () => reject(new DOMException('aborted', 'AbortError'))));
    }
    return Promise.resolve(outcome);
  };
}

// navigator.permissions with this state for "loopback-network"; null: the browser has no such
// permission (query throws on the name).
function permissionState(state) {
  const permissions = {
    query: async ({ name }) => {
      if (state === null || name !== 'loopback-network') throw new TypeError(`unknown permission ${name}`);
      return { state };
    },
  };
  Object.defineProperty(globalThis, 'navigator', { value: { permissions }, configurable: true, writable: true });
}

const json = (value, status = 200) => new Response(JSON.stringify(value),
  { status, headers: { 'Content-Type': 'application/json' } });

// Node.js as a page of a development origin (or of the public site) would look to the module.
// The origin that a browser would send is not sent by Node's fetch(); the stand-in fetch() has
// no use for it.
function inPage(origin = 'http://localhost:4173') {
  globalThis.window = globalThis;
  const { hostname } = new URL(origin);
  globalThis.location = { origin, hostname };
}

beforeEach(() => {
  requests = [];
  inPage();
});
afterEach(() => {
  globalThis.fetch = realFetch;
  if (realNavigator) Object.defineProperty(globalThis, 'navigator', realNavigator);
  else delete globalThis.navigator;
  delete globalThis.document;
  delete globalThis.window;
  for (const name of ['addEventListener', 'removeEventListener', 'dispatchEvent']) delete globalThis[name];
  delete globalThis.location;
});

const status = (state, saved, more = {}) => ({ app: 'Mirel Helper', version: '0.8.0', platform: 'linux',
  path: '/x', found: saved !== null, saved, state, game: 'stopped', launcher: false, ...more });

describe('diagnose', () => {
  // The outcomes of the plain status read and of the no-cors probe, the permission's state, and
  // what they add up to, for a page served from this PC (which needs no permission, although the
  // browsers read it as "prompt"). A plain read that is answered means the helper serves the
  // page, whatever the rest; one that gets no answer in time leaves the permission to decide:
  // "prompt" then means that the browser holds the request while it asks the user.
  const cases = [
    ['answers', '-', 'denied', 'connected'],
    ['fail', 'answers', 'denied', 'refused'],
    ['fail', 'answers', null, 'refused'],
    ['fail', 'fail', 'denied', 'blocked'],
    ['fail', 'fail', 'prompt', 'not-running'],
    ['fail', 'fail', 'granted', 'not-running'],
    ['fail', 'fail', null, 'not-running'],
    ['fail', 'hang', 'prompt', 'permission'],
    ['hang', '-', 'prompt', 'permission'],
    ['hang', '-', 'denied', 'blocked'],
    ['hang', '-', null, 'not-running'],
  ];
  for (const [read, probe, permission, want] of cases) {
    it(`read ${read}, probe ${probe}, permission ${permission}: ${want}`, async () => {
      permissionState(permission);
      const answer = (outcome) => (outcome === 'answers' ? new Response(null, { status: 200 }) : outcome);
      standInFetch((url, init) => answer(init.mode === 'no-cors' ? probe : read));
      assert.equal(await diagnose({ timeout: 50 }), want);
      const asked = [['http://127.0.0.1:47313/v1/status', 'cors']];
      if (probe !== '-') asked.push(['http://127.0.0.1:47313/v1/status', 'no-cors']);
      assert.deepEqual(requests.map((r) => [r.url, r.mode]), asked);
    });
  }

  it('a request that timed out is not probed again: the permission decides', async () => {
    permissionState('prompt');
    standInFetch(() => 'fail');
    assert.equal(await diagnose({ timedOut: true }), 'permission');
    assert.deepEqual(requests, []);
  });

  it('a public page whose permission is still to be asked makes no request until connect()', async () => {
    inPage('https://vantoria.example');
    permissionState('prompt');
    standInFetch(() => 'fail');
    assert.equal(await helper.permissionPending(), true);
    assert.equal(await diagnose(), 'permission');
    await assert.rejects(helper.readStatus(), { reason: 'permission' });
    assert.deepEqual(requests, []);
    // The click: now the request is made (and here fails: the permission is still "prompt").
    assert.equal(await helper.connect(), 'not-running');
    assert.equal(await helper.permissionPending(), false);
    assert.deepEqual(requests.map((r) => r.mode), ['cors', 'no-cors']);
  });

  it('every request refuses redirects and is marked for the loopback address space', async () => {
    permissionState(null);
    standInFetch((url) => (url.endsWith('/v1/status') ? json(status('ready', 5, { launcher: true }))
      : url.endsWith('/v1/launch-game') ? json({ ok: true }) : new Response('x')));
    await fetchRoster();
    await launchGame();
    await diagnose();
    assert.ok(requests.length >= 8, requests.length);
    // The no-cors probe may only follow redirects (the Fetch standard); its reply is opaque.
    for (const r of requests) {
      assert.deepEqual([r.redirect, r.targetAddressSpace], [r.mode === 'no-cors' ? 'follow' : 'error', 'loopback'], r.url);
    }
  });

  it('a failed request is thrown with the diagnosis; an error reply with the helper\'s text', async () => {
    permissionState(null);
    standInFetch((url, init) => (init.mode === 'no-cors' ? new Response(null) : 'fail'));
    await assert.rejects(helper.readStatus(), (e) => e instanceof MirelHelperError && e.reason === 'refused');
    standInFetch(() => json({ error: 'unknown file' }, 404));
    await assert.rejects(helper.fetchFile('x.dat'), { name: 'MirelHelperError', reason: 'error', status: 404,
      message: 'unknown file' });
  });
});

describe('outside a page', () => {
  const calls = [
    ['readStatus', () => helper.readStatus()],
    ['fetchFile', () => helper.fetchFile('PlayerModel.dat')],
    ['fetchRoster', () => fetchRoster()],
    ['launchGame', () => launchGame()],
    ['diagnose', () => diagnose()],
  ];
  const outsidePage = (e) => e instanceof MirelHelperError && e.reason === 'outside-page' &&
    /for web pages of the origins that Mirel Helper serves/.test(e.message);

  it('without a window, every call fails at once and nothing is sent', async () => {
    delete globalThis.window;
    delete globalThis.location;
    standInFetch(() => json(status('ready', 5)));
    for (const [name, call] of calls) await assert.rejects(call(), outsidePage, name);
    assert.throws(() => watchStatus(() => {}), outsidePage);
    assert.deepEqual(requests, []);
  });

  it('a page whose requests reach the helper without an Origin is told so', async () => {
    standInFetch((url) => (url.endsWith('/v1/status') ? json(status('ready', 5, { launcher: true }))
      : json({ error: 'open Vantoria to use Mirel Helper' }, 403)));
    for (const [name, call] of calls.slice(1, 4)) await assert.rejects(call(), outsidePage, name);
  });
});

describe('launch', () => {
  // The status record, the offer that follows from it, and what the helper is asked.
  const cases = [
    ['launcher installed', { launcher: true }, { action: 'launch' }, ['GET /v1/status', 'POST /v1/launch-game']],
    ['no launcher', { launcher: false }, { action: 'get-game', url: 'https://invokers.example/' }, ['GET /v1/status']],
    ['game running', { launcher: true, game: 'running' }, { action: 'none' }, ['GET /v1/status']],
    ['game running, no launcher', { game: 'running' }, { action: 'none' }, ['GET /v1/status']],
  ];
  for (const [what, more, offer, asked] of cases) {
    it(`${what}: ${offer.action}`, async () => {
      const record = status('ready', 5, more);
      assert.deepEqual(launchOffer(record), offer);
      standInFetch((url) => (url.endsWith('/v1/status') ? json(record) : json({ ok: true })));
      assert.deepEqual(await launchGame(), offer);
      assert.deepEqual(requests.map((r) => `${r.method} ${new URL(r.url).pathname}`), asked);
    });
  }

  it('the game site can be named; a launcher gone since the status read gives the helper\'s 404', async () => {
    assert.deepEqual(launchOffer(status('ready', 5), { gameSite: 'https://game.example/' }),
      { action: 'get-game', url: 'https://game.example/' });
    standInFetch((url) => (url.endsWith('/v1/status') ? json(status('ready', 5, { launcher: true }))
      : json({ error: "Invokers: Titan Legacy isn't installed on this PC" }, 404)));
    await assert.rejects(launchGame(), { reason: 'error', status: 404,
      message: "Invokers: Titan Legacy isn't installed on this PC" });
  });
});

describe('fetchRoster', () => {
  // A helper whose status reads come from `statuses` in turn and whose files are named bytes.
  function helperWith(statuses) {
    standInFetch((url) => {
      if (url.endsWith('/v1/status')) return json(statuses.shift());
      const name = decodeURIComponent(url.split('/').pop());
      const headers = name === 'PlayerModel.dat' ? {} : { 'X-File-Modified': '1704067200123' };
      return new Response(new TextEncoder().encode(name), { headers });
    });
  }

  it('gives the four files of one save once the state is "ready"', async () => {
    helperWith([status('ready', 5), status('ready', 5)]);
    const { status: got, files } = await fetchRoster();
    assert.equal(got.saved, 5);
    assert.deepEqual([...files.keys()], helper.SNAPSHOT_FILES);
    for (const [name, f] of files) {
      assert.equal(new TextDecoder().decode(f.bytes), name);
      assert.ok(f.bytes instanceof Uint8Array);
      assert.equal(f.modified, name === 'PlayerModel.dat' ? null : 1704067200123, name);
    }
  });

  for (const [what, statuses] of [
    ['while the game is saving', [status('processing', 5)]],
    ['when the game saved during the fetch', [status('ready', 5), status('ready', 9)]],
    ['when the state changed during the fetch', [status('ready', 5), status('processing', 5)]],
  ]) {
    it(`gives no files ${what}`, async () => {
      helperWith(statuses);
      const got = await fetchRoster();
      assert.equal(got.files, null);
      assert.deepEqual(got.status, statuses.at(-1) ?? got.status);
    });
  }
});

describe('watchStatus', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1e12 }));
  afterEach(() => mock.timers.reset());

  const settle = async () => {
    for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
  };

  // A page's document and window, with the events that make the watch look again.
  function pageEvents() {
    const doc = new EventTarget();
    doc.visibilityState = 'visible';
    globalThis.document = doc;
    const win = new EventTarget();
    for (const name of ['addEventListener', 'removeEventListener', 'dispatchEvent']) globalThis[name] = win[name].bind(win);
    const link = { getAttribute: () => 'mirelhelper://start' };
    link.closest = () => link;
    return {
      focus: () => globalThis.dispatchEvent(new Event('focus')),
      show: () => { doc.visibilityState = 'visible'; doc.dispatchEvent(new Event('visibilitychange')); },
      startLink: () => { const e = new Event('click'); Object.defineProperty(e, 'target', { value: link }); doc.dispatchEvent(e); },
    };
  }

  // A stand-in helper: `up` says whether it answers; its streams can be written to and ended.
  function standInHelper({ events = true } = {}) {
    const h = { up: false, streams: [], record: status('ready', 5) };
    standInFetch((url) => {
      if (!h.up) return 'fail';
      if (url.endsWith('/v1/status')) return json(h.record);
      if (!url.endsWith('/v1/events')) return json({ error: 'not found' }, 404);
      if (!events) return json({ error: 'not found' }, 404);
      let controller;
      const body = new ReadableStream({ start(c) { controller = c; } });
      const stream = {
        send: (text) => controller.enqueue(new TextEncoder().encode(text)),
        end: () => controller.close(),
      };
      h.streams.push(stream);
      stream.send(`retry: 2000\n\nevent: status\ndata: ${JSON.stringify(h.record)}\n\n`);
      return new Response(body, { headers: { 'Content-Type': 'text/event-stream' } });
    });
    h.change = (more) => {
      Object.assign(h.record, more);
      // Split inside a line and at "\r\n", as TCP may deliver it.
      const text = `event: status\r\ndata: ${JSON.stringify(h.record)}\r\n\r\n`;
      for (const s of h.streams) { s.send(text.slice(0, 9)); s.send(text.slice(9)); }
    };
    return h;
  }

  const looks = () => requests.filter((r) => r.mode === 'cors').length;

  // Advances the clock by `ms` in steps, and gives the number of looks made meanwhile.
  async function looksDuring(ms, step = 250) {
    const before = looks();
    for (let t = 0; t < ms; t += step) {
      mock.timers.tick(step);
      await settle();
    }
    return looks() - before;
  }

  it('looks for an absent helper every 2 s for a minute, then less often, and at once when asked', async () => {
    permissionState(null);
    const page = pageEvents();
    const h = standInHelper();
    const updates = [];
    const watch = watchStatus((u) => { updates.push(u.connection); }, { interval: 2000, maxInterval: 16000 });
    try {
      await settle();
      assert.deepEqual(updates, ['not-running']);
      assert.equal(looks(), 1);
      // The first minute: one look every 2 s.
      assert.equal(await looksDuring(58000), 29);
      // Then the waits double up to maxInterval: 4, 8, 16, 16 s.
      assert.equal(await looksDuring(60000), 5);
      for (const [what, poke] of [['focus', page.focus], ['shown', page.show], ['start link', page.startLink]]) {
        const before = looks();
        poke();
        await settle();
        assert.equal(looks(), before + 1, `no look at once on ${what}`);
      }
      // The start link began a new first minute.
      assert.equal(await looksDuring(10000), 5);

      h.up = true;
      assert.equal(await looksDuring(2000), 1);
      assert.equal(updates.at(-1), 'connected');
      assert.equal(h.streams.length, 1);
      // Connected: nothing is asked, whatever happens, and each change arrives as it is sent.
      page.focus();
      page.show();
      assert.equal(await looksDuring(40000, 1000), 0);
      const seen = [];
      const watch2 = watchStatus((u) => { seen.push(u.status?.game); });
      await settle();
      h.streams.at(-1).send(': keep-alive\n\n');
      h.change({ game: 'running' });
      await settle();
      assert.deepEqual(seen.slice(-1), ['running']);
      watch2.stop();

      // The helper quits: its stream ends, the watch looks at once, finds nothing and says so.
      h.up = false;
      h.streams[0].end();
      await settle();
      assert.equal(updates.at(-1), 'not-running');
      // It comes back: found within one look.
      h.up = true;
      assert.equal(await looksDuring(2000), 1);
      assert.equal(updates.at(-1), 'connected');
    } finally {
      watch.stop();
    }
    const after = requests.length;
    mock.timers.tick(120000);
    await settle();
    assert.equal(requests.length, after, 'asked after stop()');
  });

  it('polls a helper without the stream; a silent stream is given up and reconnected', async () => {
    permissionState(null);
    pageEvents();
    const h = standInHelper({ events: false });
    h.up = true;
    const updates = [];
    let watch = watchStatus((u) => { updates.push(u.connection); }, { interval: 2000 });
    await settle();
    assert.deepEqual(requests.map((r) => new URL(r.url).pathname), ['/v1/events', '/v1/status']);
    await looksDuring(10000);
    assert.deepEqual(requests.slice(2).map((r) => new URL(r.url).pathname), Array(5).fill('/v1/status'));
    // A save 14.5 s ago is ready in half a second: read right then, not at the next interval.
    h.record = status('processing', Date.now() - 14500);
    watch.refresh();  // the read that sees it
    await settle();
    assert.equal(await looksDuring(750), 1, 'not read again when the roster became ready');
    // Past that moment (the stand-in's record never gets ready), the interval holds.
    assert.equal(await looksDuring(1750), 0);
    assert.equal(await looksDuring(250), 1);
    watch.stop();

    requests = [];
    const s = standInHelper();
    s.up = true;
    watch = watchStatus((u) => { updates.push(u.connection); });
    try {
      await settle();
      assert.equal(s.streams.length, 1);
      // Comments keep it alive; 45 s of nothing ends it, and a new one is asked for.
      for (let i = 0; i < 8; i++) {
        await looksDuring(15000, 1000);
        s.streams[0].send(':\n\n');
      }
      assert.equal(s.streams.length, 1);
      await looksDuring(46000, 1000);
      assert.equal(s.streams.length, 2);
    } finally {
      watch.stop();
    }
  });

  it('while the permission is to be asked, asks nothing until it is granted', async () => {
    // A module of its own: connect() in an earlier test opened the other one's gate for good.
    const { watchStatus } = await import(`${pathToFileURL(MODULE)}?fresh`);
    inPage('https://vantoria.example');
    let state = 'prompt';
    const change = new EventTarget();
    Object.defineProperty(globalThis, 'navigator', { configurable: true, writable: true, value: { permissions: {
      query: async ({ name }) => {
        if (name !== 'loopback-network') throw new TypeError(`unknown permission ${name}`);
        return Object.assign(change, { state });
      },
    } } });
    pageEvents();
    const h = standInHelper();
    h.up = true;
    const updates = [];
    const watch = watchStatus((u) => { updates.push(u.connection); });
    try {
      await settle();
      assert.equal(await looksDuring(10000), 0);
      assert.deepEqual(updates, ['permission']);
      // The user allowed it in the site's settings: the watch connects.
      state = 'granted';
      change.dispatchEvent(new Event('change'));
      await settle();
      assert.equal(updates.at(-1), 'connected');
    } finally {
      watch.stop();
    }
  });
});

describe('a reply that stalls part way', () => {
  // A real server (the module's own fetch() reads it) that sends a reply's head and the first
  // bytes of its body, then nothing more, for every request until `answering` is set.
  let server;
  let base;
  let answering;
  let headsSent;
  let onHead;
  beforeEach(async () => {
    answering = false;
    headsSent = 0;
    onHead = () => {};
    server = http.createServer((req, res) => {
      // A helper without the event stream, which the watch polls.
      if (req.url === '/v1/events') {
        res.writeHead(404, { 'Content-Type': 'application/json' }).end('{"error":"not found"}');
        return;
      }
      if (answering) {
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(status('ready', 5)));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '400', 'X-File-Modified': '1' });
      res.write('{"app":"Mirel');
      headsSent++;
      onHead();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `http://127.0.0.1:${server.address().port}`;
  });
  afterEach(async () => {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  });

  // Fails the test, instead of hanging it, when `promise` does not settle within a generous bound.
  function settles(promise) {
    let timer;
    const bound = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('the call was still pending after 30 s')), 30000);
    });
    return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
  }

  for (const [name, call] of [
    ['readStatus', (options) => helper.readStatus(options)],
    ['fetchFile', (options) => helper.fetchFile('PlayerModel.dat', options)],
  ]) {
    it(`${name} ends by its timeout, and by its abort signal, while the body is missing`, async () => {
      await assert.rejects(settles(call({ helper: base, timeout: 300 })),
        { name: 'MirelHelperError', reason: 'error', status: 200 });
      const controller = new AbortController();
      const stop = new Error('the page was left');
      onHead = () => setImmediate(() => controller.abort(stop));
      await assert.rejects(settles(call({ helper: base, timeout: 600000, signal: controller.signal })),
        (e) => e === stop);
      assert.equal(headsSent, 2);
    });
  }

  it('watchStatus polls on after a stalled reply', async () => {
    const updates = [];
    let seenConnected;
    const connected = new Promise((resolve) => { seenConnected = resolve; });
    const watch = watchStatus((u) => {
      updates.push(u.connection);
      if (u.connection === 'connected') seenConnected();
      else answering = true;  // the helper is back to normal after the first stall
    }, { helper: base, interval: 50, timeout: 300 });
    try {
      await settles(connected);
    } finally {
      watch.stop();
    }
    assert.deepEqual(updates.slice(0, 2), ['error', 'connected']);
  });
});

describe('the type declaration', () => {
  it('compiles, in strict mode, with a typed use of the module, and declares what the module exports', async () => {
    const ts = (await import('typescript')).default;
    const dts = join(CLIENT_DIR, 'mirel-helper.d.ts');
    const program = ts.createProgram([join(ROOT, 'tests', 'browser', 'module-use.ts')], {
      noEmit: true, strict: true, skipLibCheck: true, target: ts.ScriptTarget.ES2022,
      module: ts.ModuleKind.ES2022, moduleResolution: ts.ModuleResolutionKind.Bundler,
      lib: ['lib.es2022.d.ts', 'lib.dom.d.ts'],
    });
    const problems = ts.getPreEmitDiagnostics(program).map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n')
      + (d.file ? ` (${d.file.fileName}:${d.file.getLineAndCharacterOfPosition(d.start).line + 1})` : ''));
    assert.deepEqual(problems, []);

    const checker = program.getTypeChecker();
    const declared = checker.getExportsOfModule(checker.getSymbolAtLocation(program.getSourceFile(dts)))
      .filter((s) => s.flags & ts.SymbolFlags.Value).map((s) => s.name).sort();
    assert.deepEqual(declared, Object.keys(helper).sort());
  });
});
