// The page's rules that do not touch the screen: sorting of both tables,
// the panes' titles and notes, how log pages join the held records, and
// how marking by press, Shift and Ctrl changes a table's marked rows.

import { bytes, instant, lastComponent, seconds, stateWord } from './format';
import { count } from './preview';
import type { LogRecord, Run, Status } from './types';

export type Dir = 'asc' | 'desc';
export interface Sort<K extends string> {
  key: K;
  dir: Dir;
}

type Key = string | number;

function cmp(a: Key, b: Key): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Sorts by `keyOf` in the direction given; ties by `tieOf`, always ascending.
export function sortBy<T>(
  rows: readonly T[],
  keyOf: (r: T) => Key,
  dir: Dir,
  tieOf: (r: T) => string,
): T[] {
  const sign = dir === 'asc' ? 1 : -1;
  return rows
    .map((r) => ({ r, k: keyOf(r), t: tieOf(r) }))
    .sort((a, b) => sign * cmp(a.k, b.k) || cmp(a.t, b.t))
    .map((x) => x.r);
}

// A click on a column head: ascending, or flipped when already sorted by it.
export function sortNext<K extends string>(cur: Sort<K>, key: K): Sort<K> {
  if (cur.key !== key) return { key, dir: 'asc' };
  return { key, dir: cur.dir === 'asc' ? 'desc' : 'asc' };
}

export type JobKey = 'dir' | 'state' | 'keeps' | 'every' | 'last' | 'freed' | 'next' | 'sweeps';

export const jobKeys: Record<JobKey, (j: Status) => Key> = {
  dir: (j) => j.display.toLowerCase(),
  state: (j) => stateWord(j),
  keeps: (j) => j.delete_after,
  every: (j) => j.period,
  last: (j) => instant(j.last_end) ?? 0,
  freed: (j) => j.last_tally.deleted_bytes,
  next: (j) => (j.enabled ? (instant(j.next_run) ?? 0) : 0),
  sweeps: (j) => j.sweeps,
};

export function jobsSorted(jobs: readonly Status[], s: Sort<JobKey>): Status[] {
  return sortBy(jobs, jobKeys[s.key], s.dir, (j) => j.path);
}

export type RunKey = 'state' | 'queued' | 'took' | 'matched' | 'archived' | 'freed' | 'capped' | 'failed' | 'error';

// Seconds from started to ended; 0 while the run has not ended.
export function tookSeconds(r: Run): number {
  const s = instant(r.started);
  const e = instant(r.ended);
  return s === null || e === null ? 0 : (e - s) / 1000;
}

export const runKeys: Record<RunKey, (r: Run) => Key> = {
  state: (r) => r.state,
  queued: (r) => instant(r.queued) ?? 0,
  took: tookSeconds,
  matched: (r) => r.tally.matched,
  archived: (r) => r.tally.archived_bytes,
  freed: (r) => r.tally.deleted_bytes,
  capped: (r) => r.tally.capped ?? 0,
  failed: (r) => r.tally.failures,
  error: (r) => r.error,
};

export const runsSortStart: Sort<RunKey> = { key: 'queued', dir: 'desc' };

export function runsSorted(runs: readonly Run[], s: Sort<RunKey>): Run[] {
  return sortBy(runs, runKeys[s.key], s.dir, (r) => r.id);
}

export const finished = (r: Run) => r.state === 'done' || r.state === 'failed';

export function runsTitle(selected: string): string {
  return `${lastComponent(selected)} / runs`;
}

export function runsNote(runs: readonly Run[]): string {
  const going = runs.filter((r) => !finished(r)).length;
  return going > 0 ? `${going} under way` : `${runs.length} runs`;
}

export function logTitle(job: string, run: string): string {
  if (!job) return 'daemon log';
  if (!run) return 'log';
  return `run ${run.slice(0, 8)} / log`;
}

export function logNote(count: number, exhausted: boolean, failed: boolean): string {
  if (failed) return 'unavailable';
  return exhausted
    ? `${count} records, newest last`
    : `${count} records, newest last, scroll up for more`;
}

// The log pane holds at most this many records; past it, scrolling up
// fetches nothing more.
export const logCap = 20000;

// The 10-second refresh: the newest page, then the held records older than
// the page's oldest. Records are newest first.
export function logRefreshed(held: readonly LogRecord[], page: readonly LogRecord[]): LogRecord[] {
  if (page.length === 0) return held.slice();
  const oldest = page[page.length - 1]._timestamp;
  return page.concat(held.filter((r) => r._timestamp < oldest));
}

// Seconds of a duration in nanoseconds, as the hover texts write them.
export function secondsText(ns: number): string {
  return `${seconds(ns)} seconds`;
}

// Marking of table rows, by index in the table's shown order.
export interface Marks {
  keys: Set<string>;
  anchor: string | null; // the last row pressed
}

export const noMarks = (): Marks => ({ keys: new Set(), anchor: null });

export type Press = 'plain' | 'shift' | 'toggle';

