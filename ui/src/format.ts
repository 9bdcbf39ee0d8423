// How the page writes values: spans, byte counts, times, a job's state word,
// and the split that shortens long texts in the middle. Pure functions, so
// that the tests can hold them to their exact texts.

import type { Status } from './types';

// A span of `s` seconds: 45s, 2m, 1.5h, 30.0d.
export function span(s: number): string {
  const r = Math.max(0, Math.round(s));
  if (r < 60) return `${r}s`;
  if (r < 3600) return `${Math.round(r / 60)}m`;
  if (r < 86400) return `${(r / 3600).toFixed(1)}h`;
  return `${(r / 86400).toFixed(1)}d`;
}

const units = ['B', 'kB', 'MB', 'GB', 'TB'];

// A byte count in decimal units, as sizes are typed (keep_under): 512 B,
// 1.5 kB, 177.3 MB. The same everywhere on the page.
export function bytes(n: number): string {
  let v = n;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  // 999 950 bytes round to 1000.0 kB: written as the next unit instead.
  if (u > 0 && u < units.length - 1 && Number(v.toFixed(1)) >= 1000) {
    v /= 1000;
    u++;
  }
  return u === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[u]}`;
}

// Durations travel as whole nanoseconds.
export function seconds(ns: number): number {
  return ns / 1e9;
}

// An RFC 3339 text as milliseconds since the epoch; null for none (an empty
// text or the zero time, whose text begins with "0001"). Fractions beyond
// milliseconds are cut so that every engine reads the text.
export function instant(text: string | null | undefined): number | null {
  if (!text || text.startsWith('0001')) return null;
  const t = Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(t) ? null : t;
}

const pad = (n: number) => String(n).padStart(2, '0');

export function timeOfDay(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function dateTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${timeOfDay(ms)}`;
}

// "never", or the span since then and " ago".
export function ago(t: number | null, now: number): string {
  return t === null ? 'never' : `${span((now - t) / 1000)} ago`;
}

// "-" for none, "due" once the time has come, else "in " and the span.
export function due(t: number | null, now: number): string {
  if (t === null) return '-';
  if (t <= now) return 'due';
  return `in ${span((t - now) / 1000)}`;
}

// "never", or the local date and time.
export function full(t: number | null): string {
  return t === null ? 'never' : dateTime(t);
}

export type StateWord = 'sweeping' | 'waiting' | 'stopped' | 'failed';

export function stateWord(job: Pick<Status, 'phase' | 'last_error' | 'enabled'>): StateWord {
  if (job.phase === 'sweeping') return 'sweeping';
  if (job.last_error === '') return job.enabled ? 'waiting' : 'stopped';
  return 'failed';
}

// A long text is shown as a head that the style sheet cuts with an ellipsis
// and a tail that always stays whole, so its start and end stay visible
// whatever the cell's width; the two halves together are the whole text, so
// copying it copies it whole. The tail is the last path component when that
// is short, else the last quarter (at most `tailMax` characters).
export function middle(text: string, tailMax = 24): [head: string, tail: string] {
  if (text.length <= 12) return [text, ''];
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  let n = text.length - cut;
  if (cut <= 0 || n > tailMax) n = Math.min(tailMax, Math.ceil(text.length / 4));
  return [text.slice(0, text.length - n), text.slice(text.length - n)];
}

// The last component of a path, split at "/" and "\", empty parts ignored.
export function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

// The header's count of jobs: "1 job", "2 jobs".
export function jobCount(n: number): string {
  return n === 1 ? '1 job' : `${n} jobs`;
}
