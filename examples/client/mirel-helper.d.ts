// Types of mirel-helper.js, the Mirel Helper client module. The HTTP contract behind it is
// docs/openapi.yaml; HelperStatus and the contract's StatusRecord are assignable to each other
// (a test checks both ways). The module works in web pages of the origins that the helper
// serves only: elsewhere every call rejects (watchStatus throws) with reason "outside-page".

/** This module's version (the helper's is the status record's `version`). */
export declare const VERSION: string;

/** Where the helper listens: http://127.0.0.1:47313. */
export declare const DEFAULT_HELPER: string;

/** The game's web site, offered when the game's launcher is not installed. */
export declare const GAME_SITE_URL: string;

/** The four snapshot files that the helper serves, in the order the site uploads them. */
export declare const SNAPSHOT_FILES: readonly [
  'PlayerHeroesModel.dat', 'PlayerAnimasModel.dat', 'PlayerModel.dat', 'PlayerRelicsModel.dat',
];
export type SnapshotFileName = (typeof SNAPSHOT_FILES)[number];
/** A file name: one of the four, offered for completion, or any other text (which gets a 404). */
export type AnyFileName = SnapshotFileName | (string & {});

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
  name: AnyFileName;
  bytes: Uint8Array;
  /** The file's modification time in milliseconds since 1970; null when the helper could not read it. */
  modified: number | null;
}

export interface Roster {
  status: HelperStatus;
  /** The four files by name; null while the state is not "ready" or when the game saved during the fetch. */
  files: Map<string, SnapshotFile> | null;
}

/**
 * Why the helper cannot be reached: "permission" while the browser needs the user's permission
 * first (call connect() from a click), "blocked" when the browser stopped the page's requests,
 * "not-running" when nothing answered, "refused" when the helper does not serve this site.
 */
export type Unreachable = 'permission' | 'blocked' | 'not-running' | 'refused';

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
export declare function fetchFile(name: AnyFileName, options?: RequestOptions): Promise<SnapshotFile>;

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
 * reached. Makes no request while permissionPending(). `timedOut`: a request of the caller's got
 * no answer at all in time; `failed`: one failed at once.
 */
export declare function diagnose(options?: RequestOptions & { timedOut?: boolean; failed?: boolean }): Promise<Diagnosis>;

/** This page's permission to reach the loopback address, or null where the browser has none. */
export declare function localNetworkPermission(): Promise<PermissionState | null>;

/**
 * Whether a request now would make the browser ask the user for the permission to reach the
 * loopback address: the page is not served from this PC, the permission reads "prompt", and
 * connect() has not been called in this page. The module makes no request of its own meanwhile.
 */
export declare function permissionPending(): Promise<boolean>;

/**
 * For a click on "Connect to Mirel Helper": reads the status, which lets the browser ask the user
 * for its permission, and makes every watchStatus() of this browser look for the helper again.
 * Resolves with the diagnosis after the read.
 */
export declare function connect(options?: RequestOptions): Promise<Diagnosis>;

export type StatusUpdate =
  | { connection: 'connected'; status: HelperStatus }
  | { connection: FailureReason; error: unknown };

export interface WatchOptions extends RequestOptions {
  /**
   * Milliseconds between looks while the helper cannot be reached, in the first minute, and
   * between status reads of a helper without the event stream (2000 when left out).
   */
  interval?: number;
  /** The longest wait while the helper cannot be reached, after the first minute (30000 when left out). */
  maxInterval?: number;
}

export interface Watch {
  /** Ends the watch; another tab of the browser takes the connection over. */
  stop(): void;
  /** Reads the status again now (reconnects the stream). */
  refresh(): void;
}

/**
 * Gives the status now and each time it changes, from the helper's event stream (GET
 * /v1/events), or by polling a helper that has none; one tab of the browser holds the
 * connection (a Web Lock) and hands the updates to the others (a BroadcastChannel). While the
 * helper cannot be reached it is looked for every `interval` ms for the first minute, then ever
 * less often up to `maxInterval`, and at once when a tab becomes visible or gets the focus or a
 * mirelhelper: link is clicked. While permissionPending() it makes no request and reports
 * "permission". A reply that stalls ends with its timeout, and the watch goes on. Throws at once
 * outside a web page.
 */
export declare function watchStatus(onUpdate: (update: StatusUpdate) => void | Promise<void>,
  options?: WatchOptions): Watch;
