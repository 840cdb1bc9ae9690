// What the browser tests share: Debian's chromium driven by playwright-core and Debian's
// firefox-esr driven by puppeteer-core over WebDriver BiDi, behind one small interface; the
// reference page served by Python's one-line static server; and a tap that records every exchange
// between the browser and the helper.
//
// Environment (set by tests/e2e/test_browser.py, which starts the helper):
//   MIREL_BROWSER_SNAPSHOTS   the snapshot folder as a Unix path (the expected bytes and times)
//   MIREL_BROWSER_FOLDER      the folder as the helper was given it (the status record's "path")
//   MIREL_BROWSER_PLATFORM    the status record's "platform": "linux" or "windows"
//   MIREL_BROWSER_LAUNCHER    "installed" when a launcher is registered, otherwise "missing"
//   MIREL_BROWSER_RECORD      optional: the file where the stand-in launcher records its links
//   MIREL_BROWSER_ARTIFACTS   optional: a folder for screenshots
//   MIREL_BROWSERS            optional: the browsers to run, "chromium,firefox" when unset
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const CLIENT_DIR = join(ROOT, 'examples', 'client');
export const HELPER_PORT = 47313;
export const SNAPSHOT_FILES = ['PlayerHeroesModel.dat', 'PlayerAnimasModel.dat', 'PlayerModel.dat',
  'PlayerRelicsModel.dat'];
export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const FIREFOX = process.env.FIREFOX ?? '/usr/bin/firefox-esr';
export const BROWSERS = (process.env.MIREL_BROWSERS ?? 'chromium,firefox').split(',').filter(Boolean);

// Without the background-networking switches Chromium dials out at start, which this machine's
// closed network refuses; a fresh profile per browser keeps permissions and caches apart.
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];

export const env = {
  snapshots: process.env.MIREL_BROWSER_SNAPSHOTS,
  folder: process.env.MIREL_BROWSER_FOLDER ?? process.env.MIREL_BROWSER_SNAPSHOTS,
  platform: process.env.MIREL_BROWSER_PLATFORM ?? 'linux',
  launcherInstalled: process.env.MIREL_BROWSER_LAUNCHER === 'installed',
  record: process.env.MIREL_BROWSER_RECORD,
  artifacts: process.env.MIREL_BROWSER_ARTIFACTS,
};

// ---- Expected answers ------------------------------------------------------------------------

// Each snapshot file's bytes (as a SHA-256), size and modification time in whole milliseconds,
// read from the folder that the helper serves.
export function expectedSnapshots() {
  const files = new Map();
  for (const name of SNAPSHOT_FILES) {
    const path = join(env.snapshots, name);
    const bytes = readFileSync(path);
    const { mtimeNs } = statSync(path, { bigint: true });
    files.set(name, {
      size: bytes.length,
      sha256: createHash('sha256').update(bytes).digest('hex'),
      modified: Number(mtimeNs / 1_000_000n),
    });
  }
  // The last-saved time is that of the newer of the two roster files.
  const saved = Math.max(files.get(SNAPSHOT_FILES[0]).modified, files.get(SNAPSHOT_FILES[1]).modified);
  return { files, saved };
}


// The lines that the stand-in launcher recorded so far (one per link it was asked to open).
export function launcherRecord() {
  if (!env.record || !existsSync(env.record)) return [];
  return readFileSync(env.record, 'utf8').split('\n').filter(Boolean);
}

// ---- The reference page's static server -------------------------------------------------------

