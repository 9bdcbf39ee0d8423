import { describe, expect, it, vi } from 'vitest';
import { answerRead, api, tokenNeeded, tokenRefused, whenRefused } from '../src/api';
import {
  jobsSorted, logNote, logRefreshed, logTitle, markDrag, markPress, noMarks, rowsText, runsNote, runsSorted,
  runsSortStart, runsTitle, sortNext, shutKey, sizeKey, remText, type JobKey,
  runsShown, selAfterJobs, selJob, selNone, selRun, selRuns, JobsOrder, outcomeAfterPoll, noOutcome, sweptOutcome, jobsLive,
} from '../src/logic';
import type { LogRecord, Run, Status } from '../src/types';

const zero = '0001-01-01T00:00:00Z';
const tally = { seen: 0, matched: 0, archived: 0, archived_bytes: 0, deleted: 0, deleted_bytes: 0, dirs_removed: 0, failures: 0 };

function job(path: string, o: Partial<Status> = {}): Status {
  return {
    path, includes: null, excludes: null, archive_after: 0, delete_after: 30 * 86400e9, period: 3600e9,
    modtime: false, enabled: true, display: path, settings: {}, phase: 'waiting', sweeps: 0, failures: 0,
    last_tally: tally, last_start: zero, last_end: zero, last_error: '', next_run: zero, ...o,
  };
}

function run(id: string, state: string, queued: string, o: Partial<Run> = {}): Run {
  return { id, path: '/d', state, queued, started: zero, ended: zero, error: '', tally, ...o };
}

describe('jobs sorting', () => {
  // Equal keys are ordered by path ascending in either direction.
  const jobs = [
    job('/b', { display: 'B', period: 60e9, sweeps: 2, enabled: false, next_run: '2030-01-01T00:00:00Z' }),
    job('/a', { display: 'b', period: 60e9, sweeps: 5, last_error: 'x' }),
    job('/c', { display: 'a', period: 3600e9, sweeps: 2, phase: 'sweeping', next_run: '2029-01-01T00:00:00Z' }),
    job('/d', { display: 'C', period: 60e9, sweeps: 2, last_end: '2026-01-01T00:00:00Z' }),
  ];
  it.each<[JobKey, 'asc' | 'desc', string[]]>([
    ['dir', 'asc', ['/c', '/a', '/b', '/d']], // lower case: a, b, b, c
    ['dir', 'desc', ['/d', '/a', '/b', '/c']],
    ['every', 'asc', ['/a', '/b', '/d', '/c']],
    ['every', 'desc', ['/c', '/a', '/b', '/d']],
    ['sweeps', 'desc', ['/a', '/b', '/c', '/d']],
    ['state', 'asc', ['/a', '/b', '/c', '/d']], // failed, stopped, sweeping, waiting
    ['last', 'desc', ['/d', '/a', '/b', '/c']],
    ['next', 'asc', ['/a', '/b', '/d', '/c']], // a stopped job sorts as 0 whatever its next run
  ])('by %s %s', (key, dir, paths) => {
    expect(jobsSorted(jobs, { key, dir }).map((j) => j.path)).toEqual(paths);
  });

  it('a click sorts ascending, a second click flips', () => {
    let s = sortNext({ key: 'dir' as JobKey, dir: 'asc' }, 'every');
    expect(s).toEqual({ key: 'every', dir: 'asc' });
    s = sortNext(s, 'every');
    expect(s).toEqual({ key: 'every', dir: 'desc' });
    expect(sortNext(s, 'every')).toEqual({ key: 'every', dir: 'asc' });
  });
});

