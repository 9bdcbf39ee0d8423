import { describe, expect, it } from 'vitest';
import { count, passedJobLines, previewLine } from '../src/preview';
import { progressLine } from '../src/progress';

const kind = (n: number, bytes = 0) => ({ count: n, bytes, paths: [] });

describe('preview texts', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1204, '1 204'],
    [1234567, '1 234 567'],
  ])('count %d', (n, text) => expect(count(n)).toBe(text));

  it.each([
    [{ delete: kind(1204, 3.1e9), archive: kind(12), dirs: kind(3), capped: kind(0) },
      'would delete 1 204 files (3.1 GB), archive 12, remove 3 directories'],
    [{ delete: kind(1, 5), archive: kind(0), dirs: kind(1), capped: kind(0) }, 'would delete 1 file (5 B), remove 1 directory'],
    [{ delete: kind(0), archive: kind(0), dirs: kind(0), capped: kind(0) }, 'would delete 0 files (0 B)'],
    [{ delete: kind(3, 300), archive: kind(0), dirs: kind(0), capped: kind(2) },
      'would delete 3 files (300 B); 2 of the deletions keep it under its size cap'],
  ])('line %#', (p, text) => expect(previewLine(p)).toBe(text));

  it('jobs passed over', () => {
    expect(passedJobLines({ jobs: { count: 2, paths: ['~/data/a', '~/data/tmp'] } })).toEqual([
      'passed over: the job for ~/data/a',
      'passed over: the job for ~/data/tmp',
    ]);
    expect(passedJobLines({ jobs: { count: 0, paths: [] } })).toEqual([]);
    expect(passedJobLines({})).toEqual([]);
  });

  it('progress line', () => {
    const tally = { seen: 1204, matched: 1000, archived: 2, archived_bytes: 0, deleted: 31, deleted_bytes: 0, dirs_removed: 0, failures: 1 };
    expect(progressLine({ stage: 'archive walk', elapsed_seconds: 75, tally })).toBe(
      'archive walk · 1 204 seen · 2 archived · 31 deleted · 1 failed · 1m',
    );
  });
});