// The page served the way its README tells site developers to serve it.
export async function serveClient(port) {
  const python = process.env.PYTHON ?? 'python3';
  const proc = spawn(python, ['-m', 'http.server', String(port), '-d', CLIENT_DIR],
    { stdio: ['ignore', 'ignore', 'ignore'] });
  const deadline = Date.now() + 60000;
  while (!(await canConnect(port))) {
    if (proc.exitCode !== null) throw new Error(`static server on port ${port} exited with ${proc.exitCode}`);
    if (Date.now() > deadline) throw new Error(`static server on port ${port} did not start`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    close: () => new Promise((resolve) => {
      if (proc.exitCode !== null) return resolve();
      proc.once('exit', resolve);
      proc.kill();
    }),
  };
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// ---- The tap between browser and helper --------------------------------------------------------

// A TCP relay in front of the helper. Chromium is told to dial it in place of 127.0.0.1:47313
// (a host-resolver rule), while the URL, and so the Host header and the Origin, stay those of
// the helper. It passes bytes through unchanged and keeps a copy of each exchange. It dials the
// helper only once the browser has sent a byte, so a connection that the browser opens and
// abandons without a request never reaches the helper.
//
// `serve`, when set, may answer a connection itself: it gets the request line of the
// connection's first bytes and returns a complete HTTP reply, or null to relay as usual. That is
// the server that held a host name before the name was rebound to the helper's address.
export class Tap {
  constructor(upstreamPort = HELPER_PORT) {
    this.upstreamPort = upstreamPort;
    this.connections = 0;   // accepted from the browser
    this.exchanges = [];    // those that carried bytes and were relayed to the helper
    this.serve = null;
    this.open = 0;
    this.idleWaiters = [];
  }

  async start() {
    this.server = net.createServer((client) => this.relay(client));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  close() {
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  reset() {
    this.connections = 0;
    this.exchanges = [];
    this.serve = null;
  }

  relay(client) {
    this.connections++;
    this.open++;
    let sockets = 1;
    let counted = true;  // an event stream runs as long as the page: idle() does not wait for it
    const uncount = () => {
      if (counted && (counted = false, --this.open === 0)) this.idleWaiters.splice(0).forEach((w) => w());
    };
    const closed = () => {
      if (--sockets === 0) uncount();
    };
    let upstream = null;
    let raw = null;
    client.on('data', (chunk) => {
      if (!upstream) {
        const line = chunk.toString('latin1').split('\r\n', 1)[0];
        if (line.startsWith('GET /v1/events ')) uncount();
        const own = this.serve?.(line);
        if (own) {
          client.end(own);
          return;
        }
        raw = { request: [], response: [] };
        this.exchanges.push(raw);
        upstream = net.connect(this.upstreamPort, '127.0.0.1');
        sockets++;
        upstream.on('data', (d) => {
          raw.response.push(d);
          if (client.writable) client.write(d);
        });
        upstream.on('end', () => client.end());
        upstream.on('error', () => client.destroy());
        upstream.on('close', closed);
      }
      raw.request.push(chunk);
      upstream.write(chunk);
    });
    // A browser that has seen enough of a reply (the head of a CORS failure, say) may drop the
    // connection before the body arrives: the helper's reply is still read to its end, so that
    // the record holds all of it.
    client.on('end', () => upstream?.end());
    client.on('error', () => upstream?.end());
    client.on('close', closed);
  }

  // Resolves once no connection but event streams is open (or after `ms`, whatever is open then).
  idle(ms = 5000) {
    if (this.open === 0) return Promise.resolve();
    return new Promise((resolve) => {
      const t = setTimeout(resolve, ms);
      this.idleWaiters.push(() => { clearTimeout(t); resolve(); });
    });
  }

  // The exchanges so far, parsed: {method, path, headers, status, responseHeaders, body}.
  // Header names are in lower case; each keeps its first value.
  seen() {
    return this.exchanges.map(({ request, response }) => {
      const req = parseMessage(Buffer.concat(request));
      const res = parseMessage(Buffer.concat(response));
      const [method, target] = req.startLine.split(' ');
      return {
        method, path: target, headers: req.headers,
        status: Number(res.startLine.split(' ')[1]) || null,
        responseHeaders: res.headers, body: res.body.toString('utf8'),
      };
    });
  }
}

function parseMessage(buf) {
  const end = buf.indexOf('\r\n\r\n');
  const head = buf.subarray(0, end < 0 ? buf.length : end).toString('latin1');
  const [startLine = '', ...lines] = head.split('\r\n');
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const name = line.slice(0, colon).trim().toLowerCase();
    headers[name] ??= line.slice(colon + 1).trim();
  }
  return { startLine, headers, body: end < 0 ? Buffer.alloc(0) : buf.subarray(end + 4) };
}

// ---- Browsers --------------------------------------------------------------------------------

// A headless browser with a new empty profile, as {engine, page, consoleLines, newPage, evaluate,
// waitFor, setLocalNetwork, close}. `page` (and each of newPage()) offers what both drivers
// share: goto, click, waitForSelector, $eval, evaluate, close and screenshot.
//   tap            its connections to the helper's port go through the tap
//   rebound        host names that resolve to 127.0.0.1
//   publicSite     "host:port" of a page server that the browser treats as a public site
//   secure         origins of plain http that the browser treats as secure, as the real site's
//                  https is (the loopback permission exists only for secure pages)
export function openBrowser(engine, options = {}) {
  return engine === 'firefox' ? openFirefox(options) : openChromium(options);
}

async function openChromium({ tap, rebound = [], publicSite, secure = [] } = {}) {
  const rules = [];
  if (tap) rules.push(`MAP 127.0.0.1:${HELPER_PORT} 127.0.0.1:${tap.port}`);
  for (const name of rebound) {
    if (tap) rules.push(`MAP ${name}:${HELPER_PORT} 127.0.0.1:${tap.port}`);
    rules.push(`MAP ${name} 127.0.0.1`);
  }
  const args = [...CHROMIUM_ARGS];
  if (rules.length) args.push(`--host-resolver-rules=${rules.join(', ')}`);
  if (publicSite) args.push(`--ip-address-space-overrides=${publicSite}=public`);
  if (secure.length) args.push(`--unsafely-treat-insecure-origin-as-secure=${secure.join(',')}`);
  const profile = mkdtempSync(join(tmpdir(), 'mirel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 900, height: 760 },
    locale: 'en-US',
    args,
  });
  const page = context.pages()[0] ?? await context.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  return {
    engine: 'chromium', page, consoleLines, context,
    newPage: () => context.newPage(),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitFor: (fn, arg, timeout) => page.waitForFunction(fn, arg, { timeout }),
    async setLocalNetwork(origin, state) {
      if (state !== 'granted') throw new Error(`Chromium: only "granted" can be set, not "${state}"`);
      await context.grantPermissions(['local-network-access'], { origin });
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Firefox has no host-resolver rules: network.socket.forcePort sends every connection to the
// helper's port to the tap instead (whatever the host), and network.dns.localDomains makes the
// rebound names resolve to the loopback address. network.lna.address_space.public.override
// declares the page's server public, as --ip-address-space-overrides does for Chromium.
async function openFirefox({ tap, rebound = [], publicSite, secure = [] } = {}) {
  const prefs = {
    'intl.locale.requested': 'en-US',
    'javascript.use_us_english_locale': true,
  };
  if (tap) prefs['network.socket.forcePort'] = `${HELPER_PORT}=${tap.port}`;
  if (rebound.length) prefs['network.dns.localDomains'] = rebound.join(',');
  if (publicSite) prefs['network.lna.address_space.public.override'] = publicSite;
  if (secure.length) prefs['dom.securecontext.allowlist'] = secure.map((o) => new URL(o).hostname).join(',');
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    protocol: 'webDriverBiDi',
    defaultViewport: { width: 900, height: 760 },
    extraPrefsFirefox: prefs,
    timeout: 60000,
    protocolTimeout: 60000,
  });
  try {
    const page = (await browser.pages())[0] ?? await browser.newPage();
    const consoleLines = [];
    page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
    return {
      engine: 'firefox', page, consoleLines,
      newPage: () => browser.newPage(),
      evaluate: (fn, arg) => page.evaluate(fn, arg),
      waitFor: (fn, arg, timeout) => page.waitForFunction(fn, { timeout }, arg),
      // The answer a user gives to Firefox's local network question, set through WebDriver BiDi.
      setLocalNetwork: (origin, state) => browser.defaultBrowserContext().setPermission(origin,
        { permission: { name: 'loopback-network' }, state }),
      close: () => browser.close(),
    };
  } catch (e) {
    await browser.close();
    throw e;
  }
}

// Waits until the page's connection box shows `state`; on timeout the error tells what the page
// showed and logged instead.
export async function waitForConnection(browser, state, timeout = 60000) {
  const { page } = browser;
  try {
    await page.waitForSelector(`#connection[data-state="${state}"]`, { timeout });
  } catch {
    const shown = await page.evaluate(() => [document.querySelector('#connection').dataset.state,
      document.querySelector('#connection-text').textContent]).catch((e) => String(e));
    throw new Error(`page never showed "${state}"; it shows ${JSON.stringify(shown)}\n` +
      browser.consoleLines.join('\n'));
  }
}

// Runs requests from inside the page without the page's own code, and reports for each either
// what the page could read ({status, body, modified}) or the error that fetch() gave.
export function fetchFromPage(page, base, requests) {
  return page.evaluate(async ({ base, requests }) => {
    const out = [];
    for (const { path, method = 'GET' } of requests) {
      try {
        const r = await fetch(base + path, { method });
        out.push({ status: r.status, body: await r.text(), modified: r.headers.get('X-File-Modified') });
      } catch (e) {
        out.push({ error: e.name });
      }
    }
    return out;
  }, { base, requests });
}

export const THREE_REQUESTS = [
  { path: '/v1/status' },
  { path: '/v1/file/PlayerModel.dat' },
  { path: '/v1/launch-game', method: 'POST' },
];

// ---- A stand-in helper -----------------------------------------------------------------------

// A small server that answers as the helper does where the tests need what the real one cannot
// be made to do (or does not do yet): its event stream (GET /v1/events: "retry: 2000", a status
// event at once, then one per change, a comment line every 15 s; at most 8 streams, a ninth
// closing the oldest), its status
// and files, for the development origins or any origin (`anyOrigin`); without the stream
// (`events: false`, as a helper of before 0.9.0: 404); or a squatter that redirects every request
// (`redirect`). It can stop and start again on the same port. Browsers reach it in place of
// 127.0.0.1:47313 through openBrowser's `tap` option ({port}). `requests` records every request:
// {method, path, origin, at}.
export class StandInHelper {
  constructor({ events = true, anyOrigin = false, redirect = null,
    files = Object.fromEntries(SNAPSHOT_FILES.map((name) => [name, `stand-in ${name}`])) } = {}) {
    this.events = events;
    this.anyOrigin = anyOrigin;
    this.redirect = redirect;
    this.files = files;
    this.requests = [];
    this.streams = [];
    this.sockets = new Set();
    this.record = { app: 'Mirel Helper', found: true, game: 'stopped', launcher: true, path: '/stand-in',
      platform: 'linux', saved: Date.now() - 60000, state: 'ready', version: '0.9.0' };
  }

  async start() {
    this.server = http.createServer((req, res) => this.answer(req, res));
    this.server.on('connection', (s) => { this.sockets.add(s); s.on('close', () => this.sockets.delete(s)); });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port ?? 0, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    // The stream's comment line every 15 s.
    this.keepAlive = setInterval(() => { for (const s of this.streams) s.write(':\n\n'); }, 15000);
    this.keepAlive.unref();
    return this;
  }

  // Stops answering and drops every connection, its streams included, as a helper that quits.
  async stop() {
    clearInterval(this.keepAlive);
    this.streams = [];
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }

  allowed(origin) {
    return this.anyOrigin ? Boolean(origin)
      : ['http://localhost:4173', 'http://127.0.0.1:4173'].includes(origin);
  }

  answer(req, res) {
    const origin = req.headers.origin;
    this.requests.push({ method: req.method, path: req.url, origin, at: Date.now() });
    if (this.redirect) {
      res.writeHead(302, { Location: this.redirect + req.url, 'Access-Control-Allow-Origin': origin ?? '*' }).end();
      return;
    }
    const cors = this.allowed(origin) ? { 'Access-Control-Allow-Origin': origin, Vary: 'Origin',
      'Access-Control-Expose-Headers': 'X-File-Modified' } : {};
    const json = (status, value) => res.writeHead(status, { 'Content-Type': 'application/json',
      'Cache-Control': 'no-store', Connection: 'close', ...cors }).end(JSON.stringify(value));
    if (origin && !this.allowed(origin)) return json(403, { error: 'this site may not use Mirel Helper' });
    if (req.method !== 'GET') return json(405, { error: 'GET only' });
    if (req.url === '/v1/status') return json(200, this.record);
    if (req.url === '/v1/events' && this.events) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', ...cors });
      res.write(`retry: 2000\n\nevent: status\ndata: ${JSON.stringify(this.record)}\n\n`);
      this.streams.push(res);
      res.on('close', () => { this.streams = this.streams.filter((s) => s !== res); });
      if (this.streams.length > 8) this.streams.shift().destroy();
      return undefined;
    }
    const name = req.url.startsWith('/v1/file/') ? decodeURIComponent(req.url.slice(9)) : null;
    if (name !== null && name in this.files) {
      return res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Cache-Control': 'no-store',
        'X-File-Modified': String(this.record.saved), ...cors }).end(this.files[name]);
    }
    return json(404, { error: name === null ? 'not found' : 'unknown file' });
  }

  // Changes the status record and sends it to every stream.
  change(more) {
    Object.assign(this.record, more);
    for (const s of this.streams) s.write(`event: status\ndata: ${JSON.stringify(this.record)}\n\n`);
  }

  count(path) {
    return this.requests.filter((r) => r.path === path).length;
  }
}
