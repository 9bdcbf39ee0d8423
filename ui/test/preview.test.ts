import { describe, expect, it } from 'vitest';
import { count, deletedInPlace, passedJobLines, previewLine, waitText } from '../src/preview';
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
    [{ delete: kind(0), archive: kind(0), dirs: kind(1), capped: kind(0), dirs_later: kind(2), delete_after: 30 * 86400e9 },
      'would delete 0 files (0 B), remove 1 directory now; 2 more once they have been empty for 30 days'],
    [{ delete: kind(1, 5), archive: kind(0), dirs: kind(0), capped: kind(0), dirs_later: kind(1), delete_after: 86400e9 },
      'would delete 1 file (5 B), remove 1 directory once it has been empty for 1 day'],
    [{ delete: kind(0), archive: kind(0), dirs: kind(2), capped: kind(0), dirs_later: kind(0), delete_after: 36 * 3600e9 },
      'would delete 0 files (0 B), remove 2 directories'],
    [{ delete: kind(30, 142.8e6), archive: kind(30), via_archive: kind(30), moved_deleted: 30, dirs: kind(0), capped: kind(0) },
      'would delete 30 files (142.8 MB): 30 by way of the archive'],
    [{ delete: kind(5, 500), archive: kind(12), via_archive: kind(3), moved_deleted: 2, dirs: kind(0), capped: kind(0) },
      'would delete 5 files (500 B): 2 in place, 3 by way of the archive, archive 10'],
  ])('line %#', (p, text) => expect(previewLine(p)).toBe(text));

  it('jobs passed over', () => {
    expect(passedJobLines({ jobs: { count: 2, paths: ['~/data/a', '~/data/tmp'] } })).toEqual([
      'passed over: the job for ~/data/a',
      'passed over: the job for ~/data/tmp',
    ]);
    expect(passedJobLines({ jobs: { count: 0, paths: [] } })).toEqual([]);
    expect(passedJobLines({})).toEqual([]);
  });

  it.each([
    [30 * 86400e9, '30 days'],
    [86400e9, '1 day'],
    [36 * 3600e9, '1.5d'],
    [2 * 3600e9, '2.0h'],
  ])('wait %d ns', (ns, text) => expect(waitText(ns)).toBe(text));

  it('lists the deletions in place apart from those in the archive', () => {
    const all = { count: 3, bytes: 30, paths: ['a', 'archive/b', 'archive/c'] };
    const via = { count: 2, bytes: 20, paths: ['archive/b', 'archive/c'] };
    expect(deletedInPlace(all, via)).toEqual({ count: 1, bytes: 10, paths: ['a'] });
  });

  it('progress line', () => {
    const tally = { seen: 1204, matched: 1000, archived: 2, archived_bytes: 0, deleted: 31, deleted_bytes: 0, dirs_removed: 0, failures: 1 };
    expect(progressLine({ stage: 'archive walk', elapsed_seconds: 75, tally })).toBe(
      'archive walk · 1 204 seen · 2 archived · 31 deleted · 1 failed · 1m',
    );
  });
});
