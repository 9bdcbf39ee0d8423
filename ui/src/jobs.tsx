// The jobs table: one row per job, sortable, with the row actions and the
// two-click remove.

import { Component } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ago, bytes, due, full, instant, seconds, span, stateWord } from './format';
import { type JobKey, type Sort, jobsSorted, secondsText, sortNext } from './logic';
import { useGrid } from './grid';
import { rowKey, useMarking } from './marking';
import { type Col, Heads, Mid } from './parts';
import { LiveCounts, progressLine } from './progress';
import type { Status } from './types';

export type Action = 'open' | 'sweep' | 'enabled' | 'remove';

const cols: readonly Col<JobKey>[] = [
  { key: 'dir', label: 'Directory' },
  { key: 'state', label: 'State', w: '11.5ch' },
  { key: 'keeps', label: 'Keeps', num: true, w: '8ch' },
  { key: 'every', label: 'Every', num: true, w: '8ch' },
  { key: 'last', label: 'Last', num: true, w: '10.5ch' },
  { key: 'freed', label: 'Freed', num: true, w: '9.5ch' },
  { key: 'next', label: 'Next', num: true, w: '9.5ch' },
  { key: 'sweeps', label: 'Sweeps', num: true, w: '8.5ch' },
];

export const armMs = 3000;

function keepsHover(j: Status): string {
  const del = `deleted ${span(seconds(j.delete_after))} after last ${j.modtime ? 'written' : 'read'}`;
  return j.archive_after !== 0 ? `archived after ${span(seconds(j.archive_after))}, ${del}` : del;
}

