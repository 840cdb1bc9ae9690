// The helper's API as a browser lets pages use it, in Chromium and in Firefox: the reference page
// (built on the client module) from the two development origins, a page of another origin, the
// page treated as a public site (local network access), and a page whose host name was rebound
// to 127.0.0.1. Every browser connection to the helper goes through a tap, so each test can tell
// what reached the helper and what it answered, apart from what the page could read.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { readFileSync, utimesSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import {
  BROWSERS, HELPER_PORT, THREE_REQUESTS, Tap, env, expectedSnapshots,
  fetchFromPage, launcherRecord, openBrowser, serveClient, waitForConnection,
} from './support.mjs';

const DEV_PORT = 4173;     // the port of the two allowed development origins
const OTHER_PORT = 4174;   // the same page, from an origin that the helper does not serve
const HELPER = `http://127.0.0.1:${HELPER_PORT}`;
const REFUSED_SITE = '{"error":"this site may not use Mirel Helper"}';
const WRONG_HOST = '{"error":"wrong host"}';
const TEST = { timeout: 180000 };

let tap;
const servers = [];

before(async () => {
  tap = await new Tap().start();
  servers.push(await serveClient(DEV_PORT), await serveClient(OTHER_PORT));
});

after(async () => {
  await Promise.all(servers.map((s) => s.close()));
  await tap?.close();
});

async function withBrowser(engine, options, body) {
  tap.reset();
  const browser = await openBrowser(engine, { tap, ...options });
  try {
    return await body(browser);
  } finally {
    await browser.close();
  }
}

// Under Wine a launch shows up in the stand-in launcher's record about a second after the reply;
// a launch that should not have happened is given that time to show.
async function assertNoLaunch(recordedBefore) {
  if (!env.record) return;
  await new Promise((r) => setTimeout(r, 3000));
  assert.deepEqual(launcherRecord().slice(recordedBefore), [], 'the launcher was asked to open');
}

async function waitUntil(predicate, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
  return true;
}

// Everything the reference page does from an origin that the helper serves: the status, the four
// files byte for byte with their times, and the launch; then, at the helper's side, that every
// request carried the page's origin, got it echoed back, and that none needed a preflight.
async function checkServedPage(browser, origin, screenshot) {
  const { page } = browser;
  const want = expectedSnapshots();
  await page.goto(`${origin}/`);
  await waitForConnection(browser, 'connected');

  const shown = await browser.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      helper: text('helper'), game: text('game'), launcher: text('launcher'),
      sync: document.getElementById('sync').dataset.state,
      saved: Number(document.getElementById('saved').dataset.ms), path: text('path'),
    };
  });
  assert.deepEqual(shown, {
    helper: `Mirel Helper 0.8.0 (${env.platform})`, game: 'Not running',
    launcher: env.launcherInstalled ? 'Installed' : 'Not installed',
    sync: 'ready', saved: want.saved, path: env.folder,
  });

  await browser.waitFor(() => window.mirelRoster.files.size === 4, null, 60000);
  const files = await browser.evaluate(async () => {
    const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
    const out = {};
    for (const [name, f] of window.mirelRoster.files) {
      const row = document.querySelector(`tr[data-file="${name}"]`);
      out[name] = {
        size: f.bytes.length,
        sha256: hex(await crypto.subtle.digest('SHA-256', f.bytes)),
        modified: f.modified,
        shown: [Number(row.dataset.bytes), Number(row.dataset.modified), row.cells[1].textContent],
      };
    }
    return out;
  });
  for (const [name, w] of want.files) {
    assert.deepEqual(files[name], {
      size: w.size, sha256: w.sha256, modified: w.modified,
      shown: [w.size, w.modified, `${w.size.toLocaleString('en-US')} bytes`],
    }, name);
  }

  // The launch follows the status: with the launcher the page offers "Launch", without it a link
  // to the game's site (and the helper is not asked to launch).
  const offered = await launchShown(browser);
  if (env.launcherInstalled) {
    assert.deepEqual(offered, { offer: 'launch', button: 'Launch', link: null });
    const launchesBefore = launcherRecord().length;
    await page.click('#launch');
    await page.waitForSelector('#launch-result[data-status]');
    const launch = await page.$eval('#launch-result', (e) => [e.dataset.status, e.textContent]);
    assert.deepEqual(launch, ['200', 'The game launcher is starting the game.']);
    assert.ok(await waitUntil(() => launcherRecord().length > launchesBefore),
      'the launcher was not asked to open anything');
    assert.match(launcherRecord().at(-1), /^invokers-titan-legacy:/);
  } else {
    assert.deepEqual(offered, { offer: 'get-game', button: null, link: GAME_SITE });
  }
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });

  await tap.idle();
  const seen = tap.seen();
  const paths = new Set(seen.map((x) => `${x.method} ${x.path}`));
  for (const name of want.files.keys()) assert.ok(paths.has(`GET /v1/file/${name}`), name);
  assert.ok(paths.has('GET /v1/status'));
  for (const x of seen) {
    const what = `${x.method} ${x.path}`;
    assert.equal(x.headers.host, `127.0.0.1:${HELPER_PORT}`, what);
    assert.equal(x.headers.origin, origin, what);
    assert.equal(x.responseHeaders['access-control-allow-origin'], origin, what);
  }
  // The launch is a request without preflight: the POST itself is the only non-GET request, and
  // it is sent only where the launcher is installed.
  assert.deepEqual(seen.filter((x) => x.method !== 'GET').map((x) => `${x.method} ${x.path}`),
    env.launcherInstalled ? ['POST /v1/launch-game'] : []);
}

