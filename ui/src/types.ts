// The JSON records of the daemon's API as the page reads them.

export interface Tally {
  seen: number;
  matched: number;
  archived: number;
  archived_bytes: number;
  deleted: number;
  deleted_bytes: number;
  dirs_removed: number;
  failures: number;
  capped?: number; // of the deleted, those the size cap deleted
}

// A sweep under way: where it is, for how long, and its counters so far.
export interface Progress {
  stage: 'walk' | 'archive walk' | 'size cap' | 'directories' | string;
  elapsed_seconds: number;
  tally: Tally;
}

// One kind of action of a preview: how many, their bytes, the first paths.
export interface PreviewKind {
  count: number;
  bytes?: number;
  paths: string[];
}

// What a sweep would do now (POST /api/preview).
export interface Preview {
  path: string;
  delete: PreviewKind;
  capped: PreviewKind;
  archive: PreviewKind;
  via_archive?: PreviewKind; // of the deleted, those deleted in the archive
  moved_deleted?: number; // of the moved, those deleted there at once
  dirs: PreviewKind;
  dirs_later?: PreviewKind; // emptied by the sweep, so young again: removed by a later one
  delete_after?: number; // nanoseconds: how long those wait
  passed?: PreviewKind; // vantrel's own state, never cleaned
  jobs?: PreviewKind; // the jobs below this one, passed over, by their directories as shown
  cut_short: boolean;
}

export type Settings = Record<string, string>;

// One job as GET /api/jobs lists it: its specification, then its state.
export interface Status {
  path: string;
  includes: string[] | null;
  excludes: string[] | null;
  archive_after: number; // nanoseconds
  delete_after: number;
  period: number;
  modtime: boolean;
  enabled: boolean;
  display: string;
  settings: Settings;
  phase: 'stopped' | 'waiting' | 'sweeping' | string;
  sweeps: number;
  failures: number;
  last_tally: Tally;
  last_start: string;
  last_end: string;
  last_error: string;
  next_run: string;
  keep_under?: number; // bytes; 0: no size cap
  progress?: Progress | null; // while sweeping
}

export interface Run {
  id: string;
  path: string;
  state: 'queued' | 'running' | 'done' | 'failed' | string;
  queued: string;
  started: string;
  ended: string;
  error: string;
  tally: Tally; // the counters so far while running
  progress?: Progress | null; // while running
}

export interface LogRecord {
  _timestamp: number; // microseconds since the epoch
  level: string;
  log: string;
  scope: string;
  path: string;
  err: string;
}

export interface Submitted {
  run: Run;
  jobs: Status[];
}
