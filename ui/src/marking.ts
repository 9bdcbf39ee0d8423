// Row marking shared by both tables: press, drag, Shift and Ctrl (Command
// on Apple systems) mark rows; Ctrl+A marks all and Escape clears while the
// focus is not in a field; copying with rows marked, no text selected and
// the focus not in a field copies the marked rows as tab-separated lines.
//
// One table is active at a time: the one pressed last. The document-level
// keys and the copy act on it.

import { useEffect, useRef, useState } from 'preact/hooks';
import { type Marks, markDrag, markPress, noMarks, rowsText } from './logic';

interface Table {
  marks: () => Marks;
  set: (m: Marks) => void;
  order: () => readonly string[];
  el: () => HTMLTableElement | null;
}

let active: Table | null = null;
let dragging: Table | null = null;

export const apple = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform);

export function inField(el: Element | null): boolean {
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT');
}

function cellTexts(tr: HTMLTableRowElement): string[] {
  const out: string[] = [];
  for (const td of Array.from(tr.cells)) {
    if (!td.hasAttribute('data-act')) out.push(td.textContent ?? '');
  }
  return out;
}

// The marked rows of `table`, in shown order, as copied text.
export function markedText(table: HTMLTableElement, keys: Set<string>): string {
  const rows: string[][] = [];
  for (const tr of Array.from(table.tBodies[0]?.rows ?? [])) {
    const k = tr.dataset.key;
    if (k !== undefined && keys.has(k)) rows.push(cellTexts(tr));
  }
  return rowsText(rows);
}

function onKey(e: KeyboardEvent) {
  const t = active;
  if (!t || t.marks().keys.size === 0 || inField(document.activeElement)) return;
  if (e.key === 'Escape') {
    t.set(noMarks());
  } else if (e.key.toLowerCase() === 'a' && (apple ? e.metaKey : e.ctrlKey) && !e.altKey) {
    e.preventDefault();
    t.set({ keys: new Set(t.order()), anchor: t.marks().anchor });
  }
}

function onCopy(e: ClipboardEvent) {
  const t = active;
  const el = t?.el();
  if (!t || !el || t.marks().keys.size === 0) return;
  // A field's own selection is not the document's: copying in a field
  // copies what is selected there.
  if (inField(document.activeElement)) return;
  const sel = document.getSelection();
  if (sel && sel.toString() !== '') return;
  e.clipboardData?.setData('text/plain', markedText(el, t.marks().keys));
  e.preventDefault();
}

function onUp() {
  if (dragging) document.body.classList.remove('marking');
  dragging = null;
}

let installed = false;
function install() {
  if (installed) return;
  installed = true;
  document.addEventListener('keydown', onKey);
  document.addEventListener('copy', onCopy);
  document.addEventListener('pointerup', onUp);
  document.addEventListener('pointercancel', onUp);
}

// Enter on a focused row acts as a click on it (the arrow keys are the
// table's, see grid.ts).
export function rowKey(e: KeyboardEvent, click: () => void) {
  if (e.target !== e.currentTarget || e.key !== 'Enter') return;
  e.preventDefault();
  click();
}

// The marks of one table whose shown rows have the keys `order`.
export function useMarking(order: readonly string[]) {
  const [marks, setMarks] = useState<Marks>(noMarks);
  const cur = useRef(marks);
  cur.current = marks;
  const ord = useRef(order);
  ord.current = order;
  const table = useRef<HTMLTableElement>(null);
  const self = useRef<Table>({
    marks: () => cur.current,
    set: (m) => {
      cur.current = m;
      setMarks(m);
    },
    order: () => ord.current,
    el: () => table.current,
  });
  useEffect(() => {
    install();
    const me = self.current;
    return () => {
      if (active === me) active = null;
      if (dragging === me) dragging = null;
    };
  }, []);

  const rowEvents = (key: string) => ({
    onPointerDown: (e: PointerEvent) => {
      if (e.button !== 0 || (e.target as Element).closest('button')) return;
      const me = self.current;
      active = me;
      const how = e.shiftKey ? 'shift' : (apple ? e.metaKey : e.ctrlKey) ? 'toggle' : 'plain';
      if (how === 'shift') e.preventDefault(); // no text selection across rows
      me.set(markPress(cur.current, ord.current, key, how));
      if (how === 'plain') dragging = me;
    },
    onPointerEnter: () => {
      const me = self.current;
      if (dragging !== me || !cur.current.anchor || cur.current.anchor === key) return;
      // A drag across rows marks; it does not select text.
      document.getSelection()?.removeAllRanges();
      document.body.classList.add('marking');
      me.set(markDrag(cur.current, ord.current, key));
    },
  });

  return { marks: marks.keys, table, rowEvents };
}