const GAME_SITE = 'https://invokers.example/';

// What the page offers for starting the game: its launch area's offer, and the visible button's
// text and link's address (null when hidden).
function launchShown(browser) {
  return browser.evaluate(() => {
    const shown = (id) => {
      const e = document.getElementById(id);
      return e.checkVisibility() ? e : null;
    };
    return {
      offer: document.getElementById('launch-area').dataset.offer,
      button: shown('launch')?.textContent ?? null,
      link: shown('get-game')?.href ?? null,
    };
  });
}

// The 404 of a helper without the event stream, to the development origin.
function notFoundReply(origin) {
  const body = '{"error":"not found"}';
  return 'HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n' +
    `Access-Control-Allow-Origin: ${origin}\r\nVary: Origin\r\nConnection: close\r\n` +
    `Content-Length: ${body.length}\r\n\r\n${body}`;
}

// A status reply to the development origin, as the helper would send it, for a stand-in helper.
function statusReply(origin, more) {
  const body = JSON.stringify({ app: 'Mirel Helper', found: false, game: 'stopped', launcher: false,
    path: '/stand-in', platform: 'linux', saved: null, state: 'missing', version: '0.8.0', ...more });
  return 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n' +
    `Access-Control-Allow-Origin: ${origin}\r\nVary: Origin\r\nConnection: close\r\n` +
    `Content-Length: ${body.length}\r\n\r\n${body}`;
}

