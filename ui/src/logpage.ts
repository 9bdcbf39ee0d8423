// The log pane's pure rules: how pages join the held records without a
// hole or a repeat, the cap, the level choice and how one record is written
// on one line.
//
// Held records are oldest first. A page newer than the held ones is asked
// for from the newest held record's time on (`after` one microsecond
// earlier), an older page up to the oldest held record's time (`before` one
// microsecond later), so that records sharing that exact microsecond are
// not lost at a page's edge; the ones already held are dropped again here.

import { dateTime, timeOfDay } from './format';
import type { LogRecord } from './types';

// The most records one request asks for.
export const logPageLimit = 500;

// The pane holds at most this many records; a refresh past it lets the
// oldest go, and scrolling up fetches nothing more.
export const logHeldCap = 20000;

// The levels the selector offers, lowest first, and the one taken when
// nothing is stored.
export const logLevels = ['debug', 'info', 'warn', 'error'] as const;
export type LogLevel = (typeof logLevels)[number];
export const logLevelKey = 'log:level';

export function logLevelRead(stored: string | null): LogLevel {
  return (logLevels as readonly string[]).includes(stored ?? '') ? (stored as LogLevel) : 'info';
}

const recordKey = (r: LogRecord) => `${r._timestamp}\u0000${r.level}\u0000${r.scope}\u0000${r.log}\u0000${r.path}\u0000${r.err}`;

// The keys of the held records at the time `ts`, found from the end given.
function keysAt(held: readonly LogRecord[], ts: number, fromNewest: boolean): Set<string> {
  const out = new Set<string>();
  if (fromNewest) {
    for (let i = held.length - 1; i >= 0 && held[i]._timestamp === ts; i--) out.add(recordKey(held[i]));
  } else {
    for (let i = 0; i < held.length && held[i]._timestamp === ts; i++) out.add(recordKey(held[i]));
  }
  return out;
}

// Where the next newer page starts: 0 (the newest page) when nothing is
// held.
export function afterOf(held: readonly LogRecord[]): number {
  return held.length === 0 ? 0 : held[held.length - 1]._timestamp - 1;
}

// Where the next older page ends.
export function beforeOf(held: readonly LogRecord[]): number {
  return held[0]._timestamp + 1;
}

export interface Joined {
  records: LogRecord[];
  trimmed: number; // oldest records let go for the cap
}

// A page newer than the held records, oldest first, joined at the new end;
// past the cap the oldest held records go.
export function joinNewer(held: readonly LogRecord[], page: readonly LogRecord[], cap = logHeldCap): Joined {
  let records: LogRecord[];
  if (held.length === 0) {
    records = page.slice();
  } else {
    const edge = held[held.length - 1]._timestamp;
    const seen = keysAt(held, edge, true);
    const fresh = page.filter((r) => r._timestamp > edge || (r._timestamp === edge && !seen.has(recordKey(r))));
    records = held.concat(fresh);
  }
  const trimmed = Math.max(0, records.length - cap);
  return { records: trimmed > 0 ? records.slice(trimmed) : records, trimmed };
}

// A page older than the held records, newest first as the API gives it,
// joined at the old end.
export function joinOlder(held: readonly LogRecord[], page: readonly LogRecord[]): LogRecord[] {
  if (held.length === 0) return page.slice().reverse();
  const edge = held[0]._timestamp;
  const seen = keysAt(held, edge, false);
  const older = page.filter((r) => r._timestamp < edge || (r._timestamp === edge && !seen.has(recordKey(r))));
  return older.reverse().concat(held);
}

// What the pane says beside the level selector when the level chosen lies
// below the lowest the daemon ships (`shipped`, from its log answer's
// Vantrel-Log-Ship-Level): the table holds none of the newer records of
// that level. Empty otherwise, and before the daemon said.
const levelRank = ['dump', 'debug', 'info', 'warn', 'error'];
export function shipNote(chosen: string, shipped: string): string {
  const c = levelRank.indexOf(chosen);
  const s = levelRank.indexOf(shipped);
  if (c < 0 || s < 0 || c >= s) return '';
  return `this daemon ships ${shipped} and up: ${chosen} records are not kept (VANTREL_LOG_SHIP_LEVEL=${chosen} keeps them)`;
}

// Whether a page answered in full, so that more may follow.
export const pageFull = (page: readonly unknown[], limit = logPageLimit) => page.length >= limit;

// Line feeds and tabs as visible marks, so that a record stays on its line.
export function oneLine(text: string): string {
  return text.replace(/\r\n|\n|\r/g, '⏎').replace(/\t/g, '→');
}

// The time a line starts with: the time of day for a record of today (by
// the clock `now`), the date too for one of another day.
export function lineTime(ms: number, now: number): string {
  const d = new Date(ms);
  const n = new Date(now);
  const today = d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate();
  return today ? timeOfDay(ms) : dateTime(ms);
}

// The whole record, as the line's hover text shows it.
export function recordTip(r: LogRecord): string {
  const ms = Math.floor(r._timestamp / 1000);
  const micros = String(r._timestamp % 1000000).padStart(6, '0');
  const lines = [`${dateTime(ms)}.${micros} ${r.level}${r.scope !== '' ? ` ${r.scope}` : ''}`, r.log];
  if (r.path !== '') lines.push(`path=${r.path}`);
  if (r.err !== '') lines.push(`err=${r.err}`);
  return lines.join('\n');
}