// A press on `key` among `order` (the shown rows).
export function markPress(m: Marks, order: readonly string[], key: string, how: Press): Marks {
  if (how === 'toggle') {
    const keys = new Set(m.keys);
    if (keys.has(key)) keys.delete(key);
    else keys.add(key);
    return { keys, anchor: key };
  }
  if (how === 'shift' && m.anchor !== null && order.includes(m.anchor)) {
    return { keys: markRange(order, m.anchor, key), anchor: m.anchor };
  }
  return { keys: new Set([key]), anchor: key };
}

// Dragging from the anchor over `key` marks every row between the two.
export function markDrag(m: Marks, order: readonly string[], key: string): Marks {
  if (m.anchor === null) return m;
  return { keys: markRange(order, m.anchor, key), anchor: m.anchor };
}

export function markRange(order: readonly string[], a: string, b: string): Set<string> {
  let i = order.indexOf(a);
  let j = order.indexOf(b);
  if (i < 0 || j < 0) return new Set(j >= 0 ? [b] : []);
  if (i > j) [i, j] = [j, i];
  return new Set(order.slice(i, j + 1));
}

// Lines of cell texts separated by tabs, white space collapsed.
export function rowsText(rows: readonly (readonly string[])[]): string {
  return rows.map((cells) => cells.map((c) => c.replace(/\s+/g, ' ').trim()).join('\t')).join('\n');
}

// Local storage keys of the folding and sizes.
export const shutKey = (pane: 'runs' | 'settings' | 'log', path: string) => `shut:${pane}:${path}`;
export const sizeKey = (v: '--aside-w' | '--jobs-h') => `size:${v}`;
export const remText = (rem: number) => `${rem.toFixed(2)}rem`;

// The selection: the picked job, the picked run, and the runs last loaded
// with the job they belong to.
export interface Selection {
  job: string;
  run: string;
  runs: Run[];
  runsJob: string;
}

export const selNone: Selection = { job: '', run: '', runs: [], runsJob: '' };

// Picking a job (also the one picked already) starts its runs over.
export function selJob(path: string): Selection {
  return { job: path, run: '', runs: [], runsJob: '' };
}

// A job list that no longer holds the picked job lets it go.
export function selAfterJobs(s: Selection, jobs: readonly Status[]): Selection {
  return s.job !== '' && !jobs.some((j) => j.path === s.job) ? selNone : s;
}

// A runs answer counts only for the job still picked.
export function selRuns(s: Selection, path: string, runs: Run[]): Selection {
  return path === s.job ? { ...s, runs, runsJob: path } : s;
}

// A click on a run picks it; a click on the picked run lets it go.
export function selRun(s: Selection, id: string): Selection {
  return { ...s, run: s.run === id ? '' : id };
}

// The runs pane shows once the picked job is listed and its runs are in.
export function runsShown(s: Selection, jobs: readonly Status[]): boolean {
  return s.job !== '' && s.runsJob === s.job && jobs.some((j) => j.path === s.job);
}

// The jobs answers in the order that counts. Each request takes the next
// number when it goes out; an action's answer puts up a fence, and a poll
// sent before the fence would show the jobs as they were before the
// action, so its answer is dropped.
export class JobsOrder {
  private n = 0;
  private fence = 0;
  send(): number {
    return ++this.n;
  }
  acted(): void {
    this.fence = ++this.n;
  }
  fresh(sent: number): boolean {
    return sent > this.fence;
  }
}

// The status bar's outcome: the text, whether it failed, and whether a
// poll caused it rather than the user's own action. A poll's outcome lasts
// until a poll succeeds; an action's until the next action.
export interface Outcome {
  text: string;
  failed: boolean;
  poll: boolean;
}

export const noOutcome: Outcome = { text: '', failed: false, poll: false };

export function outcomeAfterPoll(o: Outcome): Outcome {
  return o.poll ? noOutcome : o;
}

// A sweep asked for from the page, whose end is awaited in the runs polls.
export interface SweepAsked {
  path: string;
  id: string;
  name: string;
}

// The outcome that takes the place of "sweep queued" once the asked run
// has ended: "swept: 30 deleted, 142.8 MB freed", or the run's error; null
// while it has not (or the runs are another job's).
export function sweptOutcome(asked: SweepAsked, path: string, runs: readonly Run[]): Outcome | null {
  if (path !== asked.path) return null;
  const r = runs.find((x) => x.id === asked.id);
  if (r === undefined) return null;
  if (r.state === 'failed') return { text: `${asked.name}: sweep failed: ${r.error}`, failed: true, poll: false };
  if (r.state !== 'done') return null;
  const t = r.tally;
  return { text: `${asked.name}: swept: ${count(t.deleted)} deleted, ${bytes(t.deleted_bytes)} freed`, failed: false, poll: false };
}

// The jobs as the table shows them: while the selected job sweeps, its
// counts come from its running run when that is the newer reading (the runs
// are read every second, the jobs every two).
export function jobsLive(jobs: Status[], s: Selection): Status[] {
  if (s.job === '' || s.runsJob !== s.job) return jobs;
  const live = s.runs.find((r) => r.state === 'running' && r.progress)?.progress;
  if (!live) return jobs;
  return jobs.map((j) =>
    j.path === s.job && j.phase === 'sweeping' && (!j.progress || j.progress.elapsed_seconds <= live.elapsed_seconds)
      ? { ...j, progress: live }
      : j,
  );
}
