import { describe, expect, it } from 'vitest';
import { ago, bytes, dateTime, due, full, instant, jobCount, lastComponent, middle, span, stateWord, timeOfDay } from '../src/format';

describe('span', () => {
  it.each([
    [0, '0s'],
    [-5, '0s'],
    [45, '45s'],
    [59.4, '59s'],
    [59.5, '1m'],
    [90, '2m'],
    [120, '2m'],
    [3599, '60m'],
    [3600, '1.0h'],
    [5400, '1.5h'],
    [86399, '24.0h'],
    [86400, '1.0d'],
    [30 * 86400, '30.0d'],
  ])('%s s is %s', (s, text) => {
    expect(span(s)).toBe(text);
  });
});

describe('bytes', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [999, '999 B'],
    [1000, '1.0 kB'],
    [1023, '1.0 kB'],
    [1536, '1.5 kB'],
    [999_949, '999.9 kB'],
    [999_950, '1.0 MB'],
    [177_314_006, '177.3 MB'], // the same in the preview and in the tables
    [3.1e9, '3.1 GB'],
    [2 * 1024 ** 3, '2.1 GB'],
    [1.5e12, '1.5 TB'],
    [5000e12, '5000.0 TB'],
  ])('%s bytes are %s', (n, text) => {
    expect(bytes(n)).toBe(text);
  });
});

describe('times', () => {
  const t = new Date(2026, 0, 2, 3, 4, 5).getTime(); // local time
  const now = t + 90_000;

  it.each([
    ['', null],
    ['0001-01-01T00:00:00Z', null],
    ['0001-01-01T00:00:00.5+01:00', null],
    ['2026-03-04T05:06:07Z', Date.UTC(2026, 2, 4, 5, 6, 7)],
    ['2026-03-04T05:06:07.123456789+02:00', Date.UTC(2026, 2, 4, 3, 6, 7, 123)],
  ])('instant(%j) is %s', (text, ms) => {
    expect(instant(text)).toBe(ms);
  });

  it('writes local dates and times zero-padded', () => {
    expect(dateTime(t)).toBe('2026-01-02 03:04:05');
    expect(timeOfDay(t)).toBe('03:04:05');
  });

  it.each([
    ['ago', ago(null, now), 'never'],
    ['ago', ago(t, now), '2m ago'],
    ['ago', ago(now, now), '0s ago'],
    ['due', due(null, now), '-'],
    ['due', due(now, now), 'due'],
    ['due', due(t, now), 'due'],
    ['due', due(now + 45_000, now), 'in 45s'],
    ['due', due(now + 3600_000, now), 'in 1.0h'],
    ['full', full(null), 'never'],
    ['full', full(t), '2026-01-02 03:04:05'],
  ])('%s form: %j', (_form, got, text) => {
    expect(got).toBe(text);
  });

  it('reads the zero time as none in every form', () => {
    const zero = instant('0001-01-01T00:00:00Z');
    expect([ago(zero, now), due(zero, now), full(zero)]).toEqual(['never', '-', 'never']);
  });
});

describe('stateWord', () => {
  it.each([
    ['sweeping', '', true, 'sweeping'],
    ['sweeping', 'walk x: denied', false, 'sweeping'],
    ['waiting', '', true, 'waiting'],
    ['stopped', '', false, 'stopped'],
    ['waiting', 'walk x: denied', true, 'failed'],
    ['stopped', 'walk x: denied', false, 'failed'],
  ])('phase %s, last error %j, enabled %s: %s', (phase, last_error, enabled, word) => {
    expect(stateWord({ phase, last_error, enabled })).toBe(word);
  });
});

describe('middle', () => {
  it.each([
    ['short', 24, ['short', '']],
    ['/home/ana/Downloads', 24, ['/home/ana', '/Downloads']],
    ['C:\\Users\\ana\\AppData\\Local\\Temp', 24, ['C:\\Users\\ana\\AppData\\Local', '\\Temp']],
    // a last component longer than the tail: the last quarter, at most the tail
    ['/srv/' + 'x'.repeat(40), 24, ['/srv/' + 'x'.repeat(28), 'x'.repeat(12)]],
    ['/srv/' + 'x'.repeat(120), 24, ['/srv/' + 'x'.repeat(96), 'x'.repeat(24)]],
    ['walk /data: permission denied', 12, ['walk /data: permissio', 'n denied']],
  ])('%j splits so that the end stays', (text, tail, parts) => {
    const got = middle(text, tail);
    expect(got).toEqual(parts);
    expect(got.join('')).toBe(text); // copying the two halves copies it whole
  });
});

describe('lastComponent', () => {
  it.each([
    ['/home/ana/Downloads', 'Downloads'],
    ['/home/ana/Downloads/', 'Downloads'],
    ['C:\\Users\\ana\\Temp\\', 'Temp'],
    ['C:/mixed\\both', 'both'],
    ['/', ''],
  ])('%j → %j', (path, last) => {
    expect(lastComponent(path)).toBe(last);
  });
});

describe('job count', () => {
  it.each([
    [0, '0 jobs'],
    [1, '1 job'],
    [2, '2 jobs'],
  ])('%d is %s', (n, text) => expect(jobCount(n)).toBe(text));
});