// The remove button: the first click arms it for 3 s, a second click within
// them removes; leaving it with the mouse or the focus disarms it. A touch
// or a pen leaves the button after every tap, so their leaving does not.
function RemoveButton({ onRemove }: { onRemove: () => void }) {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const disarm = () => {
    clearTimeout(timer.current);
    setArmed(false);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  const click = () => {
    if (armed) {
      disarm();
      onRemove();
      return;
    }
    setArmed(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setArmed(false), armMs);
  };
  return (
    <button
      type="button"
      class={armed ? 'btn danger armed' : 'btn danger'}
      tabIndex={-1}
      onClick={click}
      onPointerLeave={(e: PointerEvent) => {
        if (e.pointerType === 'mouse') disarm();
      }}
      onBlur={disarm}
    >
      {armed ? 'remove?' : 'remove'}
    </button>
  );
}

function Row(props: {
  j: Status;
  now: number;
  selected: boolean;
  marked: boolean;
  onSelect: (path: string) => void;
  onAct: (j: Status, a: Action) => void;
  ev: ReturnType<ReturnType<typeof useMarking>['rowEvents']>;
}) {
  const { j, now } = props;
  const word = stateWord(j);
  const end = instant(j.last_end);
  const next = instant(j.next_run);
  const stop = (e: Event) => e.stopPropagation();
  const act = (a: Action) => (e: Event) => {
    e.stopPropagation();
    props.onAct(j, a);
  };
  const cls = [props.selected && 'sel', props.marked && 'marked', word === 'failed' && 'row-failed', word === 'sweeping' && 'row-sweeping']
    .filter(Boolean)
    .join(' ');
  return (
    <tr
      data-key={j.path}
      class={cls || undefined}
      tabIndex={-1}
      aria-selected={props.selected}
      onClick={() => props.onSelect(j.path)}
      onKeyDown={(e) => rowKey(e, () => props.onSelect(j.path))}
      {...props.ev}
    >
      <td class="dir" title={[j.display, j.last_error].filter((t) => t !== '').join('\n')}>
        <Mid text={j.display} />
        {j.last_error !== '' && (
          <>
            <span class="sep"> · </span>
            <span class="danger">{j.last_error}</span>
          </>
        )}
      </td>
      <td title={word}>
        <span class={`state st-${word}`}>{word}</span>
      </td>
      <td class="num" title={keepsHover(j)}>
        {span(seconds(j.delete_after))}
      </td>
      <td class="num" title={secondsText(j.period)}>
        {span(seconds(j.period))}
      </td>
      <td class="num" title={full(end)}>
        {ago(end, now)}
      </td>
      <td class={j.progress ? 'num fits' : 'num'} title={`${j.last_tally.deleted} files deleted by the last sweep`}>
        {j.progress ? (
          <LiveCounts progress={j.progress} />
        ) : end === null ? (
          <span class="faint">-</span>
        ) : (
          bytes(j.last_tally.deleted_bytes)
        )}
      </td>
      <td class="num" title={j.enabled ? full(next) : 'stopped'}>
        {j.enabled ? due(next, now) : <span class="faint">-</span>}
      </td>
      <td class="num" title={`${j.sweeps} sweeps, ${j.failures} failed`}>
        {j.sweeps}
        {j.failures > 0 && (
          <>
            /<span class="danger">{j.failures}</span>
          </>
        )}
      </td>
      <td class="acts" data-act="" onClick={stop}>
        <span class="acts-in">
          <button type="button" class="btn" tabIndex={-1} onClick={act('open')}>
            open
          </button>
          <button type="button" class={j.phase === 'sweeping' ? 'btn busy' : 'btn'} tabIndex={-1} onClick={act('sweep')}>
            sweep now
          </button>
          <button type="button" class={j.enabled ? 'btn' : 'btn primary'} tabIndex={-1} onClick={act('enabled')}>
            {j.enabled ? 'stop' : 'start'}
          </button>
          <RemoveButton onRemove={() => props.onAct(j, 'remove')} />
        </span>
      </td>
    </tr>
  );
}

type RowProps = Parameters<typeof Row>[0];

// What a row shows, as one text: a poll that changes nothing in a row does
// not draw it again.
function rowSig(p: RowProps): string {
  const j = p.j;
  const t = j.last_tally;
  return [
    p.selected, p.marked, ago(instant(j.last_end), p.now), due(instant(j.next_run), p.now),
    j.display, j.last_error, j.phase, j.enabled, j.modtime, j.delete_after, j.archive_after, j.period,
    j.last_end, j.next_run, t.deleted, t.deleted_bytes, j.sweeps, j.failures, j.progress ? progressLine(j.progress) : '',
  ].join('\u0000');
}

class RowOnce extends Component<RowProps & { sig: string }> {
  shouldComponentUpdate(next: RowProps & { sig: string }) {
    return next.sig !== this.props.sig;
  }
  render() {
    return <Row {...this.props} />;
  }
}

export function JobsTable(props: {
  jobs: readonly Status[];
  selected: string;
  onSelect: (path: string) => void;
  onAct: (j: Status, a: Action) => void;
}) {
  const [sort, setSort] = useState<Sort<JobKey>>({ key: 'dir', dir: 'asc' });
  const rows = jobsSorted(props.jobs, sort);
  const order = rows.map((j) => j.path);
  const { marks, table, rowEvents } = useMarking(order);
  const grid = useGrid(table);
  const now = Date.now();
  return (
    <table class="grid jobs" {...grid} role="grid" aria-label="jobs">
      <colgroup>
        {cols.map((c) => (
          <col key={c.key} style={c.w ? { width: c.w } : undefined} />
        ))}
        <col class="col-acts" />
      </colgroup>
      <Heads
        cols={cols}
        sort={sort}
        actions
        onSort={(k) => setSort((s) => sortNext(s, k))}
      />
      <tbody>
        {rows.length === 0 ? (
          <tr class="empty">
            <td colSpan={cols.length + 1}>no directories cleaned</td>
          </tr>
        ) : (
          rows.map((j) => {
            const p: RowProps = {
              j,
              now,
              selected: j.path === props.selected,
              marked: marks.has(j.path),
              onSelect: props.onSelect,
              onAct: props.onAct,
              ev: rowEvents(j.path),
            };
            return <RowOnce key={j.path} sig={rowSig(p)} {...p} />;
          })
        )}
      </tbody>
    </table>
  );
}
