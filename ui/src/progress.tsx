// The moving counts of a sweep under way, for the jobs row and the runs pane.

import type { Progress } from './types';
import { count } from './preview';
import { span } from './format';

// "walk · 1 204 seen · 31 deleted · 12s"
export function progressLine(p: Progress): string {
  const t = p.tally;
  const parts = [p.stage, `${count(t.seen)} seen`];
  if (t.archived > 0) parts.push(`${count(t.archived)} archived`);
  parts.push(`${count(t.deleted)} deleted`);
  if (t.failures > 0) parts.push(`${count(t.failures)} failed`);
  parts.push(span(p.elapsed_seconds));
  return parts.join(' · ');
}

// Shortened with an ellipsis to the room its cell has; the whole line is
// its hover text.
export function LiveCounts(props: { progress: Progress | null | undefined }) {
  if (!props.progress) return null;
  const line = progressLine(props.progress);
  return (
    <span class="live" data-live="" title={line}>
      {line}
    </span>
  );
}