describe('runs', () => {
  const runs = [
    run('BBB', 'done', '2026-01-01T10:00:00Z', { started: '2026-01-01T10:00:01Z', ended: '2026-01-01T10:00:31Z' }),
    run('AAA', 'failed', '2026-01-01T10:00:00Z', { started: '2026-01-01T10:00:01Z', ended: '2026-01-01T10:00:02Z' }),
    run('CCC', 'running', '2026-01-01T11:00:00Z', { started: '2026-01-01T11:00:01Z' }),
  ];
  it.each([
    [runsSortStart, ['CCC', 'AAA', 'BBB']], // newest first, ties by id
    [{ key: 'took', dir: 'desc' } as const, ['BBB', 'AAA', 'CCC']],
    [{ key: 'took', dir: 'asc' } as const, ['CCC', 'AAA', 'BBB']],
    [{ key: 'state', dir: 'asc' } as const, ['BBB', 'AAA', 'CCC']],
  ])('sorted %j', (sort, ids) => {
    expect(runsSorted(runs, sort).map((r) => r.id)).toEqual(ids);
  });

  it.each([
    ['/home/ana/Downloads', '', 'Downloads / runs'],
    ['C:\\Users\\ana\\Temp\\', '', 'Temp / runs'],
  ])('title of %j', (path, _x, title) => {
    expect(runsTitle(path)).toBe(title);
  });

  it.each([
    [[], '0 runs'],
    [runs.slice(0, 2), '2 runs'],
    [runs, '1 under way'],
    [[...runs, run('DDD', 'queued', '2026-01-01T12:00:00Z')], '2 under way'],
  ])('note of %# is %j', (list, note) => {
    expect(runsNote(list as Run[])).toBe(note);
  });
});

describe('log pane', () => {
  it.each([
    ['', '', 'daemon log'],
    ['/d', '', 'log'],
    ['/d', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'run ABCDEFGH / log'],
    ['/d', 'ABC', 'run ABC / log'],
  ])('title for job %j and run %j is %j', (job, run, title) => {
    expect(logTitle(job, run)).toBe(title);
  });

  it.each([
    [0, true, false, '0 records, newest last'],
    [500, false, false, '500 records, newest last, scroll up for more'],
    [20000, true, false, '20000 records, newest last'],
    [500, false, true, 'unavailable'],
  ])('note for %s records, exhausted %s, failed %s', (n, ex, failed, note) => {
    expect(logNote(n, ex, failed)).toBe(note);
  });

  const rec = (t: number): LogRecord => ({ _timestamp: t, level: 'INFO', log: `m${t}`, scope: '', path: '', err: '' });
  it.each([
    ['the page, then the held older than its oldest', [9, 7, 5, 3, 1], [12, 10, 8], [12, 10, 8, 7, 5, 3, 1]],
    ['a page overlapping everything replaces it', [5, 3], [6, 5, 3, 2], [6, 5, 3, 2]],
    ['an empty page keeps what is held', [5, 3], [], [5, 3]],
  ])('refresh: %s', (_what, held, page, want) => {
    expect(logRefreshed(held.map(rec), page.map(rec)).map((r) => r._timestamp)).toEqual(want);
  });
});

describe('selection', () => {
  const jobs = [job('/a'), job('/b')];
  const r1 = [run('R1', 'done', '2026-01-01T10:00:00Z')];

  it('picking a job starts its runs over, also when it is picked already', () => {
    let s = selRuns(selJob('/a'), '/a', r1);
    s = selRun(s, 'R1');
    expect(selJob('/a')).toEqual({ job: '/a', run: '', runs: [], runsJob: '' });
    expect(runsShown(s, jobs)).toBe(true);
    expect(runsShown(selJob('/a'), jobs)).toBe(false); // until its runs are in
  });

  it.each([
    ['for the picked job: taken', '/a', true],
    ['for a job picked before: dropped', '/b', false],
  ])('a runs answer %s', (_what, path, taken) => {
    const s = selRuns(selJob('/a'), path, r1);
    expect(s.runs.length > 0).toBe(taken);
    expect(runsShown(s, jobs)).toBe(taken);
  });

  it('a job list without the picked job lets the selection go', () => {
    const s = selRun(selRuns(selJob('/b'), '/b', r1), 'R1');
    expect(selAfterJobs(s, jobs)).toBe(s);
    expect(selAfterJobs(s, [job('/a')])).toEqual(selNone);
    expect(runsShown(s, [job('/a')])).toBe(false);
  });

  it('a click on a run picks it, a second click lets it go', () => {
    const s = selRun(selJob('/a'), 'R1');
    expect(s.run).toBe('R1');
    expect(selRun(s, 'R2').run).toBe('R2');
    expect(selRun(s, 'R1').run).toBe('');
  });
});

