// Small pieces both tables and all panes use: the middle-shortened text,
// a sortable column head, a foldable pane and a draggable gutter.

import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { middle } from './format';
import { type Sort, remText, shutKey, sizeKey } from './logic';

// A text that shortens in the middle when its cell is narrow: the head is
// cut with an ellipsis so that the tail fits beside it. Both stay inline,
// so that selecting and copying the cell gives the whole text on one line.
export function Mid({ text, cls, tail: tailMax }: { text: string; cls?: string; tail?: number }) {
  const [head, tail] = middle(text, tailMax);
  return (
    <span class={cls ? `mid ${cls}` : 'mid'}>
      <span class="mid-h" style={tail ? { maxWidth: `calc(100% - ${tail.length}ch)` } : undefined}>
        {head}
      </span>
      {tail}
    </span>
  );
}

export interface Col<K extends string> {
  key: K;
  label: string;
  num?: boolean;
  w?: string; // a fixed width
}

// Column heads whose buttons sort; the sorted one announces its direction.
export function Heads<K extends string>(props: {
  cols: readonly Col<K>[];
  sort: Sort<K>;
  onSort: (k: K) => void;
  actions?: boolean;
}) {
  const { cols, sort, onSort } = props;
  return (
    <thead>
      <tr>
        {cols.map((c) => {
          const on = sort.key === c.key;
          return (
            <th
              key={c.key}
              class={c.num ? 'num' : undefined}
              aria-sort={on ? (sort.dir === 'asc' ? 'ascending' : 'descending') : 'none'}
            >
              <button type="button" class="sort" tabIndex={-1} onClick={() => onSort(c.key)}>
                {c.label}
                <span class="arrow" aria-hidden="true">
                  {on ? (sort.dir === 'asc' ? '▲' : '▼') : ''}
                </span>
              </button>
            </th>
          );
        })}
        {props.actions && (
          <th class="acts">
            <span class="sr">actions</span>
          </th>
        )}
      </tr>
    </thead>
  );
}

export type PaneName = 'runs' | 'settings' | 'log';

function shutRead(k: string): boolean {
  try {
    return localStorage.getItem(k) === '1';
  } catch {
    return false;
  }
}

// A pane with a head that folds it; the folded state is kept per pane and
// selected path in local storage, and read again when the path changes.
export function Pane(props: {
  name: PaneName;
  path: string;
  title: string;
  note?: ComponentChildren;
  cls?: string;
  children: ComponentChildren;
}) {
  const k = shutKey(props.name, props.path);
  const [st, setSt] = useState(() => ({ k, shut: shutRead(k) }));
  const shut = st.k === k ? st.shut : shutRead(k);
  if (st.k !== k) setSt({ k, shut });
  const toggle = () => {
    const next = !shut;
    try {
      localStorage.setItem(k, next ? '1' : '0');
    } catch {
      // storage refused (private mode): the fold holds until reload
    }
    setSt({ k, shut: next });
  };
  const id = `pane-${props.name}`;
  return (
    <section class={`pane ${props.cls ?? ''}${shut ? ' shut' : ''}`} data-pane={props.name}>
      <h2 class="pane-head">
        <button type="button" aria-expanded={!shut} aria-controls={shut ? undefined : id} onClick={toggle}>
          <span class="tri" aria-hidden="true">
            {shut ? '▸' : '▾'}
          </span>
          <span class="pane-title">{props.title}</span>
          {props.note !== undefined && <span class="pane-note">{props.note}</span>}
        </button>
      </h2>
      {!shut && (
        <div class="pane-body" id={id}>
          {props.children}
        </div>
      )}
    </section>
  );
}

export type SizeVar = '--aside-w' | '--jobs-h';

const root = () => document.documentElement;
const remPx = () => parseFloat(getComputedStyle(root()).fontSize) || 16;

export function sizeSet(v: SizeVar, rem: number) {
  root().style.setProperty(v, remText(rem));
}

export function sizesLoad() {
  for (const v of ['--aside-w', '--jobs-h'] as const) {
    let s: string | null = null;
    try {
      s = localStorage.getItem(sizeKey(v));
    } catch {
      // no storage: default sizes
    }
    if (s && /^\d+(\.\d+)?rem$/.test(s)) root().style.setProperty(v, s);
  }
}

function sizeSave(v: SizeVar) {
  const s = root().style.getPropertyValue(v);
  if (!s) return;
  try {
    localStorage.setItem(sizeKey(v), s);
  } catch {
    // no storage: the size holds until reload
  }
}

// A gutter between two parts; dragging it (or the arrow keys while it has
// the focus) sets `v`, which is stored when the drag ends. `measure` gives
// the size in pixels for a pointer position.
export function Gutter(props: {
  v: SizeVar;
  dir: 'col' | 'row';
  label: string;
  measure: (x: number, y: number) => number;
  min: number;
  max: () => number;
}) {
  const clamp = (rem: number) => Math.min(Math.max(rem, props.min), Math.max(props.min, props.max()));
  const cur = () => parseFloat(root().style.getPropertyValue(props.v)) || parseFloat(getComputedStyle(root()).getPropertyValue(props.v)) || props.min;
  // The size in rem, as the gutter's value for assistive technology.
  const [now, setNow] = useState(cur);
  const set = (rem: number) => {
    sizeSet(props.v, rem);
    setNow(rem);
  };
  const down = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const el = e.currentTarget as HTMLElement;
    el.setPointerCapture(e.pointerId);
    const move = (m: PointerEvent) => set(clamp(props.measure(m.clientX, m.clientY) / remPx()));
    const up = () => {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', up);
      sizeSave(props.v);
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', up);
  };
  const key = (e: KeyboardEvent) => {
    const grow = props.dir === 'col' ? 'ArrowLeft' : 'ArrowDown';
    const shrink = props.dir === 'col' ? 'ArrowRight' : 'ArrowUp';
    if (e.key !== grow && e.key !== shrink) return;
    e.preventDefault();
    set(clamp(cur() + (e.key === grow ? 1 : -1)));
    sizeSave(props.v);
  };
  return (
    <div
      class={`gutter gutter-${props.dir}`}
      role="separator"
      aria-orientation={props.dir === 'col' ? 'vertical' : 'horizontal'}
      aria-label={props.label}
      aria-valuemin={props.min}
      aria-valuemax={Math.round(Math.max(props.min, props.max()))}
      aria-valuenow={Math.round(now * 100) / 100}
      aria-valuetext={`${Math.round(now)} rem`}
      tabIndex={0}
      onPointerDown={down}
      onKeyDown={key}
    />
  );
}
