// A site's use of the client module, for the TypeScript compiler only: it must compile in strict
// mode against mirel-helper.d.ts.
import {
  DEFAULT_HELPER, GAME_SITE_URL, MirelHelperError, SNAPSHOT_FILES, VERSION, connect, diagnose, fetchFile,
  fetchRoster, launchGame, launchOffer, localNetworkPermission, permissionPending, readStatus, watchStatus,
  type AnyFileName, type Diagnosis, type HelperStatus, type LaunchOffer, type SnapshotFile,
  type SnapshotFileName, type StatusUpdate,
} from '../../examples/client/mirel-helper.js';

async function upload(files: Map<string, SnapshotFile>): Promise<number> {
  let total = 0;
  for (const [, f] of files) total += f.bytes.byteLength + (f.modified ?? 0);
  return total;
}

export async function use(): Promise<void> {
  const options = { helper: DEFAULT_HELPER, timeout: 5000, signal: AbortSignal.timeout(60000) };
  const status: HelperStatus = await readStatus(options);
  const when: number | null = status.saved;
  if (status.state === 'ready' && when !== null) {
    const roster = await fetchRoster(options);
    if (roster.files) await upload(roster.files);
  }
  const first: SnapshotFile = await fetchFile(SNAPSHOT_FILES[0]);
  first.bytes.subarray(0, 4);
  const offer: LaunchOffer = launchOffer(status, { gameSite: GAME_SITE_URL });
  const platform: 'windows' | 'linux' = status.platform;
  try {
    const followed = await launchGame();
    if (followed.action === 'get-game') console.log(followed.url, offer.action, platform);
  } catch (e) {
    if (e instanceof MirelHelperError) {
      const status: number | null = e.status;
      if (e.reason === 'error' || e.reason === 'outside-page') console.log(status, e.message);
    }
  }
  const why: Diagnosis = await diagnose();
  const version: string = VERSION;
  if (why === 'permission' && await permissionPending()) {
    const after: Diagnosis = await connect(options);
    console.log(after, version);
  }
  const known: SnapshotFileName = 'PlayerModel.dat';
  const other: AnyFileName = 'Notes.txt';
  await fetchFile(other);
  await fetchFile(known);
  const permission: PermissionState | null = await localNetworkPermission();
  const watch = watchStatus((u: StatusUpdate) => {
    if (u.connection === 'connected') console.log(u.status.game, why, permission);
    else console.log(u.connection, u.error);
  }, { interval: 2000, maxInterval: 30000 });
  watch.refresh();
  watch.stop();
}
