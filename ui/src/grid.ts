// Keys inside a table, which the Tab key reaches as one stop: the focus
// moves among the table's stops with the arrow keys. A row's stops are the
// row itself, then its buttons; the head row's are its sort buttons. Up and
// down go to the row above or below (to the same place along it, or its
// last stop), left and right along the row, Home and End to the row's
// first and last stop, and with Ctrl to the first and last row. The stop
// focused last keeps tab index 0 and every other one -1, so that Tab
// leaves the table and Shift+Tab comes back to where the user was.

import { type MutableRef, useLayoutEffect, useRef } from 'preact/hooks';

function rowStops(tr: HTMLTableRowElement): HTMLElement[] {
  const buttons = Array.from(tr.querySelectorAll<HTMLElement>('button'));
  if (tr.parentElement?.tagName === 'THEAD') return buttons;
  return tr.dataset.key === undefined ? [] : [tr, ...buttons];
}

function stops(table: HTMLTableElement): HTMLElement[][] {
  return Array.from(table.rows)
    .map(rowStops)
    .filter((s) => s.length > 0);
}

// Every stop is drawn with tab index -1; only this sets one to 0.
const stopNow = (table: HTMLTableElement) => table.querySelectorAll<HTMLElement>('[tabindex="0"]');

function stopSet(table: HTMLTableElement, to: HTMLElement) {
  for (const el of Array.from(stopNow(table))) if (el !== to) el.tabIndex = -1;
  to.tabIndex = 0;
}

// Tables in which the user has put the focus: their stop stays where it was.
const chosen = new WeakSet<HTMLTableElement>();

// After a change of the rows: when the stop is gone (its row removed, or
// the table new), the selected row, else the first row, else the first
// column head takes it. A table drawn empty at first has its stop on the
// head; it goes to a row once there is one, unless the user put it there.
export function stopEnsure(table: HTMLTableElement) {
  const now = stopNow(table);
  const onHead = now.length > 0 && now[0].closest('thead') !== null;
  if (now.length > 0 && (!onHead || chosen.has(table) || table.tBodies[0]?.querySelector('tr[data-key]') == null)) return;
  const all = stops(table);
  const body = all.filter((row) => row[0].tagName === 'TR');
  const to = body.find((row) => row[0].getAttribute('aria-selected') === 'true')?.[0] ?? body[0]?.[0] ?? all[0]?.[0];
  if (to) stopSet(table, to);
}

export function gridKey(e: KeyboardEvent, table: HTMLTableElement) {
  if (e.altKey || e.metaKey || e.shiftKey) return;
  const all = stops(table);
  const at = document.activeElement;
  const r = all.findIndex((row) => row.includes(at as HTMLElement));
  if (r < 0) return;
  const c = all[r].indexOf(at as HTMLElement);
  let [nr, nc] = [r, c];
  const ctrl = e.ctrlKey;
  switch (e.key) {
    case 'ArrowDown':
      nr = r + 1;
      break;
    case 'ArrowUp':
      nr = r - 1;
      break;
    case 'ArrowRight':
      nc = c + 1;
      break;
    case 'ArrowLeft':
      nc = c - 1;
      break;
    case 'Home':
      if (ctrl) nr = 0;
      nc = 0;
      break;
    case 'End':
      if (ctrl) nr = all.length - 1;
      nc = Infinity;
      break;
    default:
      return;
  }
  if (ctrl && e.key.startsWith('Arrow')) return;
  e.preventDefault(); // no scrolling of the view by the keys that move
  nr = Math.min(Math.max(nr, 0), all.length - 1);
  nc = Math.min(Math.max(nc, 0), all[nr].length - 1);
  const to = all[nr][nc];
  stopSet(table, to);
  to.focus();
}

const onKeyDown = (e: KeyboardEvent) => gridKey(e, e.currentTarget as HTMLTableElement);
const onFocusIn = (e: FocusEvent) => {
  const t = e.target as HTMLElement;
  if (!t.matches('tr[data-key], thead button, tr[data-key] button')) return;
  const table = e.currentTarget as HTMLTableElement;
  chosen.add(table);
  stopSet(table, t);
};

// The props that make `table` such a table: its keys, its stop following
// the focus, and a stop that exists whenever the table is drawn (also when
// a folded pane brings it back without drawing its owner again).
export function useGrid(table: MutableRef<HTMLTableElement | null>) {
  const ref = useRef((el: HTMLTableElement | null) => {
    table.current = el;
    if (el) stopEnsure(el);
  });
  useLayoutEffect(() => {
    if (table.current) stopEnsure(table.current);
  });
  return { ref: ref.current, onKeyDown, onFocusIn };
}
