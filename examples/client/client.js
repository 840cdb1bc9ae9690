// Reference client of the Mirel Helper API: what a page of the Vantoria site does with the
// helper, built on the client module mirel-helper.js. It watches the status record, fetches the
// four snapshot files once the roster is ready, offers what starts the game (the launch, or the
// game's site when the launcher is missing; nothing while the game runs), and tells the user why
// the helper cannot be reached: with a "Connect to Mirel Helper" button while the browser needs
// the user's permission first.
import {
  DEFAULT_HELPER, MirelHelperError, SNAPSHOT_FILES, connect, fetchRoster, launchGame, launchOffer,
  watchStatus,
} from './mirel-helper.js';

// Where the helper listens. "?helper=http://host:port" points the page elsewhere, which tests
// use to reach the helper under another host name or to try a port where nothing listens.
const HELPER = (() => {
  const given = new URLSearchParams(location.search).get('helper');
  if (given) {
    try {
      const url = new URL(given);
      if (url.protocol === 'http:') return url.origin;
    } catch { /* not a URL: keep the default */ }
  }
  return DEFAULT_HELPER;
})();
const OPTIONS = { helper: HELPER };

const CONNECTION_TEXT = {
  checking: 'Looking for Mirel Helper on this PC…',
  connected: 'Connected to Mirel Helper.',
  'not-running': 'Mirel Helper is not running on this PC.',
  permission: 'Your browser needs your permission before this page may reach Mirel Helper.',
  blocked: 'This browser blocked the page from reaching Mirel Helper.',
  refused: 'Mirel Helper refused this site.',
  'outside-page': 'Mirel Helper serves only pages of the Vantoria site, and of http://localhost:4173 ' +
    'or http://127.0.0.1:4173 while developing: open this page from one of them.',
};

const SYNC_TEXT = {
  ready: 'Ready to sync',
  processing: 'The game is saving: waiting until it has finished',
  missing: 'No roster found: play the game once so that it saves your roster',
};

const $ = (id) => document.getElementById(id);

// The files of the last complete sync, as the site would upload them: name -> {bytes, modified}.
// "saved" is the status record's last-saved time that these files belong to.
const roster = { saved: undefined, files: new Map() };
window.mirelRoster = roster;

// ---- Status ----------------------------------------------------------------------------------

function showConnection(state, detail) {
  $('connection').dataset.state = state;
  $('connection-text').textContent = detail ?? CONNECTION_TEXT[state];
  if (state !== 'connected') showLaunch(null);
}

// The launch button, the link to the game's site, or neither (while the game runs, or while the
// helper cannot be reached).
function showLaunch(offer) {
  $('launch-area').dataset.offer = offer?.action ?? '';
  $('launch').hidden = offer?.action !== 'launch';
  $('get-game').hidden = offer?.action !== 'get-game';
  if (offer?.url) $('get-game').href = offer.url;
}

function formatTime(ms) {
  const date = new Date(ms);
  const ago = Math.max(0, Math.round((Date.now() - ms) / 1000));
  const when = date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
  return ago < 120 ? `${when} (${ago} s ago)` : when;
}

// Shows a time in `element`, `prefix` and `suffix` around it. Such times are shown again every
// second (see below), so that "(17 s ago)" stays true.
function showTime(element, ms, prefix = '', suffix = '') {
  element.dataset.time = ms;
  element.dataset.prefix = prefix;
  element.dataset.suffix = suffix;
  element.textContent = prefix + formatTime(ms) + suffix;
}

function clearTime(element, text) {
  delete element.dataset.time;
  element.textContent = text;
}

function showTimesAgain() {
  if (document.visibilityState === 'hidden') return;
  for (const e of document.querySelectorAll('[data-time]')) {
    e.textContent = e.dataset.prefix + formatTime(Number(e.dataset.time)) + e.dataset.suffix;
  }
}
setInterval(showTimesAgain, 1000);
document.addEventListener('visibilitychange', showTimesAgain);

function showStatus(status) {
  $('helper').textContent = `${status.app} ${status.version} (${status.platform})`;
  $('game').textContent = status.game === 'running' ? 'Running' : 'Not running';
  $('launcher').textContent = status.launcher ? 'Installed' : 'Not installed';
  $('sync').textContent = SYNC_TEXT[status.state] ?? status.state;
  $('sync').dataset.state = status.state;
  if (status.saved === null) clearTime($('saved'), 'Never'); else showTime($('saved'), status.saved);
  $('saved').dataset.ms = status.saved ?? '';
  $('path').textContent = status.path;
  showLaunch(launchOffer(status));
}

