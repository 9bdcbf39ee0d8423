// The log pane: the daemon's log, the selected job's or the selected run's,
// oldest first and newest last. The newest page is fetched when the
// selection changes and every 10 s while the view is at the bottom; older
// pages when the view nears the top, up to 20000 records. Only the lines
// in view are in the document, so a long log costs little to hold.

import { Component, type ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, errorText } from './api';
import { timeOfDay } from './format';
import { logCap, logNote, logRefreshed, logTitle } from './logic';
import { Pane } from './parts';
import type { LogRecord } from './types';

export const logRefreshMs = 10000;

const levelLook = (level: string) => {
  const l = level.toLowerCase();
  if (l.startsWith('err')) return 'lv-error';
  if (l.startsWith('warn')) return 'lv-warn';
  if (l.startsWith('info')) return 'lv-info';
  return 'lv-debug';
};

function Line({ r, i }: { r: LogRecord; i: number }) {
  return (
    <div class="ln" data-i={i}>
      {timeOfDay(r._timestamp / 1000)}{' '}
      <span class={levelLook(r.level)}>{r.level.padEnd(6)}</span> {r.log}
      {r.path !== '' && `  path=${r.path}`}
      {r.err !== '' && (
        <>
          {'  '}
          <span class="lv-error">err={r.err}</span>
        </>
      )}
    </div>
  );
}

interface Held {
  records: LogRecord[]; // newest first
  exhausted: boolean;
  error: string;
}

const fresh = (): Held => ({ records: [], exhausted: false, error: '' });

// Lines drawn beyond the view on either side.
const overscan = 20;

function LogView(props: { path: string; run: string; title: string }) {
  const { path, run } = props;
  const key = `${path}\n${run}`;
  const [held, setHeld] = useState<Held>(fresh);
  const [view, setView] = useState({ top: 0, height: 0, lh: 18 });
  const box = useRef<HTMLDivElement>(null);
  const cur = useRef({ key, held, older: 0, after: null as null | 'bottom' | number });
  cur.current.key = key;
  cur.current.held = held;

  const measure = () => {
    const el = box.current;
    if (!el) return;
    const lh = parseFloat(getComputedStyle(el).lineHeight) || 18;
    setView({ top: el.scrollTop, height: el.clientHeight, lh });
  };
  const atBottom = () => {
    const el = box.current;
    if (!el) return true;
    return el.scrollHeight - el.scrollTop - el.clientHeight <= 1.5 * view.lh;
  };

  // A new selection: start over with the newest page.
  useEffect(() => {
    const c = cur.current;
    c.older = 0;
    setHeld(fresh());
    api.logs(path, run, 0).then(
      (page) => {
        if (c.key !== key) return;
        c.after = 'bottom';
        setHeld({ records: page, exhausted: page.length === 0, error: '' });
      },
      (e) => {
        if (c.key === key) setHeld({ records: [], exhausted: false, error: errorText(e) });
      },
    );
  }, [key]);

  // The refresh, only while the view is at the bottom and no older page is
  // on its way; its failures are silent.
  useEffect(() => {
    const t = setInterval(() => {
      const c = cur.current;
      if (c.older !== 0 || !atBottom()) return;
      const k = c.key;
      api.logs(path, run, 0).then(
        (page) => {
          if (c.key !== k || page.length === 0) return;
          c.after = 'bottom';
          setHeld((h) => ({ ...h, records: logRefreshed(h.records, page), error: '' }));
        },
        () => undefined,
      );
    }, logRefreshMs);
    return () => clearInterval(t);
  }, [key]);

  const older = () => {
    const c = cur.current;
    const h = c.held;
    if (c.older !== 0 || h.exhausted || h.records.length === 0) return;
    if (h.records.length >= logCap) {
      setHeld({ ...h, exhausted: true });
      return;
    }
    const k = c.key;
    const ticket = Math.random() + 1;
    c.older = ticket;
    api.logs(path, run, h.records[h.records.length - 1]._timestamp).then(
      (page) => {
        if (c.older === ticket) c.older = 0;
        if (c.key !== k) return;
        if (page.length === 0) {
          setHeld((x) => ({ ...x, exhausted: true }));
          return;
        }
        const el = box.current;
        c.after = el ? el.scrollHeight - el.scrollTop - el.clientHeight : 0;
        setHeld((x) => ({ ...x, records: x.records.concat(page) }));
      },
      () => {
        if (c.older === ticket) c.older = 0;
      },
    );
  };

  // After new records: to the bottom, or back to the same distance from it.
  useLayoutEffect(() => {
    const c = cur.current;
    const el = box.current;
    if (!el || c.after === null) return;
    el.scrollTop = c.after === 'bottom' ? el.scrollHeight : el.scrollHeight - el.clientHeight - c.after;
    c.after = null;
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

  const { records, error } = held;
  const n = records.length;
  const lh = view.lh;
  const first = Math.max(0, Math.floor(view.top / lh) - overscan);
  const last = Math.min(n, Math.ceil((view.top + view.height) / lh) + overscan);
  const lines: ComponentChildren[] = [];
  for (let i = first; i < last; i++) {
    const r = records[n - 1 - i];
    lines.push(<Line key={`${r._timestamp}:${n - 1 - i}`} r={r} i={i} />);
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
