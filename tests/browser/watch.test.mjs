// The client module's connection in real browsers, against a stand-in helper (support.mjs) that
// has the event stream and can be stopped, started, or replaced by a squatter that redirects:
// one stream for all tabs of a browser and its hand-over when the holding tab closes; finding a
// helper that starts; no redirect followed; no request before the loopback permission is asked,
// and the reference page's "Connect to Mirel Helper" button and its help for a blocked site.
//
// The page is served on a port of its own (not the development origins' 4173, which the tests
// against the real helper use at the same time); the stand-in serves any origin.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { BROWSERS, StandInHelper, openBrowser, serveClient } from './support.mjs';

const PAGE_PORT = 4175;
const PAGE = `http://127.0.0.1:${PAGE_PORT}`;
// A host name of a public site, resolved to this PC, whose server the browser counts as public.
const SITE = `http://site.test:${PAGE_PORT}`;
const publicSite = `127.0.0.1:${PAGE_PORT}`;
const TEST = { timeout: 180000 };

let server;
before(async () => { server = await serveClient(PAGE_PORT); });
after(async () => { await server?.close(); });

async function withStandIn(engine, standInOptions, browserOptions, body) {
  const helper = await new StandInHelper({ anyOrigin: true, ...standInOptions }).start();
  const browser = await openBrowser(engine, { tap: helper, ...browserOptions });
  try {
    return await body(browser, helper);
  } finally {
    await browser.close();
    await helper.stop();
  }
}

const shows = (page, state, timeout = 60000) =>
  page.waitForSelector(`#connection[data-state="${state}"]`, { timeout });
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const visible = (page, id) => page.evaluate((i) => document.getElementById(i).checkVisibility(), id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitUntil(predicate, what, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(100);
  }
}

// Records the options of every fetch() of the page, before the page's own scripts run.
const RECORD_FETCH = () => {
  window.fetchOptions = [];
  const original = window.fetch;
  window.fetch = function (input, init) {
    window.fetchOptions.push({ url: String(input), redirect: init?.redirect ?? null,
      targetAddressSpace: init?.targetAddressSpace ?? null });
    return original.call(this, input, init);
  };
};

