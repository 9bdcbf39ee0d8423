// The settings pane of the selected job: five text fields saved when a
// changed field is left (not when the window is left), and the box saved
// at once.

import { useRef, useState } from 'preact/hooks';
import { lastComponent } from './format';
import { Pane } from './parts';
import { PreviewBox } from './preview';
import type { Status } from './types';

export const fields = [
  { key: 'delete_after', label: 'delete after', ph: 'required, as P30D' },
  { key: 'archive_after', label: 'archive after', ph: 'none, deletes in place' },
  { key: 'period', label: 'every', ph: 'required, at least PT1M, as PT1H' },
  { key: 'includes', label: 'includes', ph: 'every file, or *.log, cache' },
  { key: 'excludes', label: 'excludes', ph: 'none, or keep, **/*.lock' },
  { key: 'keep_under', label: 'keep under', ph: 'no size cap, or 500M, 20G, 1.5T' },
] as const;

// `save` answers whether the job took the value; a field shows the value
// being saved until then, and the job's value after.
export function SettingsPane(props: {
  job: Status;
  save: (key: string, value: string) => Promise<boolean>;
}) {
  const { job } = props;
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [pending, setPending] = useState<Record<string, string>>({});
  const value = (k: string) => edits[k] ?? pending[k] ?? job.settings[k] ?? '';
  const store = (k: string, v: string) => {
    setPending((p) => ({ ...p, [k]: v }));
    void props.save(k, v).finally(() =>
      setPending((p) => {
        const { [k]: _, ...rest } = p;
        return rest;
      }),
    );
  };
  const forget = (k: string) =>
    setEdits((e) => {
      const { [k]: _, ...rest } = e;
      return rest;
    });
  // The field Escape is leaving: its edit is dropped, not saved.
  const dropping = useRef('');
  const leave = (k: string) => {
    if (dropping.current === k) {
      dropping.current = '';
      forget(k);
      return;
    }
    if (!(k in edits)) return;
    const text = edits[k].trim();
    forget(k);
    if (text !== (job.settings[k] ?? '')) store(k, text);
  };
  const ticked = value('modtime') === 'true';
  return (
    <Pane name="settings" path={job.path} title={lastComponent(job.path)} cls="settings">
      <form class="form" onSubmit={(e) => e.preventDefault()}>
        {fields.map((f) => (
          <label key={f.key} class="field">
            <span class="label">{f.label}</span>
            <input
              type="text"
              name={f.key}
              spellcheck={false}
              autocomplete="off"
              placeholder={f.ph}
              value={value(f.key)}
              onInput={(e) => {
                const v = (e.currentTarget as HTMLInputElement).value;
                setEdits((x) => ({ ...x, [f.key]: v }));
              }}
              onBlur={() => {
                // Switching to another window or tab blurs the field too; a
                // half-typed value must not be saved then. The field keeps
                // its edit and gets the focus back when the user returns.
                if (document.hasFocus()) leave(f.key);
              }}
              onKeyDown={(e) => {
                // Enter leaves the field and saves; Escape gives the saved
                // value back and leaves it.
                if (e.key === 'Escape') dropping.current = f.key;
                if (e.key === 'Enter' || e.key === 'Escape') (e.currentTarget as HTMLInputElement).blur();
              }}
            />
          </label>
        ))}
        <label class="box">
          <input
            type="checkbox"
            name="modtime"
            checked={ticked}
            onChange={(e) => store('modtime', (e.currentTarget as HTMLInputElement).checked ? 'true' : 'false')}
          />
          <span>age files by when they were written</span>
        </label>
      </form>
      <PreviewBox
        path={job.path}
        settled={job.last_end}
        form={Object.fromEntries([...fields.map((f) => f.key), 'modtime'].map((k) => [k, value(k).trim()]))}
      />
    </Pane>
  );
}