describe('marking', () => {
  const order = ['a', 'b', 'c', 'd', 'e'];
  const keys = (m: { keys: Set<string> }) => [...m.keys].sort();
  it.each<[string, [string, 'plain' | 'shift' | 'toggle'][], string[]]>([
    ['a press marks one row', [['b', 'plain']], ['b']],
    ['another press moves the mark', [['b', 'plain'], ['d', 'plain']], ['d']],
    ['shift extends from the last press', [['b', 'plain'], ['d', 'shift']], ['b', 'c', 'd']],
    ['shift extends upwards too', [['d', 'plain'], ['a', 'shift']], ['a', 'b', 'c', 'd']],
    ['shift keeps its anchor', [['b', 'plain'], ['e', 'shift'], ['c', 'shift']], ['b', 'c']],
    ['ctrl adds a row', [['a', 'plain'], ['c', 'toggle']], ['a', 'c']],
    ['ctrl takes a marked row away', [['a', 'plain'], ['c', 'toggle'], ['a', 'toggle']], ['c']],
    ['shift with no press yet marks one', [['c', 'shift']], ['c']],
  ])('%s', (_what, presses, want) => {
    let m = noMarks();
    for (const [k, how] of presses) m = markPress(m, order, k, how);
    expect(keys(m)).toEqual(want);
  });

  it('dragging marks every row passed, either way', () => {
    let m = markPress(noMarks(), order, 'c', 'plain');
    m = markDrag(m, order, 'e');
    expect(keys(m)).toEqual(['c', 'd', 'e']);
    m = markDrag(m, order, 'a');
    expect(keys(m)).toEqual(['a', 'b', 'c']);
  });

  it('copies rows as tab-separated lines with white space collapsed', () => {
    expect(rowsText([['~/a  b', ' waiting', '1.0h'], ['~/c\n· x', 'failed', '']])).toBe('~/a b\twaiting\t1.0h\n~/c · x\tfailed\t');
  });
});

describe('local storage keys', () => {
  it('names folding and sizes', () => {
    expect(shutKey('runs', '/home/ana/tmp')).toBe('shut:runs:/home/ana/tmp');
    expect(shutKey('log', '')).toBe('shut:log:');
    expect(sizeKey('--aside-w')).toBe('size:--aside-w');
    expect(sizeKey('--jobs-h')).toBe('size:--jobs-h');
    expect(remText(24.5)).toBe('24.50rem');
    expect(remText(31.126)).toBe('31.13rem');
  });
});

