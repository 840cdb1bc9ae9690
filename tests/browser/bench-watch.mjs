// How soon the reference page learns what the helper knows, and what it costs, in Chromium:
//   save → files   from the last write of a save to the page holding the new files
//   start → found  from the helper's start (after it was away `--absent` seconds) to the page
//                  showing "connected"
//   idle requests  the requests that reach the helper in one minute from an idle browser with
//                  three tabs of the page open
// A benchmark, not a test: it prints figures and asserts nothing. Run it in a network namespace
// of its own (it uses ports 47313 and 4173), from the repository's root:
//
//   unshare -n -m -p -f --mount-proc bash -c 'ip link set lo up &&
//     node tests/browser/bench-watch.mjs --client examples/client --helper build/native/mirel-helper'
//
// --client DIR     the reference page and client module to measure (an older checkout's
//                  examples/client gives the figures before a change)
// --helper PATH    the native helper to run; "stand-in" runs the stand-in helper of support.mjs
//                  instead, with its event stream and the 15-second rule played exactly
// --samples N      samples of each latency (3); --absent S: how long the helper is away (20)
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { ROOT, SNAPSHOT_FILES, StandInHelper, Tap, openBrowser } from './support.mjs';

const { values: args } = parseArgs({ options: {
  client: { type: 'string', default: join(ROOT, 'examples', 'client') },
  helper: { type: 'string', default: join(ROOT, 'build', 'native', 'mirel-helper') },
  samples: { type: 'string', default: '3' },
  absent: { type: 'string', default: '20' },
} });
const SAMPLES = Number(args.samples);
const ORIGIN = 'http://localhost:4173';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const folder = mkdtempSync(join(tmpdir(), 'mirel-bench-'));
for (const name of readdirSync(join(ROOT, 'examples', 'snapshots'))) {
  copyFileSync(join(ROOT, 'examples', 'snapshots', name), join(folder, name));
  const old = new Date(Date.now() - 120000);
  utimesSync(join(folder, name), old, old);
}

// The helper: the real one behind a tap that counts requests, or the stand-in.
let helper;
if (args.helper === 'stand-in') {
  const standIn = await new StandInHelper().start();
  let ready = null;
  helper = {
    link: standIn,
    requests: () => standIn.requests.length,
    save() {
      const saved = Date.now();
      standIn.change({ state: 'processing', saved });
      clearTimeout(ready);
      ready = setTimeout(() => standIn.change({ state: 'ready' }), 15000);
      return saved;
    },
    stop: () => standIn.stop(),
    start: () => standIn.start(),
  };
} else {
  const tap = await new Tap().start();
  let proc = null;
  helper = {
    link: tap,
    requests: () => tap.exchanges.length,
    save() {
      // The game writes the four files; the last write is the roster's time.
      for (const name of SNAPSHOT_FILES) writeFileSync(join(folder, name), `${name} ${Date.now()}`);
      return Date.now();
    },
    async start() {
      proc = spawn(resolve(args.helper), ['--snapshots', folder], { stdio: 'ignore' });
      await sleep(50);
    },
    async stop() {
      if (!proc) return;
      const p = proc;
      proc = null;
      const exited = new Promise((r) => p.once('exit', r));
      p.kill('SIGTERM');
      await exited;
    },
  };
  await helper.start();
}

const page = spawn('python3', ['-m', 'http.server', '4173', '--bind', '127.0.0.1', '-d', resolve(args.client)],
  { stdio: 'ignore' });
await sleep(1000);
const browser = await openBrowser('chromium', { tap: helper.link });

async function waitFor(tab, fn, arg, ms = 120000) {
  await tab.waitForFunction(fn, arg, { timeout: ms, polling: 20 });
  return Date.now();
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const figures = (xs) => `${xs.map((x) => (x / 1000).toFixed(2)).join(', ')} s (median ${(median(xs) / 1000).toFixed(2)} s)`;

try {
  const tab = browser.page;
  await tab.goto(`${ORIGIN}/`);
  await waitFor(tab, () => document.querySelector('#connection').dataset.state === 'connected');

  const saves = [];
  for (let i = 0; i < SAMPLES; i++) {
    await sleep(1000 + Math.random() * 2000);  // lands anywhere in a poll's period
    const last = helper.save();
    const held = await waitFor(tab, (t) => window.mirelRoster.saved >= t - 1000 && window.mirelRoster.files.size === 4
      && [...window.mirelRoster.files.values()].every((f) => f.modified >= t - 1000), last);
    saves.push(held - last);
  }
  console.log(`save → files: ${figures(saves)}`);

  const starts = [];
  for (let i = 0; i < SAMPLES; i++) {
    await helper.stop();
    await waitFor(tab, () => document.querySelector('#connection').dataset.state === 'not-running');
    await sleep(Number(args.absent) * 1000 - 1000 + Math.random() * 2000);
    const began = Date.now();
    await helper.start();
    const found = await waitFor(tab, () => document.querySelector('#connection').dataset.state === 'connected');
    starts.push(found - began);
  }
  console.log(`start → found (helper away ~${args.absent} s): ${figures(starts)}`);

  const tabs = [tab, await browser.newPage(), await browser.newPage()];
  for (const t of tabs.slice(1)) await t.goto(`${ORIGIN}/`);
  for (const t of tabs) await waitFor(t, () => document.querySelector('#connection').dataset.state === 'connected');
  await sleep(10000);
  const before = helper.requests();
  await sleep(60000);
  console.log(`idle requests, three tabs, one minute: ${helper.requests() - before}`);
} finally {
  await browser.close();
  await helper.stop();
  page.kill();
}
process.exit(0);