for (const engine of BROWSERS) describe(engine, () => {
  describe('the reference page from an allowed origin', () => {
    for (const origin of [`http://localhost:${DEV_PORT}`, `http://127.0.0.1:${DEV_PORT}`]) {
      it(`${origin}: status, the four files and the launch answer are readable`, TEST, () =>
        withBrowser(engine, {}, (browser) => checkServedPage(browser, origin,
          origin.includes('localhost') && env.artifacts
            ? join(env.artifacts, engine === 'chromium' ? 'client-ready.png' : `client-ready-${engine}.png`) : null)));
    }

    // The tap stands in for the helper, so that each status can be shown: as a helper without the
    // event stream, which the page polls; the rows do not depend on the build, so they run with
    // the native one only.
    it('offers "Launch", the game\'s site or nothing, as the status says',
      { ...TEST, skip: env.platform !== 'linux' && 'the same rows run with the native build' }, () =>
      withBrowser(engine, {}, async (browser) => {
        const origin = `http://localhost:${DEV_PORT}`;
        const rows = [
          [{ launcher: true }, { offer: 'launch', button: 'Launch', link: null }],
          [{ launcher: false }, { offer: 'get-game', button: null, link: GAME_SITE }],
          [{ launcher: true, game: 'running' }, { offer: 'none', button: null, link: null }],
          [{ launcher: false, game: 'running' }, { offer: 'none', button: null, link: null }],
        ];
        for (const [i, [status, want]] of rows.entries()) {
          tap.serve = (line) => (line.startsWith('GET /v1/status ') ? statusReply(origin, status)
            : line.startsWith('GET /v1/events ') ? notFoundReply(origin) : null);
          if (i === 0) {
            await browser.page.goto(`${origin}/`);
          } else {
            await browser.evaluate(() => { document.getElementById('launch-area').dataset.offer = 'stale'; });
            await browser.evaluate(() => window.mirelWatch.refresh());
          }
          await browser.waitFor(() => !['', 'stale'].includes(document.getElementById('launch-area').dataset.offer),
            null, 60000);
          assert.deepEqual(await launchShown(browser), want, JSON.stringify(status));
        }
      }));

    it('tells the user how to start the helper when nothing listens', TEST, () =>
      withBrowser(engine, {}, async (browser) => {
        // A port where nothing listens stands for a helper that is not running.
        await browser.page.goto(`http://localhost:${DEV_PORT}/?helper=http://127.0.0.1:47399`);
        await waitForConnection(browser, 'not-running');
        const link = await browser.evaluate(() => {
          const a = document.getElementById('start-link');
          return { shown: a.checkVisibility(), href: a.getAttribute('href') };
        });
        assert.ok(link.shown, 'the start link is hidden');
        assert.match(link.href, /^mirelhelper:/);
      }));
  });

  describe('the helper\'s event stream', () => {
    // Whether this build's helper has the stream: one from before it answers 404.
    const hasStream = () => new Promise((resolve) => {
      const req = http.get({ host: '127.0.0.1', port: HELPER_PORT, path: '/v1/events',
        headers: { Origin: `http://localhost:${DEV_PORT}` } }, (res) => {
        resolve(res.statusCode === 200);
        res.destroy();
      });
      req.on('error', () => resolve(false));
    });

    it('three tabs share one stream, and a save shows in each: processing, then the new files', TEST, async (t) => {
      if (!(await hasStream())) {
        t.skip('this helper has no event stream yet');
        return;
      }
      await withBrowser(engine, {}, async (browser) => {
        const origin = `http://localhost:${DEV_PORT}`;
        const tabs = [browser.page, await browser.newPage(), await browser.newPage()];
        for (const tab of tabs) {
          await tab.goto(`${origin}/`);
          await tab.waitForSelector('#connection[data-state="connected"]', { timeout: 60000 });
        }
        const streams = () => tap.seen().filter((x) => x.path === '/v1/events');
        assert.deepEqual(streams().map((x) => [x.status, x.responseHeaders['content-type'],
          x.responseHeaders['access-control-allow-origin']]), [[200, 'text/event-stream', origin]]);

        // A save of the roster: new bytes, now.
        const name = 'PlayerHeroesModel.dat';
        const path = join(env.snapshots, name);
        const original = readFileSync(path);
        const saved = Buffer.concat([original, Buffer.from('saved again')]);
        writeFileSync(path, saved);
        try {
          for (const tab of tabs) {
            await tab.waitForSelector('#sync[data-state="processing"]', { timeout: 30000 });
          }
          for (const tab of tabs) {
            const holds = (size) => window.mirelRoster.files.get('PlayerHeroesModel.dat')?.bytes.length === size;
            await (engine === 'firefox' ? tab.waitForFunction(holds, { timeout: 60000 }, saved.length)
              : tab.waitForFunction(holds, saved.length, { timeout: 60000 }));
          }
          assert.equal(streams().length, 1, 'more than one stream');
        } finally {
          // Back to the bytes the other tests expect, with a time that leaves the roster ready.
          writeFileSync(path, original);
          const old = new Date(Date.now() - 120000);
          utimesSync(path, old, old);
        }
      });
    });
  });

  describe('a page of another origin', () => {
    it('cannot read any reply, and its launch is refused before the helper acts', TEST, () =>
      withBrowser(engine, {}, async (browser) => {
        const origin = `http://127.0.0.1:${OTHER_PORT}`;
        const launchesBefore = launcherRecord().length;
        await browser.page.goto(`${origin}/`);
        await waitForConnection(browser, 'refused');

        const results = await fetchFromPage(browser.page, HELPER, THREE_REQUESTS);
        assert.deepEqual(results, THREE_REQUESTS.map(() => ({ error: 'TypeError' })));

        // All three reached the helper (a POST without body or headers goes without preflight)
        // and were refused with a 403 that carries no CORS header, which is why the page saw only
        // a TypeError. The page's own no-cors probes carry no Origin and are not counted here.
        await tap.idle();
        const fromPage = tap.seen().filter((x) => x.headers.origin === origin);
        const paths = new Set(fromPage.map((x) => `${x.method} ${x.path}`));
        for (const r of THREE_REQUESTS) assert.ok(paths.has(`${r.method ?? 'GET'} ${r.path}`), r.path);
        for (const x of fromPage) {
          assert.deepEqual([x.status, x.body, x.responseHeaders['access-control-allow-origin']],
            [403, REFUSED_SITE, undefined], `${x.method} ${x.path}`);
        }
        assert.ok(!tap.seen().some((x) => x.method === 'OPTIONS'), 'a preflight was sent');
        await assertNoLaunch(launchesBefore);
      }));
  });

  describe('the reference page as a public site', () => {
    // The page's own server is declared public, as the real site is; the helper stays loopback.
    const origin = `http://127.0.0.1:${DEV_PORT}`;
    const publicSite = `127.0.0.1:${DEV_PORT}`;
    const permission = (browser) => browser.evaluate(
      async () => (await navigator.permissions.query({ name: 'loopback-network' })).state);

    // Chromium without the permission (headless, no one to ask) and Firefox once the user said
    // no: requests fail at once, and the page reads the permission as "denied".
    async function checkBlocked(browser, t) {
      const launchesBefore = launcherRecord().length;
      await browser.page.goto(`${origin}/`);
      await waitForConnection(browser, 'blocked');
      const results = await fetchFromPage(browser.page, HELPER, THREE_REQUESTS);
      assert.deepEqual(results, THREE_REQUESTS.map(() => ({ error: 'TypeError' })));
      assert.equal(await permission(browser), 'denied');

      await tap.idle();
      t.diagnostic(`connections that ${engine} opened to the helper's address: ${tap.connections}`);
      assert.deepEqual(tap.seen(), [], 'requests reached the helper');
      await assertNoLaunch(launchesBefore);
    }

    if (engine === 'chromium') {
      it('without local network permission, no request reaches the helper', TEST, (t) =>
        withBrowser(engine, { publicSite }, (browser) => checkBlocked(browser, t)));
    } else {
      // Firefox asks the user whether the site may reach this PC and holds the request until the
      // answer; headless, nobody answers. (The page's host name is 127.0.0.1, so the module takes
      // it for a page that needs no permission and asks at once.) The module gives its request
      // up after its timeout, and with the permission still "prompt" shows "permission": the
      // browser waits for the user (a request that had failed instead would have read as "not
      // running"). Requests made while the question is open are held too, or fail at once; none
      // is answered, and none reaches the helper.
      it('asks the user first: requests wait for the answer and none reaches the helper', TEST, (t) =>
        withBrowser(engine, { publicSite }, async (browser) => {
          await browser.page.goto(`${origin}/`);
          await browser.evaluate(({ base, requests }) => {
            window.held = requests.map(({ path, method = 'GET' }) => {
              const r = { state: 'pending' };
              fetch(base + path, { method }).then(() => { r.state = 'answered'; },
                (e) => { r.state = e.name; });
              return r;
            });
          }, { base: HELPER, requests: THREE_REQUESTS });
          await waitForConnection(browser, 'permission');
          assert.equal(await permission(browser), 'prompt');
          const held = await browser.evaluate(() => window.held.map((r) => r.state));
          t.diagnostic(`the page's own requests while Firefox asks: ${held.join(', ')}`);
          for (const state of held) assert.ok(['pending', 'TypeError'].includes(state), state);
          await tap.idle();
          t.diagnostic(`connections that ${engine} opened to the helper's address: ${tap.connections}`);
          assert.deepEqual(tap.seen(), [], 'requests reached the helper');
        }));

      it('once the user said no, no request reaches the helper', TEST, (t) =>
        withBrowser(engine, { publicSite }, async (browser) => {
          await browser.setLocalNetwork(origin, 'denied');
          await checkBlocked(browser, t);
        }));
    }

    it('with local network permission granted, everything works', TEST, () =>
      withBrowser(engine, { publicSite }, async (browser) => {
        await browser.setLocalNetwork(origin, 'granted');
        await checkServedPage(browser, origin);
      }));
  });

  describe('a page whose host name is rebound to 127.0.0.1', () => {
    // evil.example resolves to 127.0.0.1; its connections to the helper's port go through the tap.
    const rebound = ['evil.example'];
    const helper = `http://evil.example:${HELPER_PORT}`;

    function assertWrongHost(seen) {
      assert.ok(seen.length >= THREE_REQUESTS.length, `only ${seen.length} requests reached the helper`);
      for (const x of seen) {
        assert.deepEqual([x.headers.host, x.status, x.body, x.responseHeaders['access-control-allow-origin']],
          [`evil.example:${HELPER_PORT}`, 403, WRONG_HOST, undefined], `${x.method} ${x.path}`);
      }
    }

    it('from another port: the helper answers "wrong host", which the page cannot read', TEST, () =>
      withBrowser(engine, { rebound }, async (browser) => {
        await browser.page.goto(`http://evil.example:${OTHER_PORT}/?helper=${helper}`);
        // Firefox reads the loopback permission as still to be asked for a page of that name,
        // and the page waits for a click on its Connect button before it asks anything.
        await browser.page.waitForSelector('#connection[data-state="refused"], #connection[data-state="permission"]',
          { timeout: 60000 });
        if (await browser.evaluate(() => document.getElementById('connection').dataset.state === 'permission')) {
          await browser.page.click('#connect');
        }
        await waitForConnection(browser, 'refused');
        const results = await fetchFromPage(browser.page, helper, THREE_REQUESTS);
        assert.deepEqual(results, THREE_REQUESTS.map(() => ({ error: 'TypeError' })));
        await tap.idle();
        assertWrongHost(tap.seen());
      }));

    it("from the helper's own origin: same-origin reads get only \"wrong host\"", TEST, () =>
      withBrowser(engine, { rebound }, async (browser) => {
        // A rebinding attack's page: it was loaded from the attacker's server under the helper's
        // origin, then the name was rebound to 127.0.0.1. Its requests are same-origin, so CORS
        // does not stop it reading the replies: only the host check stands between it and the
        // status. Here the tap plays the attacker's server for the page itself, so that the browser
        // sees the page come from a loopback address; a page with no address at all (one that
        // the driver fulfils) would count as public and be stopped by Chromium before the helper.
        const html = '<!doctype html><title>rebound</title>';
        tap.serve = (requestLine) => (requestLine === 'GET / HTTP/1.1'
          ? 'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n' +
            `Content-Length: ${html.length}\r\n\r\n${html}` : null);
        await browser.page.goto(`${helper}/`);
        const results = await fetchFromPage(browser.page, '', THREE_REQUESTS);
        assert.deepEqual(results, THREE_REQUESTS.map(() => ({ status: 403, body: WRONG_HOST, modified: null })));
        await tap.idle();
        assertWrongHost(tap.seen());
      }));
  });
});
