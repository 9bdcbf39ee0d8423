// Requests to the daemon's API. Every request is same-origin and carries
// Content-Type: application/json, so the daemon's refusals of other sites
// never touch the page. Every failure becomes one error text: the API's own
// `error`, or one that begins "daemon unreachable: ". The daemon answers 401
// to a page without the panel's token (its cookie): from then on the page
// asks nothing more until it is loaded again with the token's address.

import type { LogRecord, Preview, Run, Settings, Status, Submitted } from './types';

export class ApiError extends Error {}

// What the page says once the daemon has refused it for want of the token.
export const tokenNeeded = "this page needs the panel's address with its token: run vantrel url";

let refused = false;
let onRefused: Array<() => void> = [];

// Whether the daemon has refused the page's token since it was loaded.
export function tokenRefused(): boolean {
  return refused;
}

// Calls `f` once the daemon refuses the page's token (at once when it has):
// the polls stop there.
export function whenRefused(f: () => void): void {
  if (refused) f();
  else onRefused.push(f);
}

function refuse(): void {
  if (refused) return;
  refused = true;
  const fs = onRefused;
  onRefused = [];
  for (const f of fs) f();
}

// A page of the log: older than `before` (newest first), newer than `after`
// (oldest first), or the newest; of a lowest level; holding a text.
export interface LogAsk {
  before?: number;
  after?: number;
  limit?: number;
  level?: string;
  q?: string;
}

// A page of the log and the lowest level the daemon ships ('' when the
// answer did not say).
export interface LogPage {
  records: LogRecord[];
  shipLevel: string;
}

// Reads an answer the one way every request reads it.
export async function answerRead<T>(res: Response): Promise<T> {
  if (res.status === 401) {
    refuse();
    throw new ApiError(tokenNeeded);
  }
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    throw new ApiError(`daemon unreachable: ${res.status} ${res.statusText}`);
  }
  if (!res.ok) {
    const err = (body as { error?: unknown } | null)?.error;
    throw new ApiError(typeof err === 'string' ? err : String(err));
  }
  return body as T;
}

// A request that has no answer by then fails, so that a daemon that hangs
// shows in the status bar and the polls go on. The log search alone may
// take 10 s.
export const requestLimitMs = 20000;

async function call<T>(
  method: 'GET' | 'POST',
  url: string,
  body?: object,
  signal?: AbortSignal,
  seen?: (res: Response) => void,
): Promise<T> {
  if (refused) throw new ApiError(tokenNeeded);
  let res: Response;
  try {
    const limit = AbortSignal.timeout(requestLimitMs);
    res = await fetch(url, {
      method,
      signal: signal ? AbortSignal.any([limit, signal]) : limit,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    throw new ApiError(`daemon unreachable: ${e instanceof Error ? e.message : String(e)}`);
  }
  seen?.(res);
  return answerRead<T>(res);
}

const q = encodeURIComponent;

export const api = {
  jobs: () => call<Status[]>('GET', '/api/jobs'),
  add: (path: string) => call<{ path: string }>('POST', '/api/add', { path }),
  remove: (path: string) => call<Status[]>('POST', '/api/remove', { path }),
  enabled: (path: string, enabled: boolean) =>
    call<Status[]>('POST', '/api/enabled', { path, enabled }),
  settings: (path: string, settings: Settings) =>
    call<Status[]>('POST', '/api/settings', { path, settings }),
  // `signal` ends a preview that a newer one replaces; the daemon then
  // stops walking.
  preview: (path: string, settings: Settings, signal?: AbortSignal) =>
    call<Preview>('POST', '/api/preview', { path, settings }, signal),
  sweep: (path: string) => call<Submitted>('POST', '/api/sweep', { path }),
  open: (path: string) => call<Status[]>('POST', '/api/open', { path }),
  runs: (path: string) => call<Run[]>('GET', `/api/runs?path=${q(path)}`),
  logs: (path: string, run: string, ask: LogAsk = {}) => {
    let url = `/api/logs?path=${q(path)}&run=${q(run)}`;
    if (ask.before) url += `&before=${ask.before}`;
    if (ask.after) url += `&after=${ask.after}`;
    if (ask.limit) url += `&limit=${ask.limit}`;
    if (ask.level) url += `&level=${q(ask.level)}`;
    if (ask.q) url += `&q=${q(ask.q)}`;
    let shipLevel = '';
    const seen = (res: Response) => {
      shipLevel = res.headers.get('Vantrel-Log-Ship-Level') ?? '';
    };
    return call<LogRecord[]>('GET', url, undefined, undefined, seen).then((records): LogPage => ({ records, shipLevel }));
  },
};

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
