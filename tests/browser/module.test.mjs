// The client module apart from any browser: its diagnosis, its roster fetch and its polling,
// against a stand-in fetch(), Permissions API and document; and its type declaration, checked by
// the TypeScript compiler against a typed use of the module and against what the module exports.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, it, mock } from 'node:test';
import { pathToFileURL } from 'node:url';
import { CLIENT_DIR, ROOT } from './support.mjs';

const MODULE = join(CLIENT_DIR, 'mirel-helper.js');
const helper = await import(pathToFileURL(MODULE));
const { MirelHelperError, diagnose, fetchRoster, watchStatus } = helper;

const realFetch = globalThis.fetch;
const realNavigator = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
let requests;

// fetch() answered by `handler(url, init)`: a Response, 'fail' (a network error) or 'hang'
// (no answer until the request is aborted).
function standInFetch(handler) {
  globalThis.fetch = (url, init = {}) => {
    requests.push({ url: String(url), mode: init.mode ?? 'cors', method: init.method ?? 'GET' });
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

beforeEach(() => { requests = []; });
afterEach(() => {
  globalThis.fetch = realFetch;
  if (realNavigator) Object.defineProperty(globalThis, 'navigator', realNavigator);
  else delete globalThis.navigator;
  delete globalThis.document;
});

describe('diagnose', () => {
  // The no-cors probe's outcome and the permission's state, and what they add up to.
  const cases = [
    ['answers', 'denied', 'refused'],
    ['answers', null, 'refused'],
    ['fail', 'denied', 'blocked'],
    ['fail', 'prompt', 'not-running'],
    ['fail', 'granted', 'not-running'],
    ['fail', null, 'not-running'],
    ['hang', 'prompt', 'blocked'],
    ['hang', 'denied', 'blocked'],
    ['hang', null, 'not-running'],
  ];
  for (const [probe, permission, want] of cases) {
    it(`probe ${probe}, permission ${permission}: ${want}`, async () => {
      permissionState(permission);
      standInFetch(() => (probe === 'answers' ? new Response(null, { status: 200 }) : probe));
      assert.equal(await diagnose({ timeout: 50 }), want);
      assert.deepEqual(requests.map((r) => [r.url, r.mode]), [['http://127.0.0.1:47313/v1/status', 'no-cors']]);
    });
  }

  it('a request that timed out is not probed again: the permission decides', async () => {
    permissionState('prompt');
    standInFetch(() => 'fail');
    assert.equal(await diagnose({ timedOut: true }), 'blocked');
    assert.deepEqual(requests, []);
  });

  it('a failed request is thrown with the diagnosis; an error reply with the helper\'s text', async () => {
    permissionState(null);
    standInFetch((url, init) => (init.mode === 'no-cors' ? new Response(null) : 'fail'));
    await assert.rejects(helper.readStatus(), (e) => e instanceof MirelHelperError && e.reason === 'refused');
    standInFetch(() => json({ error: "Invokers: Titan Legacy isn't installed on this PC" }, 404));
    await assert.rejects(helper.launchGame(), { name: 'MirelHelperError', reason: 'error', status: 404,
      message: "Invokers: Titan Legacy isn't installed on this PC" });
    assert.deepEqual(requests.at(-1), { url: 'http://127.0.0.1:47313/v1/launch-game', mode: 'cors', method: 'POST' });
  });
});

describe('fetchRoster', () => {
  const status = (state, saved) => ({ app: 'Mirel Helper', version: '0.8.0', platform: 'linux', path: '/x',
    found: saved !== null, saved, state, game: 'stopped', launcher: false });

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
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  const settle = () => new Promise((resolve) => setImmediate(resolve));

  it('backs off while the helper is absent, keeps pace while it answers, pauses while hidden', async () => {
    permissionState(null);
    const doc = new EventTarget();
    doc.visibilityState = 'visible';
    globalThis.document = doc;
    let up = false;
    standInFetch(() => (up ? json({ state: 'missing' }) : 'fail'));
    const updates = [];
    const watch = watchStatus((u) => { updates.push(u.connection); }, { interval: 1000, maxInterval: 8000 });

    // The next update comes exactly `ms` after the last one.
    async function nextUpdateAfter(ms) {
      const before = updates.length;
      mock.timers.tick(ms - 1);
      await settle();
      assert.equal(updates.length, before, `an update came before ${ms} ms`);
      mock.timers.tick(1);
      await settle();
      assert.equal(updates.length, before + 1, `no update after ${ms} ms`);
    }

    await settle();
    assert.deepEqual(updates, ['not-running']);
    for (const ms of [2000, 4000, 8000, 8000]) await nextUpdateAfter(ms);
    up = true;
    await nextUpdateAfter(8000);
    assert.equal(updates.at(-1), 'connected');
    await nextUpdateAfter(1000);

    doc.visibilityState = 'hidden';
    doc.dispatchEvent(new Event('visibilitychange'));
    const whileHidden = requests.length;
    mock.timers.tick(120000);
    await settle();
    assert.equal(requests.length, whileHidden, 'polled while hidden');

    const beforeShown = updates.length;
    doc.visibilityState = 'visible';
    doc.dispatchEvent(new Event('visibilitychange'));
    await settle();
    assert.equal(updates.length, beforeShown + 1, 'no read when the page showed again');
    await nextUpdateAfter(1000);

    watch.stop();
    const afterStop = requests.length;
    mock.timers.tick(120000);
    await settle();
    assert.equal(requests.length, afterStop, 'polled after stop()');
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
