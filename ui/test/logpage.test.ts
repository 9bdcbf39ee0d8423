import { describe, expect, it } from 'vitest';
import {
  afterOf, beforeOf, joinNewer, joinOlder, lineTime, logLevelRead, oneLine, pageFull, recordTip, shipNote,
} from '../src/logpage';
import type { LogRecord } from '../src/types';

// A record of time t (microseconds) and message m; two records of the same
// time differ by their message.
const rec = (t: number, m = `m${t}`, o: Partial<LogRecord> = {}): LogRecord =>
  ({ _timestamp: t, level: 'INFO', log: m, scope: '', path: '', err: '', ...o });
const names = (rs: LogRecord[]) => rs.map((r) => r.log);

describe('joining pages', () => {
  it.each([
    ['a newer page goes at the new end', [rec(1), rec(3)], [rec(4), rec(5)], ['m1', 'm3', 'm4', 'm5']],
    // The page starts at the newest held time: what is held of it is not
    // repeated, what is not held of it is kept.
    ['the records of the edge time already held are dropped', [rec(1), rec(3, 'a')], [rec(3, 'a'), rec(3, 'b'), rec(4)],
      ['m1', 'a', 'b', 'm4']],
    ['an empty page changes nothing', [rec(1)], [], ['m1']],
    ['nothing held takes the page', [], [rec(2), rec(3)], ['m2', 'm3']],
  ])('newer: %s', (_what, held, page, want) => {
    const j = joinNewer(held, page);
    expect(names(j.records)).toEqual(want);
    expect(j.trimmed).toBe(0);
  });

  it('past the cap the oldest held records go', () => {
    const j = joinNewer([rec(1), rec(2), rec(3)], [rec(4), rec(5)], 4);
    expect(names(j.records)).toEqual(['m2', 'm3', 'm4', 'm5']);
    expect(j.trimmed).toBe(1);
  });

  it.each([
    ['an older page, newest first, goes at the old end', [rec(5), rec(6)], [rec(3), rec(1)], ['m1', 'm3', 'm5', 'm6']],
    ['the records of the edge time already held are dropped', [rec(5, 'a'), rec(6)], [rec(5, 'b'), rec(5, 'a'), rec(2)],
      ['m2', 'b', 'a', 'm6']],
  ])('older: %s', (_what, held, page, want) => {
    expect(names(joinOlder(held, page))).toEqual(want);
  });

  it('asks from the edge times, one microsecond wide, so a shared time is not lost between pages', () => {
    const held = [rec(10), rec(20)];
    expect(afterOf(held)).toBe(19);
    expect(beforeOf(held)).toBe(11);
    expect(afterOf([])).toBe(0);
    expect(pageFull(new Array(500))).toBe(true);
    expect(pageFull(new Array(499))).toBe(false);
  });

  it('paging forward through a burst that shares times and outgrows a page loses and repeats nothing', () => {
    // 1 200 records, three to a microsecond, read 500 at a time as the
    // API answers `after`: strictly newer, oldest first.
    const all = Array.from({ length: 1200 }, (_, i) => rec(1000 + Math.floor(i / 3), `r${i}`));
    const api = (after: number) => all.filter((r) => r._timestamp > after).slice(0, 500);
    let held = all.slice(0, 1);
    for (let k = 0; k < 10; k++) {
      const page = api(afterOf(held));
      held = joinNewer(held, page).records;
      if (!pageFull(page)) break;
    }
    expect(names(held)).toEqual(names(all));
  });
});

describe('one line per record', () => {
  it.each([
    ['two\nlines', 'two⏎lines'],
    ['a\r\nb\rc', 'a⏎b⏎c'],
    ['col\tcol', 'col→col'],
    ['plain', 'plain'],
  ])('%j shows as %j', (text, want) => {
    expect(oneLine(text)).toBe(want);
  });

  it('the hover text holds the whole record unchanged', () => {
    const r = rec(Date.UTC(2026, 0, 2, 3, 4, 5) * 1000 + 123456, 'line one\nline two', {
      level: 'ERROR', scope: 'fileDelete', path: 'a\tb', err: 'busy',
    });
    const tip = recordTip(r);
    expect(tip).toMatch(/^2026-01-0\d \d\d:04:05\.123456 ERROR fileDelete\nline one\nline two\npath=a\tb\nerr=busy$/);
  });

  it('a record of another day shows its date', () => {
    const now = new Date(2026, 4, 10, 12, 0, 0).getTime();
    expect(lineTime(new Date(2026, 4, 10, 0, 0, 1).getTime(), now)).toBe('00:00:01');
    expect(lineTime(new Date(2026, 4, 9, 23, 59, 59).getTime(), now)).toBe('2026-05-09 23:59:59');
    expect(lineTime(new Date(2025, 4, 10, 8, 0, 0).getTime(), now)).toBe('2025-05-10 08:00:00');
  });
});

describe('level choice', () => {
  it.each([
    ['warn', 'warn'], ['error', 'error'], ['debug', 'debug'],
    [null, 'info'], ['loud', 'info'], ['dump', 'info'], ['', 'info'],
  ])('stored %j reads as %j', (stored, want) => {
    expect(logLevelRead(stored)).toBe(want);
  });
});

describe('the level chosen against the level shipped', () => {
  it.each([
    ['debug', 'info', true],
    ['debug', 'debug', false],
    ['info', 'info', false],
    ['warn', 'info', false],
    ['error', 'debug', false],
    ['debug', 'dump', false],
    // Before the daemon said, or from one that does not say.
    ['debug', '', false],
  ])('%s chosen, %s shipped: a note %s', (chosen, shipped, note) => {
    const got = shipNote(chosen, shipped);
    expect(got !== '').toBe(note);
    if (note) expect(got).toBe(`this daemon ships ${shipped} and up: ${chosen} records are not kept (VANTREL_LOG_SHIP_LEVEL=${chosen} keeps them)`);
  });
});