// One status update of the module's watch: the connection box, the status, and a sync whenever
// the roster is ready and newer than the files we hold.
async function onUpdate(update) {
  if (update.connection !== 'connected') {
    const { error } = update;
    if (update.connection === 'error') {
      showConnection('error', error instanceof MirelHelperError
        ? `Mirel Helper answered: ${error.message}` : `Unexpected answer from Mirel Helper: ${error}`);
    } else {
      showConnection(update.connection);
    }
    return;
  }
  const { status } = update;
  showConnection('connected');
  showStatus(status);
  if (status.state === 'ready' && status.saved !== roster.saved) await sync();
}

// ---- Snapshot files --------------------------------------------------------------------------

async function sync() {
  clearTime($('files-note'), 'Fetching the snapshot files…');
  let fetched;
  try {
    fetched = await fetchRoster(OPTIONS);
  } catch (e) {
    clearTime($('files-note'), `The snapshot files could not be fetched (${e.message}); trying again shortly.`);
    return;
  }
  if (!fetched.files) {
    clearTime($('files-note'), 'The game saved while the files were fetched; trying again shortly.');
    return;
  }
  fetched.files.forEach(showFile);
  roster.saved = fetched.status.saved;
  roster.files = new Map([...fetched.files].map(([name, f]) => [name, { bytes: f.bytes, modified: f.modified }]));
  showTime($('files-note'), roster.saved, 'Roster of ', ': ready to upload.');
}

function showFile(file) {
  const row = document.querySelector(`tr[data-file="${file.name}"]`);
  const [, size, modified] = row.cells;
  row.dataset.state = 'ok';
  row.dataset.bytes = file.bytes.length;
  // The helper leaves the time out when it could not read it.
  row.dataset.modified = file.modified ?? '';
  size.textContent = `${file.bytes.length.toLocaleString()} bytes`;
  if (file.modified === null) clearTime(modified, 'unknown'); else showTime(modified, file.modified);
}

// ---- Game launch -----------------------------------------------------------------------------

async function launch() {
  const out = $('launch-result');
  $('launch').disabled = true;
  out.textContent = 'Asking the game launcher…';
  delete out.dataset.status;
  try {
    // The module reads the status again first: the game may have started, or the launcher gone.
    const offer = await launchGame(OPTIONS);
    if (offer.action === 'launch') {
      out.dataset.status = 200;
      out.textContent = 'The game launcher is starting the game.';
    } else {
      out.dataset.status = offer.action;
      out.textContent = offer.action === 'none' ? 'The game is already running.'
        : 'The game launcher is not installed: get the game from its site.';
      showLaunch(offer);
    }
  } catch (e) {
    if (!(e instanceof MirelHelperError)) throw e;
    if (e.reason === 'error') {
      out.dataset.status = e.status;
      out.textContent = e.message;
    } else {
      out.dataset.status = e.reason;
      out.textContent = CONNECTION_TEXT[e.reason];
      showConnection(e.reason);
    }
  } finally {
    $('launch').disabled = false;
  }
}

// ---- Start -----------------------------------------------------------------------------------

for (const name of SNAPSHOT_FILES) {
  const row = $('file-rows').insertRow();
  row.dataset.file = name;
  row.insertCell().textContent = name;
  row.insertCell().textContent = '–';
  row.insertCell().textContent = '–';
}
$('launch').addEventListener('click', launch);
// The browser asks the user for its permission on the first request after this click; the
// module's watch then finds the helper.
$('connect').addEventListener('click', async () => {
  $('connect').disabled = true;
  try {
    const diagnosis = await connect(OPTIONS);
    if (diagnosis !== 'connected') showConnection(diagnosis);
  } finally {
    $('connect').disabled = false;
  }
});
try {
  window.mirelWatch = watchStatus(onUpdate, OPTIONS);
} catch (e) {
  // Opened from a file, say: the browser sends no origin that the helper could serve.
  if (!(e instanceof MirelHelperError)) throw e;
  showConnection(e.reason);
}
