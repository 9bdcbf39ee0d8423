// The page: header with the add field, the jobs table and the runs pane on
// the left, the settings and log panes on the right, the status bar below.
// It polls the jobs every 2 s and the selected job's runs every second.

import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText, whenRefused } from './api';
import { jobCount, timeOfDay } from './format';
import { type Action, JobsTable } from './jobs';
import { LogPane } from './log';
import { Gutter } from './parts';
import { RunsPane } from './runs';
import { SettingsPane } from './settings';
import {
  JobsOrder, type Outcome, type Selection, noOutcome, outcomeAfterPoll, runsShown, selAfterJobs, selJob, selNone, selRun,
  selRuns, type SweepAsked, sweptOutcome, jobsLive,
} from './logic';
import type { Status } from './types';

export const jobsPollMs = 2000;
export const runsPollMs = 1000;

const verbs: Record<Exclude<Action, 'sweep' | 'enabled'>, string> = {
  open: ': opened',
  remove: ': removed',
};

export function App() {
  const [jobs, setJobs] = useState<Status[]>([]);
  const [sel, setSelState] = useState<Selection>(selNone);
  const [outcome, setOutcome] = useState<Outcome>(noOutcome);
  const [jobsError, setJobsError] = useState('');
  const [updated, setUpdated] = useState<number | null>(null);
  const [addText, setAddText] = useState('');
  // The selection as the answers that arrive later see it.
  const cur = useRef<Selection>(selNone);
  // A failed runs poll was about the job then selected: its outcome goes
  // when that job is no longer the selected one.
  const setSel = (f: (s: Selection) => Selection) => {
    const was = cur.current.job;
    cur.current = f(cur.current);
    setSelState(cur.current);
    if (cur.current.job !== was) setOutcome(outcomeAfterPoll);
  };
  const busy = useRef({ jobs: false, runs: false });
  const [order] = useState(() => new JobsOrder());

  // The sweep whose "sweep queued" is shown, until another outcome takes
  // its place or its run ends.
  const asked = useRef<SweepAsked | null>(null);
  const say = (text: string) => {
    asked.current = null;
    setOutcome({ text, failed: false, poll: false });
  };
  const fail = (e: unknown) => {
    asked.current = null;
    setOutcome({ text: errorText(e), failed: true, poll: false });
  };

  const clear = () => setSel(() => selNone);

  const show = (js: Status[]) => {
    setJobs(js);
    setSel((s) => selAfterJobs(s, js));
  };
  // The job list an action answered with.
  const replace = (js: Status[]) => {
    order.acted();
    show(js);
  };

  const runsLoad = (path: string) => {
    busy.current.runs = true;
    return api.runs(path).then(
      (rs) => {
        busy.current.runs = false;
        setSel((s) => selRuns(s, path, rs));
        if (cur.current.job === path) setOutcome(outcomeAfterPoll);
        const ended = asked.current && sweptOutcome(asked.current, path, rs);
        if (ended) {
          asked.current = null;
          setOutcome(ended);
        }
      },
      (e) => {
        busy.current.runs = false;
        if (cur.current.job === path) setOutcome({ text: errorText(e), failed: true, poll: true });
      },
    );
  };

  const select = (path: string) => {
    setSel(() => selJob(path));
    void runsLoad(path);
  };

  const jobsPoll = async (): Promise<Status[] | null> => {
    busy.current.jobs = true;
    const n = order.send();
    try {
      const js = await api.jobs();
      if (order.fresh(n)) show(js);
      setUpdated(Date.now());
      setJobsError('');
      return js;
    } catch (e) {
      setJobsError(errorText(e));
      return null;
    } finally {
      busy.current.jobs = false;
    }
  };

  useEffect(() => {
    void jobsPoll();
    const jt = setInterval(() => {
      if (!busy.current.jobs) void jobsPoll();
    }, jobsPollMs);
    const rt = setInterval(() => {
      if (cur.current.job !== '' && !busy.current.runs) void runsLoad(cur.current.job);
    }, runsPollMs);
    // Refused for want of the token: nothing more is asked until a reload.
    whenRefused(() => {
      clearInterval(jt);
      clearInterval(rt);
    });
    return () => {
      clearInterval(jt);
      clearInterval(rt);
    };
  }, []);

  const add = async (typed: string) => {
    const text = typed.trim();
    if (text === '') return;
    let path: string;
    try {
      path = (await api.add(text)).path;
    } catch (e) {
      fail(e);
      return;
    }
    order.acted(); // a poll sent before the add does not list the new job
    setAddText('');
    const js = await jobsPoll();
    const j = js?.find((x) => x.path === path);
    say(`${j ? j.display : path}: added, stopped until started`);
    select(path);
  };

  const act = async (j: Status, a: Action) => {
    const name = j.display;
    try {
      if (a === 'sweep') {
        const sub = await api.sweep(j.path);
        replace(sub.jobs);
        say(`${name}: sweep queued`);
        asked.current = { path: j.path, id: sub.run.id, name };
        if (cur.current.job !== j.path) select(j.path);
        else void runsLoad(j.path);
      } else if (a === 'enabled') {
        replace(await api.enabled(j.path, !j.enabled));
        say(`${name}${j.enabled ? ': stopped' : ': started'}`);
      } else {
        replace(await (a === 'open' ? api.open(j.path) : api.remove(j.path)));
        say(`${name}${verbs[a]}`);
      }
    } catch (e) {
      fail(e);
    }
  };

  const save = async (key: string, value: string): Promise<boolean> => {
    const path = cur.current.job;
    try {
      const js = await api.settings(path, { [key]: value });
      replace(js);
      const j = js.find((x) => x.path === path);
      say(`${j ? j.display : path}: ${key} saved`);
      return true;
    } catch (e) {
      fail(e);
      return false;
    }
  };

  const selected = sel.job;
  const job = selected === '' ? undefined : jobs.find((j) => j.path === selected);
  const showRuns = runsShown(sel, jobs);
  const sweeping = jobs.filter((j) => j.phase === 'sweeping').map((j) => j.display);

  // A click in the left column off the table's rows, the runs pane and the
  // gutter lets the selection go. A press on a row that is let go elsewhere
  // (a drag that marks rows) clicks on what holds both ends: it counts as
  // a click on the row where it began.
  const pressed = useRef<Element | null>(null);
  const onRows = (t: Element | null) => !!t?.closest('table.jobs tbody tr[data-key], .pane.runs, .gutter');
  const leftClick = (e: MouseEvent) => {
    const from = e.detail > 0 ? pressed.current : null; // none for a key's click
    pressed.current = null;
    if (onRows(e.target as Element) || onRows(from)) return;
    if (cur.current.job !== '') clear();
  };

  const main = useRef<HTMLElement>(null);
  const left = useRef<HTMLDivElement>(null);

  return (
    <div class="page">
      <header class="top">
        <h1 class="name">vantrel</h1>
        <input
          class="add"
          type="text"
          autofocus
          spellcheck={false}
          autocomplete="off"
          aria-label="directory to clean"
          placeholder="directory to clean, then Enter"
          value={addText}
          onInput={(e) => setAddText((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void add((e.currentTarget as HTMLInputElement).value);
          }}
        />
        <span class="count">{jobCount(jobs.length)}</span>
      </header>
      <main class={showRuns ? 'main with-runs' : 'main'} ref={main}>
        <div
          class="left"
          ref={left}
          onPointerDown={(e) => {
            pressed.current = e.target as Element;
          }}
          onClick={leftClick}
        >
          <div class="jobs-wrap scroll">
            <JobsTable
              jobs={jobsLive(jobs, sel)}
              selected={selected}
              onSelect={select}
              onAct={(j, a) => void act(j, a)}
            />
          </div>
          {showRuns && (
            <>
              <Gutter
                v="--jobs-h"
                dir="row"
                label="height of the jobs table"
                min={4}
                max={() => (left.current?.clientHeight ?? 600) / 16 - 4}
                measure={(_x, y) => y - (left.current?.getBoundingClientRect().top ?? 0)}
              />
              <RunsPane
                path={selected}
                runs={sel.runs}
                selectedRun={sel.run}
                onRun={(id) => setSel((s) => selRun(s, id))}
              />
            </>
          )}
        </div>
        <Gutter
          v="--aside-w"
          dir="col"
          label="width of the right column"
          min={16}
          max={() => (main.current?.clientWidth ?? 1200) / 16 - 20}
          measure={(x) => (main.current?.getBoundingClientRect().right ?? x) - x}
        />
        <aside class="right">
          {job && <SettingsPane key={job.path} job={job} save={save} />}
          <LogPane path={selected} run={sel.run} />
        </aside>
      </main>
      <footer class="status">
        <span class={sweeping.length ? 'sweeping st-sweeping' : 'sweeping'}>
          {sweeping.length ? `sweeping ${sweeping.join(' · ')}` : ''}
        </span>
        <span class={outcome.failed ? 'outcome danger' : 'outcome success'}>
          {/* Only the outcome of the user's own action is read out. */}
          <span role="status">{outcome.poll ? '' : outcome.text}</span>
          {outcome.poll && outcome.text}
        </span>
        {jobsError !== '' ? (
          <span class="updated danger" title={jobsError}>
            {jobsError}
          </span>
        ) : (
          <span class="updated">{updated === null ? '' : `updated ${timeOfDay(updated)}`}</span>
        )}
      </footer>
    </div>
  );
}