for (const engine of BROWSERS) describe(engine, () => {
  it('tabs share one stream; another tab takes it over when its tab closes', TEST, () =>
    withStandIn(engine, {}, {}, async (browser, helper) => {
      const tabs = [browser.page, await browser.newPage(), await browser.newPage()];
      for (const tab of tabs) {
        await tab.goto(`${PAGE}/`);
        await shows(tab, 'connected');
      }
      await waitUntil(async () => (await text(tabs[2], 'game')) === 'Not running', 'the third tab has no status');
      assert.equal(helper.count('/v1/events'), 1, 'more than one stream');

      helper.change({ game: 'running' });
      for (const tab of tabs) await waitUntil(async () => (await text(tab, 'game')) === 'Running', 'a change not shown');

      // Idle: nothing is asked while the stream is open; the page's "(N s ago)" goes on counting.
      const before = helper.requests.length;
      // (The last tab opened: Firefox shows one tab at a time, and a hidden tab's times wait.)
      const agoShown = async () => Number(/\((\d+) s ago\)/.exec(await text(tabs[2], 'saved'))?.[1]);
      const ago = await agoShown();
      await sleep(3000);
      assert.deepEqual(helper.requests.slice(before), [], 'requests while idle');
      assert.ok(await agoShown() >= ago + 2, `the time shown stood still at ${ago} s ago`);

      await tabs[0].close();
      await waitUntil(() => helper.count('/v1/events') === 2, 'no tab took the stream over');
      helper.change({ game: 'stopped' });
      for (const tab of tabs.slice(1)) {
        await waitUntil(async () => (await text(tab, 'game')) === 'Not running', 'a change after the hand-over not shown');
      }
      assert.equal(helper.count('/v1/events'), 2);
    }));

  it('finds the helper once it starts, and the stream again after a restart', TEST, () =>
    withStandIn(engine, {}, {}, async (browser, helper) => {
      await helper.stop();
      const { page } = browser;
      await page.goto(`${PAGE}/`);
      await shows(page, 'not-running');
      assert.ok(await visible(page, 'start-link'));
      await helper.start();
      await shows(page, 'connected', 30000);
      // Quit and started again: the page says so, then finds it.
      await helper.stop();
      await shows(page, 'not-running', 30000);
      await helper.start();
      await shows(page, 'connected', 30000);
    }));

  it('follows no redirect: a squatter\'s redirect to another local server gives nothing of it', TEST, async () => {
    const other = await new StandInHelper({ anyOrigin: true, files: { 'PlayerModel.dat': 'not the player\'s' } }).start();
    other.record.path = '/the-other-server';
    try {
      await withStandIn(engine, { redirect: `http://127.0.0.1:${other.port}` }, {}, async (browser, squatter) => {
        const { page } = browser;
        await page.goto(`${PAGE}/`);
        // The diagnosis's no-cors probe, which alone follows redirects, finds that something
        // answered: not the helper, which would have served this page.
        await shows(page, 'refused');
        const got = await page.evaluate(async () => {
          const m = await import('./mirel-helper.js');
          const out = [];
          for (const call of [() => m.readStatus(), () => m.fetchFile('PlayerModel.dat'), () => m.fetchRoster()]) {
            try {
              out.push({ value: JSON.stringify(await call()) });
            } catch (e) {
              out.push({ reason: e.reason });
            }
          }
          return out;
        });
        assert.deepEqual(got, [{ reason: 'refused' }, { reason: 'refused' }, { reason: 'refused' }]);
        assert.ok(squatter.requests.length > 0, 'the squatter was not asked');
        // Only the opaque probes reached the other server: no request whose reply the page reads.
        const followed = other.requests.map((r) => `${r.method} ${r.path}`);
        assert.deepEqual([...new Set(followed)], followed.length ? ['GET /v1/status'] : [], 'a redirect was followed');
        assert.ok(squatter.requests.some((r) => r.path === '/v1/file/PlayerModel.dat'), 'no file asked for');
        assert.notEqual(await text(page, 'path'), '/the-other-server');
      });
    } finally {
      await other.stop();
    }
  });

  describe('a public site and the loopback permission', () => {
    const rebound = ['site.test'];

    it('still to be asked: no request on load; the page offers "Connect to Mirel Helper"', TEST, () =>
      withStandIn(engine, {}, { rebound, publicSite, secure: [SITE] }, async (browser, helper) => {
        const { page } = browser;
        await page.goto(`${SITE}/`);
        await shows(page, 'permission');
        assert.equal(await browser.evaluate(async () => (await navigator.permissions.query({ name: 'loopback-network' })).state), 'prompt');
        assert.ok(await visible(page, 'connect'), 'no Connect button');
        assert.equal(await text(page, 'connect'), 'Connect to Mirel Helper');
        // Looks again on focus and visibility do not ask either.
        await browser.evaluate(() => { window.dispatchEvent(new Event('focus')); document.dispatchEvent(new Event('visibilitychange')); });
        await sleep(3000);
        assert.deepEqual(helper.requests, [], 'a request before the user asked to connect');
        if (engine === 'chromium') {
          // The click lets the browser ask; headless Chromium cannot show its question and
          // answers no at once: the page then shows how to allow the site.
          await page.click('#connect');
          await shows(page, 'blocked');
          assert.equal(await browser.evaluate(async () => (await navigator.permissions.query({ name: 'loopback-network' })).state), 'denied');
          assert.match(await text(page, 'connection'), /Apps on device/);
          assert.match(await text(page, 'connection'), /Device apps and services/);
          assert.deepEqual(helper.requests, [], 'a request reached the helper');
        }
      }));

    it('allowed: the page connects on load, every request marked for the loopback address space', TEST, () =>
      withStandIn(engine, {}, { rebound, publicSite, secure: [SITE] }, async (browser, helper) => {
        await browser.setLocalNetwork(SITE, 'granted');
        const { page } = browser;
        if (engine === 'chromium') await browser.context.addInitScript(RECORD_FETCH);
        await page.goto(`${SITE}/`);
        await shows(page, 'connected');
        assert.equal(helper.count('/v1/events'), 1);
        if (engine === 'chromium') {
          await waitUntil(() => helper.count('/v1/status') >= 2, 'no roster fetched');
          const options = await browser.evaluate(() => window.fetchOptions);
          assert.ok(options.length >= 6, JSON.stringify(options));
          for (const o of options) assert.deepEqual([o.redirect, o.targetAddressSpace], ['error', 'loopback'], o.url);
        }
      }));

    if (engine === 'firefox') {
      it('refused by the user: the page shows how to allow the site, and nothing reaches the helper', TEST, () =>
        withStandIn(engine, {}, { rebound, publicSite, secure: [SITE] }, async (browser, helper) => {
          await browser.setLocalNetwork(SITE, 'denied');
          await browser.page.goto(`${SITE}/`);
          await shows(browser.page, 'blocked');
          assert.match(await text(browser.page, 'connection'), /Device apps and services/);
          assert.deepEqual(helper.requests, []);
        }));
    } else {
      // Headless Chromium cannot show its question, so the user's "Allow" is played by a stand-in
      // Permissions API: it reads "prompt" until the click, while the real permission is granted.
      it('asked from the click and allowed: the page connects', TEST, () =>
        withStandIn(engine, {}, { rebound, publicSite, secure: [SITE] }, async (browser, helper) => {
          await browser.setLocalNetwork(SITE, 'granted');
          await browser.context.addInitScript(() => {
            const query = navigator.permissions.query.bind(navigator.permissions);
            navigator.permissions.query = async (descriptor) => {
              const real = await query(descriptor);
              if (window.userAllowed) return real;
              return Object.assign(new EventTarget(), { name: real.name, state: 'prompt' });
            };
            document.addEventListener('click', () => { window.userAllowed = true; }, true);
          });
          const { page } = browser;
          await page.goto(`${SITE}/`);
          await shows(page, 'permission');
          await sleep(1000);
          assert.deepEqual(helper.requests, []);
          await page.click('#connect');
          await shows(page, 'connected');
          assert.ok(helper.count('/v1/events') >= 1);
        }));
    }
  });
});
