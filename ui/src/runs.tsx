// The runs pane: the selected job's runs, newest first; a click picks a run
// for the log pane, a click on the picked run lets it go.

import { useState } from 'preact/hooks';
import { ago, bytes, full, instant, span } from './format';
import { type RunKey, type Sort, finished, runsSortStart, runsSorted, runsNote, runsTitle, sortNext, tookSeconds } from './logic';
import { useGrid } from './grid';
import { rowKey, useMarking } from './marking';
import { type Col, Heads, Mid, Pane } from './parts';
import { progressLine } from './progress';
import type { Run } from './types';

const cols: readonly Col<RunKey>[] = [
  { key: 'state', label: 'State' },
  { key: 'queued', label: 'Queued', num: true },
  { key: 'took', label: 'Took', num: true },
  { key: 'matched', label: 'Matched', num: true },
  { key: 'archived', label: 'Archived', num: true },
  { key: 'freed', label: 'Freed', num: true },
  { key: 'capped', label: 'Capped', num: true },
  { key: 'failed', label: 'Failed', num: true },
  { key: 'error', label: 'Error' },
];

const looks: Record<string, string> = { running: 'st-sweeping', done: 'st-done', failed: 'st-failed' };

export function RunsPane(props: {
  path: string;
  runs: readonly Run[];
  selectedRun: string;
  onRun: (id: string) => void;
}) {
  const [sort, setSort] = useState<Sort<RunKey>>(runsSortStart);
  const rows = runsSorted(props.runs, sort);
  const { marks, table, rowEvents } = useMarking(rows.map((r) => r.id));
  const grid = useGrid(table);
  const now = Date.now();
  return (
    <Pane name="runs" path={props.path} title={runsTitle(props.path)} note={runsNote(props.runs)} cls="runs">
      <div class="scroll">
        <table class="grid runs" {...grid} role="grid" aria-label="runs">
          <Heads cols={cols} sort={sort} onSort={(k) => setSort((s) => sortNext(s, k))} />
          <tbody>
            {rows.length === 0 ? (
              <tr class="empty">
                <td colSpan={cols.length}>no runs yet</td>
              </tr>
            ) : (
              rows.map((r) => {
                const t = r.tally;
                const sel = r.id === props.selectedRun;
                const ended = instant(r.ended);
                const queued = instant(r.queued);
                return (
                  <tr
                    key={r.id}
                    data-key={r.id}
                    tabIndex={-1}
                    aria-selected={sel}
                    class={[sel && 'sel', marks.has(r.id) && 'marked'].filter(Boolean).join(' ') || undefined}
                    onClick={() => props.onRun(r.id)}
                    onKeyDown={(e) => rowKey(e, () => props.onRun(r.id))}
                    {...rowEvents(r.id)}
                  >
                    <td title={r.state}>
                      <span class={`state ${looks[r.state] ?? 'st-waiting'}`}>{r.state}</span>
                    </td>
                    <td class="num" title={full(queued)}>
                      {ago(queued, now)}
                    </td>
                    <td class="num" title={full(ended)}>
                      {finished(r) ? (
                        span(tookSeconds(r))
                      ) : r.progress ? (
                        <span class="live" title={progressLine(r.progress)}>
                          {span(r.progress.elapsed_seconds)}
                        </span>
                      ) : (
                        <span class="faint">-</span>
                      )}
                    </td>
                    <td class="num" title={`${t.matched} of the ${t.seen} files outside the excludes`}>
                      {t.matched}
                    </td>
                    <td class="num" title={`${t.archived} files archived`}>
                      {bytes(t.archived_bytes)}
                    </td>
                    <td class="num" title={`${t.deleted} files and ${t.dirs_removed} empty directories deleted`}>
                      {bytes(t.deleted_bytes)}
                    </td>
                    <td class="num" title={`${t.capped ?? 0} of the deleted files went to keep the directory under its size cap`}>
                      {(t.capped ?? 0) === 0 ? <span class="faint">-</span> : t.capped}
                    </td>
                    <td class="num" title={`${t.failures} paths the sweep could not handle; the log names each`}>
                      {t.failures === 0 ? <span class="faint">-</span> : <span class="danger">{t.failures}</span>}
                    </td>
                    <td class="err" title={r.error}>
                      <Mid text={r.error} cls="danger" />
                    </td>
                  </tr>
                );
              })
            )}
          </tbody>
        </table>
      </div>
    </Pane>
  );
}