describe('answers', () => {
  const res = (status: number, body: string, statusText = '') => new Response(body, { status, statusText });
  it('gives the JSON of a success', async () => {
    await expect(answerRead(res(200, '[]\n'))).resolves.toEqual([]);
  });
  it('gives the API error of a failure', async () => {
    await expect(answerRead(res(400, '{"error":"already cleaned: /d"}\n'))).rejects.toThrow(/^already cleaned: \/d$/);
  });
  it('gives the status of a body that is not JSON', async () => {
    await expect(answerRead(res(404, 'Not Found', 'Not Found'))).rejects.toThrow(/^daemon unreachable: 404 Not Found$/);
  });
  // Last of the file's requests: a refusal holds until the page is loaded again.
  it('asks nothing more once the daemon refuses the token', async () => {
    let stopped = 0;
    whenRefused(() => stopped++);
    const fetched = vi.fn();
    vi.stubGlobal('fetch', fetched);
    const refusal = '{"error":"this panel needs its token: open the address that \'vantrel url\' prints"}\n';
    await expect(answerRead(res(401, refusal))).rejects.toThrow(tokenNeeded);
    expect(tokenNeeded).toBe("this page needs the panel's address with its token: run vantrel url");
    expect([tokenRefused(), stopped]).toEqual([true, 1]);
    await expect(api.jobs()).rejects.toThrow(tokenNeeded);
    expect(fetched).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});

describe('jobs answers in order', () => {
  // Steps: 'poll' sends a poll and names it; 'act' is an action's answer;
  // the names listed last are the polls whose answers still count.
  it.each<[string, string[], string[]]>([
    ['polls alone all count', ['poll a', 'poll b'], ['a', 'b']],
    ['a poll sent before an action answered is stale', ['poll a', 'act'], []],
    ['a poll sent after the answer counts', ['poll a', 'act', 'poll b'], ['b']],
    ['only the last action fences', ['poll a', 'act', 'poll b', 'act', 'poll c'], ['c']],
  ])('%s', (_what, steps, fresh) => {
    const o = new JobsOrder();
    const sent = new Map<string, number>();
    for (const st of steps) {
      if (st === 'act') o.acted();
      else sent.set(st.split(' ')[1], o.send());
    }
    expect([...sent].filter(([, n]) => o.fresh(n)).map(([k]) => k)).toEqual(fresh);
  });
});

describe('outcomes', () => {
  it('a successful poll clears what a poll said and keeps what an action said', () => {
    const polled = { text: 'daemon unreachable: Failed to fetch', failed: true, poll: true };
    const acted = { text: 'not a cleaned directory', failed: true, poll: false };
    expect(outcomeAfterPoll(polled)).toEqual(noOutcome);
    expect(outcomeAfterPoll(acted)).toBe(acted);
  });
});

describe('the end of a sweep asked for', () => {
  const asked = { path: '/d', id: 'R1', name: '~/d' };
  const ended = '2027-01-01T00:00:02Z';
  it.each<[string, Run[], string, ReturnType<typeof sweptOutcome>]>([
    ['still queued', [run('R1', 'queued', ended)], '/d', null],
    ['running', [run('R1', 'running', ended)], '/d', null],
    ['not listed', [run('R0', 'done', ended)], '/d', null],
    ['another job\'s runs', [run('R1', 'done', ended)], '/e', null],
    ['done', [run('R0', 'done', ended), run('R1', 'done', ended, { ended, tally: { ...tally, deleted: 30, deleted_bytes: 142.8e6 } })], '/d',
      { text: '~/d: swept: 30 deleted, 142.8 MB freed', failed: false, poll: false }],
    ['failed', [run('R1', 'failed', ended, { error: 'walk /d: gone' })], '/d',
      { text: '~/d: sweep failed: walk /d: gone', failed: true, poll: false }],
  ])('%s', (_name, runs, path, want) => expect(sweptOutcome(asked, path, runs)).toEqual(want));
});

describe('the counts of the selected job under way', () => {
  const p = (elapsed: number) => ({ stage: 'walk', elapsed_seconds: elapsed, tally });
  const sweeping = job('/d', { phase: 'sweeping', progress: p(10) });
  const other = job('/e', { phase: 'sweeping', progress: p(10) });
  const runningRun = run('R', 'running', '2027-01-01T00:00:00Z', { progress: p(11) });
  const sel = { ...selNone, job: '/d', runsJob: '/d', runs: [runningRun] };
  it.each<[string, Status[], typeof sel, (number | undefined)[]]>([
    ['the run is newer', [sweeping, other], sel, [11, 10]],
    ['the job poll is newer', [job('/d', { phase: 'sweeping', progress: p(12) })], sel, [12]],
    ['no job selected', [sweeping], selNone, [10]],
    ['the runs are of another job', [sweeping], { ...sel, runsJob: '/e' }, [10]],
    ['the job no longer sweeps', [job('/d')], sel, [undefined]],
    ['no running run', [sweeping], { ...sel, runs: [run('R', 'done', '2027-01-01T00:00:00Z')] }, [10]],
  ])('%s', (_n, jobs, s, want) => expect(jobsLive(jobs, s).map((j) => j.progress?.elapsed_seconds)).toEqual(want));
});
