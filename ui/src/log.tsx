// The log pane: the daemon's log, the selected job's or the selected run's,
// oldest first and newest last, of a lowest level and holding a searched
// text. The newest page is fetched when any of these changes; every 10 s
// the refresh pages forward from the newest held record until it has all
// that is newer, so no record is skipped however many came; older pages
// come when the view nears the top. At most 20000 records are held: past
// that the oldest go. Only the lines in view are in the document, so a long
// log costs little to hold.

import { Component, type ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, errorText, whenRefused } from './api';
import { middle } from './format';
import { logNote, logTitle } from './logic';
import {
  afterOf,
  beforeOf,
  joinNewer,
  joinOlder,
  lineTime,
  logHeldCap,
  type LogLevel,
  logLevelKey,
  logLevelRead,
  logLevels,
  oneLine,
  pageFull,
  recordTip,
  shipNote,
} from './logpage';
import './log.css';
import { Pane } from './parts';
import type { LogRecord } from './types';

export const logRefreshMs = 10000;
// Typing in the search waits this long for the next key before asking.
const searchWaitMs = 300;

const levelLook = (level: string) => {
  const l = level.toLowerCase();
  if (l.startsWith('err')) return 'lv-error';
  if (l.startsWith('warn')) return 'lv-warn';
  if (l.startsWith('info')) return 'lv-info';
  return 'lv-debug';
};

// A record's path, shortened in its middle when the line is wider than the
// pane: the head yields with an ellipsis, the file name at its end stays.
function LinePath({ path }: { path: string }) {
  const [head, tail] = middle(oneLine(path), 48);
  if (tail === '') return <span>{head}</span>;
  return (
    <span class="ln-path" style={{ minWidth: `${tail.length + 1}ch` }}>
      <span class="ln-path-h">{head}</span>
      <span class="ln-path-t">{tail}</span>
    </span>
  );
}

function Line({ r, i, now }: { r: LogRecord; i: number; now: number }) {
  return (
    <div class="ln" data-i={i} title={recordTip(r)}>
      <span>
        {lineTime(r._timestamp / 1000, now)}{' '}
        <span class={levelLook(r.level)}>{r.level.padEnd(6)}</span> {oneLine(r.log)}
        {r.path !== '' && '  path='}
      </span>
      {r.path !== '' && <LinePath path={r.path} />}
      {r.err !== '' && (
        <span>
          {'  '}
          <span class="lv-error">err={oneLine(r.err)}</span>
        </span>
      )}
    </div>
  );
}

interface Held {
  records: LogRecord[]; // oldest first
  exhausted: boolean; // nothing older to fetch
  loaded: boolean; // the first page came: with none held, the log was empty then
  error: string;
}

const fresh = (): Held => ({ records: [], exhausted: false, loaded: false, error: '' });

// Where the view goes once new records are drawn: to the bottom, to the
// same distance from the bottom (older records came above), or up by the
// lines let go at the top (newer records came below a user reading above).
type Place = { to: 'bottom' } | { to: 'fromBottom'; px: number } | { to: 'trimmed'; lines: number };

// Lines drawn beyond the view on either side.
const overscan = 20;

function storedLevel(): LogLevel {
  try {
    return logLevelRead(localStorage.getItem(logLevelKey));
  } catch {
    return logLevelRead(null);
  }
}

