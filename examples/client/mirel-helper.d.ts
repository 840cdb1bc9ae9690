// Types of mirel-helper.js, the Mirel Helper client module. The HTTP contract behind it is
// docs/openapi.yaml; HelperStatus and the contract's StatusRecord are assignable to each other
// (a test checks both ways). The module works in web pages of the origins that the helper
// serves only: elsewhere every call rejects (watchStatus throws) with reason "outside-page".

/** Where the helper listens: http://127.0.0.1:47313. */
export declare const DEFAULT_HELPER: string;

/** The game's web site, offered when the game's launcher is not installed. */
export declare const GAME_SITE_URL: string;

/** The four snapshot files that the helper serves, in the order the site uploads them. */
export declare const SNAPSHOT_FILES: readonly [
  'PlayerHeroesModel.dat', 'PlayerAnimasModel.dat', 'PlayerModel.dat', 'PlayerRelicsModel.dat',
];
export type SnapshotFileName = (typeof SNAPSHOT_FILES)[number];

/** The helper's status record (GET /v1/status). */
export interface HelperStatus {
  app: 'Mirel Helper';
  version: string;
  /** "windows" for MirelHelper.exe, "linux" for the headless build. */
  platform: 'windows' | 'linux';
  /** The snapshot folder as the user knows it. */
  path: string;
  /** Whether a roster file exists; `saved` is null when not. */
  found: boolean;
  /** When the roster was last saved, in milliseconds since 1970, or null. */
  saved: number | null;
  /** "ready": the roster can be fetched; "processing": the game is still saving it. */
  state: 'missing' | 'processing' | 'ready';
  /** While the game runs there is nothing to launch. */
  game: 'running' | 'stopped';
  /** Whether the game's launcher is installed, so that launchGame() can succeed. */
  launcher: boolean;
}

export interface SnapshotFile {
  name: SnapshotFileName | string;
  bytes: Uint8Array;
  /** The file's modification time in milliseconds since 1970; null when the helper could not read it. */
  modified: number | null;
}

export interface Roster {
  status: HelperStatus;
  /** The four files by name; null while the state is not "ready" or when the game saved during the fetch. */
  files: Map<string, SnapshotFile> | null;
}

/** Why the helper cannot be reached. */
export type Unreachable = 'not-running' | 'blocked' | 'refused';

/**
 * What a failed call found: the reasons of Unreachable; "error" when the helper answered with an
 * error, or its reply broke off or came too late; "outside-page" when the module runs outside a
 * web page, or its requests reach the helper without an Origin.
 */
export type FailureReason = Unreachable | 'error' | 'outside-page';

/** What diagnose() found: "connected" when the helper serves this page, otherwise why it cannot be reached. */
export type Diagnosis = Unreachable | 'connected';

export interface RequestOptions {
  /** The helper's origin; DEFAULT_HELPER when left out. */
  helper?: string;
  /** Milliseconds that one request may take, its reply's body included (10000 when left out). */
  timeout?: number;
  /** Abandons the request, at any point of it; the call then rejects with the signal's reason. */
  signal?: AbortSignal;
}

export declare class MirelHelperError extends Error {
  constructor(reason: FailureReason, message: string, status?: number | null);
  readonly name: 'MirelHelperError';
  readonly reason: FailureReason;
  /** The HTTP status when reason is "error", otherwise null. */
  readonly status: number | null;
}

/** Rejects with a MirelHelperError when there is no status record. */
export declare function readStatus(options?: RequestOptions): Promise<HelperStatus>;

/** One snapshot file. A name the helper does not serve rejects with reason "error", status 404. */
export declare function fetchFile(name: SnapshotFileName | string, options?: RequestOptions): Promise<SnapshotFile>;

/** The status and, once its state is "ready", the four files of one save. */
export declare function fetchRoster(options?: RequestOptions): Promise<Roster>;

/** What a page offers for starting the game, as launchOffer() reads it from a status record. */
export type LaunchOffer =
  /** The launcher is installed: launchGame() starts the game. */
  | { action: 'launch' }
  /** The launcher is missing: a link to the game's web site. */
  | { action: 'get-game'; url: string }
  /** The game runs: there is nothing to launch. */
  | { action: 'none' };

export interface LaunchOptions extends RequestOptions {
  /** The game's web site for "get-game" (GAME_SITE_URL when left out). */
  gameSite?: string;
}

/** The offer that follows from a status record: "none" while the game runs, else "launch" or "get-game". */
export declare function launchOffer(status: HelperStatus, options?: LaunchOptions): LaunchOffer;

/**
 * Reads the status and follows its launchOffer(): only for "launch" is the helper asked to start
 * the game. Resolves with the offer followed.
 */
export declare function launchGame(options?: LaunchOptions): Promise<LaunchOffer>;

/**
 * Tells whether the helper serves this page ("connected") and otherwise why it cannot be
 * reached. `timedOut`: a request of the caller's got no answer at all in time.
 */
export declare function diagnose(options?: RequestOptions & { timedOut?: boolean }): Promise<Diagnosis>;

/** This page's permission to reach the loopback address, or null where the browser has none. */
export declare function localNetworkPermission(): Promise<PermissionState | null>;

export type StatusUpdate =
  | { connection: 'connected'; status: HelperStatus }
  | { connection: FailureReason; error: unknown };

export interface WatchOptions extends RequestOptions {
  /** Milliseconds between status reads while the helper answers (2000 when left out). */
  interval?: number;
  /** The longest wait while the helper cannot be reached (30000 when left out). */
  maxInterval?: number;
}

export interface Watch {
  /** Ends the polling. */
  stop(): void;
  /** Reads the status now. */
  refresh(): void;
}

/**
 * Reads the status now and then every `interval` ms. While the helper cannot be reached the wait
 * doubles up to `maxInterval`; while the page is hidden nothing is read, and the status is read
 * at once when it shows again. A reply that stalls ends with its timeout, and the polling goes
 * on. Throws at once outside a web page.
 */
export declare function watchStatus(onUpdate: (update: StatusUpdate) => void | Promise<void>,
  options?: WatchOptions): Watch;
