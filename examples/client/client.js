// Reference client of the Mirel Helper API: what a page of the Vantoria site does with the
// helper. It polls the status record, fetches the four snapshot files once the roster is ready,
// launches the game on request, and tells the user why the helper cannot be reached.
//
// Every request is one the browser sends without a CORS preflight: GET, or POST with no body
// and no request headers of our own. The helper allows no request headers, so a request that
// set one (say "Content-Type: application/json") would fail its preflight.
'use strict';

const SNAPSHOT_FILES = ['PlayerHeroesModel.dat', 'PlayerAnimasModel.dat', 'PlayerModel.dat',
  'PlayerRelicsModel.dat'];
const POLL_MS = 2000;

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
  return 'http://127.0.0.1:47313';
})();

const CONNECTION_TEXT = {
  checking: 'Looking for Mirel Helper on this PC…',
  connected: 'Connected to Mirel Helper.',
  'not-running': 'Mirel Helper is not running on this PC.',
  blocked: 'This browser blocked the page from reaching Mirel Helper.',
  refused: 'Mirel Helper refused this site.',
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

// ---- Why a request failed ---------------------------------------------------------------------
//
// fetch() rejects with the same TypeError whether nothing listens on the helper's port, the
// helper refused this site (its 403 reply carries no CORS headers, so the browser hides it), or
// the browser itself stopped the request (Local Network Access: a public site needs the user's
// permission to reach this PC's loopback address). Neither the message nor the timing tells
// them apart reliably. What a page can observe is used instead, in this order:
//
//  1. A no-cors probe of /v1/status. In that mode the browser asks for no CORS headers and hands
//     back an opaque reply, so the probe succeeds whenever the helper answered at all. The
//     helper gives CORS headers to every origin that it serves, so a helper that answers while
//     this page may not read its replies has refused this site: "refused".
//  2. The probe failed too: nothing answered, or the browser did not let the probe out. The
//     local-network permission, read through the Permissions API, tells which: "denied" means
//     that the browser stops this page's requests to the helper before they leave it:
//     "blocked". (Chromium names it "loopback-network" for 127.0.0.1, older versions only knew
//     "local-network-access"; browsers without it throw on the unknown name.) It is asked only
//     after the probe because it alone can mislead: a page that needs no permission, such as a
//     plain-http page served from this PC itself, reads "denied" all the same.
//  3. Otherwise nothing answered: "not-running".
async function diagnose() {
  try {
    await fetch(`${HELPER}/v1/status`, { mode: 'no-cors' });
    return 'refused';
  } catch {
    return await localNetworkPermission() === 'denied' ? 'blocked' : 'not-running';
  }
}

async function localNetworkPermission() {
  if (!navigator.permissions) return null;
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch { /* this browser does not know the name */ }
  }
  return null;
}

// fetch() that folds a network failure into the diagnosis: {response} or {unreachable: why}.
async function request(path, init) {
  let response;
  try {
    response = await fetch(HELPER + path, init);
  } catch (e) {
    if (!(e instanceof TypeError)) throw e;
    return { unreachable: await diagnose() };
  }
  return { response };
}

// The "error" text of one of the helper's JSON error replies.
async function errorText(response) {
  try {
    const body = await response.json();
    if (typeof body.error === 'string') return body.error;
  } catch { /* not JSON */ }
  return `HTTP ${response.status}`;
}

// ---- Status ----------------------------------------------------------------------------------

function showConnection(state, detail) {
  $('connection').dataset.state = state;
  $('connection-text').textContent = detail ?? CONNECTION_TEXT[state];
  $('launch').disabled = state !== 'connected';
}

function formatTime(ms) {
  const date = new Date(ms);
  const ago = Math.max(0, Math.round((Date.now() - ms) / 1000));
  const when = date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
  return ago < 120 ? `${when} (${ago} s ago)` : when;
}

function showStatus(status) {
  $('helper').textContent = `${status.app} ${status.version} (${status.platform})`;
  $('game').textContent = status.game === 'running' ? 'Running' : 'Not running';
  $('launcher').textContent = status.launcher ? 'Installed' : 'Not installed';
  $('sync').textContent = SYNC_TEXT[status.state] ?? status.state;
  $('sync').dataset.state = status.state;
  $('saved').textContent = status.saved === null ? 'Never' : formatTime(status.saved);
  $('saved').dataset.ms = status.saved ?? '';
  $('path').textContent = status.path;
}

async function poll() {
  try {
    const { response, unreachable } = await request('/v1/status');
    if (unreachable) {
      showConnection(unreachable);
      return;
    }
    if (!response.ok) {
      showConnection('error', `Mirel Helper answered: ${await errorText(response)}`);
      return;
    }
    const status = await response.json();
    showConnection('connected');
    showStatus(status);
    if (status.state === 'ready' && status.saved !== roster.saved) await sync(status.saved);
  } catch (e) {
    showConnection('error', `Unexpected answer from Mirel Helper: ${e.message}`);
  } finally {
    setTimeout(poll, POLL_MS);
  }
}

// ---- Snapshot files --------------------------------------------------------------------------

async function fetchSnapshot(name) {
  const { response, unreachable } = await request(`/v1/file/${encodeURIComponent(name)}`);
  if (unreachable) return { name, error: CONNECTION_TEXT[unreachable] };
  if (!response.ok) return { name, error: await errorText(response) };
  const bytes = new Uint8Array(await response.arrayBuffer());
  // The helper leaves the header out when it could not read the file's time.
  const modified = response.headers.get('X-File-Modified');
  return { name, bytes, modified: modified === null ? null : Number(modified) };
}

async function sync(saved) {
  $('files-note').textContent = 'Fetching the snapshot files…';
  const results = await Promise.all(SNAPSHOT_FILES.map(fetchSnapshot));
  results.forEach(showFile);
  const complete = results.every((r) => !r.error);
  if (complete) {
    roster.saved = saved;
    roster.files = new Map(results.map((r) => [r.name, { bytes: r.bytes, modified: r.modified }]));
    $('files-note').textContent = `Roster of ${formatTime(saved)}: ready to upload.`;
  } else {
    $('files-note').textContent = 'Some files could not be fetched; trying again shortly.';
  }
}

function showFile(result) {
  const row = document.querySelector(`tr[data-file="${result.name}"]`);
  const [, size, modified] = row.cells;
  if (result.error) {
    row.dataset.state = 'error';
    size.textContent = result.error;
    modified.textContent = '';
    return;
  }
  row.dataset.state = 'ok';
  row.dataset.bytes = result.bytes.length;
  row.dataset.modified = result.modified ?? '';
  size.textContent = `${result.bytes.length.toLocaleString()} bytes`;
  modified.textContent = result.modified === null ? 'unknown' : formatTime(result.modified);
}

// ---- Game launch -----------------------------------------------------------------------------

async function launch() {
  const out = $('launch-result');
  $('launch').disabled = true;
  out.textContent = 'Asking the game launcher…';
  delete out.dataset.status;
  try {
    // No body and no headers: a request that needs no preflight.
    const { response, unreachable } = await request('/v1/launch-game', { method: 'POST' });
    if (unreachable) {
      out.dataset.status = unreachable;
      out.textContent = CONNECTION_TEXT[unreachable];
      showConnection(unreachable);
      return;
    }
    out.dataset.status = response.status;
    out.textContent = response.ok ? 'The game launcher is starting the game.'
      : await errorText(response);
  } finally {
    $('launch').disabled = $('connection').dataset.state !== 'connected';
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
poll();