function LogView(props: { path: string; run: string; title: string }) {
  const { path, run } = props;
  const [level, setLevel] = useState<LogLevel>(storedLevel);
  const [typed, setTyped] = useState('');
  const [text, setText] = useState('');
  const key = `${path}\n${run}\n${level}\n${text}`;
  const [held, setHeld] = useState<Held>(fresh);
  // The lowest level the daemon ships, as its last log answer said.
  const [shipped, setShipped] = useState('');
  const [view, setView] = useState({ top: 0, height: 0, lh: 18 });
  const box = useRef<HTMLDivElement>(null);
  // gen counts the selections and visits: an answer to a request of an
  // earlier one is dropped. newer and older: a request of that direction
  // is on its way (one at a time each).
  const cur = useRef({ gen: 0, held, newer: false, older: false, place: null as Place | null, lh: 18 });
  cur.current.lh = view.lh;

  const measure = () => {
    const el = box.current;
    if (!el) return;
    const lh = parseFloat(getComputedStyle(el).lineHeight) || 18;
    setView({ top: el.scrollTop, height: el.clientHeight, lh });
  };
  const atBottom = () => {
    const el = box.current;
    if (!el) return true;
    return el.scrollHeight - el.scrollTop - el.clientHeight <= 1.5 * cur.current.lh;
  };
  const keep = (next: Held, place: Place | null) => {
    const c = cur.current;
    c.held = next;
    if (place !== null) {
      const was = c.place;
      if (place.to === 'trimmed' && was?.to === 'trimmed') c.place = { to: 'trimmed', lines: was.lines + place.lines };
      else if (!(was?.to === 'bottom' && place.to === 'trimmed')) c.place = place;
    }
    setHeld(next);
  };

  // Newer records: the newest page before the first one came, else pages
  // from the newest held record on (from the start when the log was empty)
  // until one comes back short. Only the first load shows a failure.
  const newer = async (first: boolean) => {
    const c = cur.current;
    if (c.newer) return;
    const g = c.gen;
    c.newer = true;
    try {
      for (;;) {
        const h = c.held;
        const after = h.records.length > 0 ? afterOf(h.records) : h.loaded ? 1 : 0;
        const answer = await api.logs(path, run, after > 0 ? { after, level, q: text } : { level, q: text });
        if (c.gen !== g) return;
        const page = answer.records;
        setShipped(answer.shipLevel);
        const now = c.held;
        const bottom = atBottom();
        if (after === 0) {
          // The newest page, newest first; older ones come by scrolling.
          const j = joinNewer(now.records, page.slice().reverse());
          keep({ records: j.records, exhausted: !pageFull(page), loaded: true, error: '' }, { to: 'bottom' });
          return;
        }
        const j = joinNewer(now.records, page);
        keep(
          { ...now, records: j.records, exhausted: now.exhausted || j.trimmed > 0, error: '' },
          bottom ? { to: 'bottom' } : { to: 'trimmed', lines: j.trimmed },
        );
        if (!pageFull(page)) return;
      }
    } catch (e) {
      if (first && c.gen === g) keep({ ...fresh(), error: errorText(e) }, null);
    } finally {
      if (c.gen === g) c.newer = false;
    }
  };

  // A new selection, level or search: start over with the newest page.
  useEffect(() => {
    const c = cur.current;
    c.gen += 1;
    c.newer = false;
    c.older = false;
    c.place = null;
    keep(fresh(), null);
    void newer(true);
    const t = setInterval(() => void newer(false), logRefreshMs);
    whenRefused(() => clearInterval(t));
    return () => {
      clearInterval(t);
      c.gen += 1; // a paging still under way stops at its next answer
    };
  }, [key]);

  // The search is asked for once typing pauses.
  useEffect(() => {
    if (typed === text) return;
    const t = setTimeout(() => setText(typed), searchWaitMs);
    return () => clearTimeout(t);
  }, [typed]);

  const older = () => {
    const c = cur.current;
    const h = c.held;
    if (c.older || h.exhausted || h.records.length === 0) return;
    if (h.records.length >= logHeldCap) {
      keep({ ...h, exhausted: true }, null);
      return;
    }
    const g = c.gen;
    c.older = true;
    api.logs(path, run, { before: beforeOf(h.records), level, q: text }).then(
      ({ records: page }) => {
        if (c.gen !== g) return;
        c.older = false;
        const now = c.held;
        let records = joinOlder(now.records, page);
        // The cap holds here too: the oldest of the page go.
        if (records.length > logHeldCap) records = records.slice(records.length - logHeldCap);
        const el = box.current;
        const px = el ? el.scrollHeight - el.scrollTop - el.clientHeight : 0;
        keep(
          { ...now, records, exhausted: !pageFull(page) || records.length >= logHeldCap },
          { to: 'fromBottom', px },
        );
      },
      () => {
        if (c.gen === g) c.older = false;
      },
    );
  };

  // After new records: where the answer said the view goes.
  useLayoutEffect(() => {
    const c = cur.current;
    const el = box.current;
    const place = c.place;
    c.place = null;
    if (!el || place === null) return;
    if (place.to === 'bottom') el.scrollTop = el.scrollHeight;
    else if (place.to === 'fromBottom') el.scrollTop = el.scrollHeight - el.clientHeight - place.px;
    else if (place.lines > 0) el.scrollTop = Math.max(0, el.scrollTop - place.lines * c.lh);
    measure();
  }, [held.records]);

  // The box comes and goes with the pane's folding; a box that comes shows
  // the bottom.
  const ro = useRef<ResizeObserver | null>(null);
  const boxRef = useRef((el: HTMLDivElement | null) => {
    if (box.current === el) return;
    ro.current?.disconnect();
    box.current = el;
    if (!el) return;
    if (typeof ResizeObserver !== 'undefined') {
      ro.current ??= new ResizeObserver(() => measureRef.current());
      ro.current.observe(el);
    }
    el.scrollTop = el.scrollHeight;
    measureRef.current();
  });
  const measureRef = useRef(measure);
  measureRef.current = measure;
  useEffect(() => () => ro.current?.disconnect(), []);

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { ...v, top: el.scrollTop, height: el.clientHeight }));
    if (el.scrollTop <= 1.5 * view.lh) older();
  };
  // A log shorter than the view cannot scroll: a wheel turned up asks too.
  const onWheel = (e: WheelEvent) => {
    const el = box.current;
    if (el && e.deltaY < 0 && el.scrollTop <= 1.5 * view.lh) older();
  };

  const levelPick = (e: Event) => {
    const v = logLevelRead((e.currentTarget as HTMLSelectElement).value);
    try {
      localStorage.setItem(logLevelKey, v);
    } catch {
      // storage refused (private mode): the choice holds until reload
    }
    setLevel(v);
  };

  const { records, error } = held;
  const n = records.length;
  const lh = view.lh;
  const now = Date.now();
  const first = Math.max(0, Math.floor(view.top / lh) - overscan);
  const last = Math.min(n, Math.ceil((view.top + view.height) / lh) + overscan);
  const lines: ComponentChildren[] = [];
  for (let i = first; i < last; i++) {
    const r = records[i];
    lines.push(<Line key={`${r._timestamp}:${i}`} r={r} i={i} now={now} />);
  }
  let body: ComponentChildren;
  if (error !== '') body = <div class="log-msg danger">{error}</div>;
  else if (n === 0) body = <div class="log-msg faint">nothing logged yet</div>;
  else
    body = (
      <div class="log-all" style={{ height: `${n * lh}px` }}>
        <div class="log-lines" style={{ transform: `translateY(${first * lh}px)` }}>
          {lines}
        </div>
      </div>
    );
  return (
    <Pane name="log" path={path} title={props.title} note={logNote(n, held.exhausted, error !== '')} cls="log">
      <div class="log-tools">
        <select class="log-level" aria-label="lowest level shown" value={level} onChange={levelPick}>
          {logLevels.map((l) => (
            <option key={l} value={l}>
              {l}
            </option>
          ))}
        </select>
        <input
          class="log-search"
          type="search"
          aria-label="search the log"
          placeholder="search message, path, error"
          value={typed}
          onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') setText(typed);
          }}
        />
      </div>
      {shipNote(level, shipped) !== '' && (
        <div class="log-ship faint" role="note">
          {shipNote(level, shipped)}
        </div>
      )}
      <div class="log-box" ref={boxRef.current} onScroll={onScroll} onWheel={onWheel} tabIndex={0} role="region" aria-label="log lines">
        {body}
      </div>
    </Pane>
  );
}

interface Props {
  path: string;
  run: string;
}

// Re-drawn only when the selection changes, never by the jobs poll.
export class LogPane extends Component<Props> {
  shouldComponentUpdate(next: Props) {
    return next.path !== this.props.path || next.run !== this.props.run;
  }
  render() {
    return <LogView path={this.props.path} run={this.props.run} title={logTitle(this.props.path, this.props.run)} />;
  }
}
