// What the next sweep would do with the settings as typed, shown under the
// settings fields before anything is saved. The preview is information, not
// a gate: saving never waits for it.

import { useEffect, useState } from 'preact/hooks';
import { api, errorText } from './api';
import { bytes, seconds, span } from './format';
import type { Preview, PreviewKind, Settings } from './types';

// How long typing must pause before the preview is asked for again.
export const previewDelayMs = 400;

// A count with thin groups of three: 1 204.
export function count(n: number): string {
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
}

// A wait in whole days as "30 days", else as a span.
export function waitText(ns: number): string {
  const day = 86400e9;
  if (ns > 0 && ns % day === 0) return ns === day ? '1 day' : `${count(ns / day)} days`;
  return span(seconds(ns));
}

// "would delete 1 204 files (3.1 GB), archive 12, remove 3 directories"; a
// directory the sweep empties is young again and goes with a later sweep:
// "remove 1 directory now; 2 more once they have been empty for 30 days".
export function previewLine(
  p: Pick<Preview, 'delete' | 'archive' | 'dirs' | 'capped' | 'dirs_later' | 'delete_after' | 'via_archive' | 'moved_deleted'>,
): string {
  const parts: string[] = [];
  const files = (n: number) => `${count(n)} ${n === 1 ? 'file' : 'files'}`;
  const dirs = (n: number) => `${count(n)} ${n === 1 ? 'directory' : 'directories'}`;
  // What each file ends as: a file moved and deleted at once is one
  // deletion by way of the archive, not a move besides.
  const via = p.via_archive?.count ?? 0;
  const inPlace = p.delete.count - via;
  let del = `delete ${files(p.delete.count)} (${bytes(p.delete.bytes ?? 0)})`;
  if (via > 0) del += inPlace > 0 ? `: ${count(inPlace)} in place, ${count(via)} by way of the archive` : `: ${count(via)} by way of the archive`;
  parts.push(del);
  const kept = p.archive.count - (p.moved_deleted ?? 0);
  if (kept > 0) parts.push(`archive ${count(kept)}`);
  const later = p.dirs_later?.count ?? 0;
  const wait = `once ${later === 1 ? 'it has' : 'they have'} been empty for ${waitText(p.delete_after ?? 0)}`;
  if (later > 0 && p.dirs.count > 0) parts.push(`remove ${dirs(p.dirs.count)} now; ${count(later)} more ${wait}`);
  else if (later > 0) parts.push(`remove ${dirs(later)} ${wait}`);
  else if (p.dirs.count > 0) parts.push(`remove ${dirs(p.dirs.count)}`);
  let line = `would ${parts.join(', ')}`;
  if (p.capped.count > 0) line += `; ${count(p.capped.count)} of the deletions keep it under its size cap`;
  return line;
}

// "passed over: the job for ~/data/tmp", one line for each job below this
// one: its files are that job's to clean.
export function passedJobLines(p: Pick<Preview, 'jobs'>): string[] {
  const jobs = p.jobs;
  if (jobs === undefined) return [];
  const lines = jobs.paths.map((d) => `passed over: the job for ${d}`);
  const more = jobs.count - jobs.paths.length;
  if (more > 0) lines.push(`passed over: ${count(more)} more jobs`);
  return lines;
}

// The deletions that are not in the archive: the count exactly, the paths
// of the first ones listed.
export function deletedInPlace(all: PreviewKind, via: PreviewKind): PreviewKind {
  const there = new Set(via.paths);
  return {
    count: all.count - via.count,
    bytes: (all.bytes ?? 0) - (via.bytes ?? 0),
    paths: all.paths.filter((p) => !there.has(p)),
  };
}

function List(props: { title: string; kind: PreviewKind }) {
  const { kind } = props;
  if (kind.count === 0) return null;
  const more = kind.count - kind.paths.length;
  return (
    <details class="preview-list" data-list={props.title}>
      <summary>
        {props.title} ({count(kind.count)})
      </summary>
      <ul>
        {kind.paths.map((p) => (
          <li key={p}>{p}</li>
        ))}
        {more > 0 && <li class="faint">and {count(more)} more</li>}
      </ul>
    </details>
  );
}

// Asks for the preview of `path` with `form` each time the form rests for
// previewDelayMs, and again when `settled` changes (a run of the job ended:
// the tree is not what it was) and when the user comes back to the page;
// an answer to an older ask is dropped (its request is aborted, which also
// stops the daemon's walk).
export function PreviewBox(props: { path: string; form: Settings; settled: string }) {
  const [shown, setShown] = useState<{ preview?: Preview; error?: string; busy: boolean }>({ busy: true });
  const [back, setBack] = useState(0);
  useEffect(() => {
    const again = () => {
      if (document.visibilityState === 'visible') setBack((n) => n + 1);
    };
    document.addEventListener('visibilitychange', again);
    window.addEventListener('focus', again);
    return () => {
      document.removeEventListener('visibilitychange', again);
      window.removeEventListener('focus', again);
    };
  }, []);
  const key = JSON.stringify(props.form);
  useEffect(() => {
    const ctl = new AbortController();
    setShown((s) => ({ ...s, busy: true }));
    const timer = setTimeout(() => {
      api.preview(props.path, props.form, ctl.signal).then(
        (preview) => {
          if (!ctl.signal.aborted) setShown({ preview, busy: false });
        },
        (e) => {
          if (!ctl.signal.aborted) setShown({ error: errorText(e), busy: false });
        },
      );
    }, previewDelayMs);
    return () => {
      clearTimeout(timer);
      ctl.abort();
    };
  }, [props.path, key, props.settled, back]);
  const p = shown.preview;
  const viaArchive = p?.via_archive ?? { count: 0, paths: [] };
  const inPlace = p ? deletedInPlace(p.delete, viaArchive) : viaArchive;
  return (
    <section class={shown.busy ? 'preview busy' : 'preview'} aria-label="preview" aria-busy={shown.busy}>
      <h3 class="label">next sweep, as typed</h3>
      {shown.error !== undefined ? (
        <p class="danger preview-line">{shown.error}</p>
      ) : p === undefined ? (
        <p class="faint preview-line">looking…</p>
      ) : (
        <>
          <p class="preview-line">
            {previewLine(p)}
            {p.cut_short && <span class="faint"> (so far: the walk was cut short)</span>}
          </p>
          {viaArchive.count > 0 ? (
            <>
              <List title="deleted in place" kind={inPlace} />
              <List title="deleted by way of the archive" kind={viaArchive} />
            </>
          ) : (
            <List title="deleted" kind={p.delete} />
          )}
          <List
            title={
              (p.moved_deleted ?? 0) > 0 ? `moved into the archive, ${count(p.moved_deleted ?? 0)} deleted there at once` : 'archived'
            }
            kind={p.archive}
          />
          <List title="directories removed" kind={p.dirs} />
          {p.dirs_later && <List title="directories removed by a later sweep" kind={p.dirs_later} />}
          {p.passed && <List title="passed over, vantrel's own state" kind={p.passed} />}
          {passedJobLines(p).map((l) => (
            <p key={l} class="faint preview-passed">
              {l}
            </p>
          ))}
        </>
      )}
      <p class="faint preview-note">information only: saving does not wait for it</p>
    </section>
  );
}
