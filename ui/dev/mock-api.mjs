#!/usr/bin/env node
// A stand-in for the daemon's panel API, for working on the page without a
// daemon and for the page benchmark: it serves dist/ and answers the API's
// routes with the daemon's JSON shapes from memory. Not a test of the
// daemon; the browser tests run against the real one.
//
// usage: node dev/mock-api.mjs [--port N] [--jobs N] [--logs N] [--dist DIR]
//   --jobs N   start with N jobs (some sweeping, some failed)
//   --logs N   the log holds N records for every selection
// Prints "listening on http://127.0.0.1:PORT" once it answers.

import { readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
);
const here = dirname(fileURLToPath(import.meta.url));
const dist = args.dist ?? join(here, '..', 'dist');
const port = Number(args.port ?? 7790);
const logCount = Number(args.logs ?? 120);

const H = 3600e9;
const D = 24 * H;
const zero = '0001-01-01T00:00:00Z';
const iso = (ms) => new Date(ms).toISOString();
const tally = (o = {}) => ({
  seen: 0, matched: 0, archived: 0, archived_bytes: 0, deleted: 0, deleted_bytes: 0, dirs_removed: 0, failures: 0, ...o,
});
const durText = (ns) => {
  if (!ns) return '';
  const d = Math.floor(ns / D);
  const h = Math.floor((ns % D) / H);
  return `P${d ? `${d}D` : ''}${h ? `T${h}H` : ''}`;
};
const id = () => Array.from({ length: 26 }, () => 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'[Math.floor(Math.random() * 32)]).join('');

const jobs = new Map();
const runs = new Map();

function job(path, o = {}) {
  const j = {
    path, includes: null, excludes: null, archive_after: 0, delete_after: 30 * D, period: H, modtime: false, enabled: false,
    display: path.replace(/^\/home\/[^/]+/, '~'), settings: {}, phase: 'stopped', sweeps: 0, failures: 0,
    last_tally: tally(), last_start: zero, last_end: zero, last_error: '', next_run: zero, ...o,
  };
  jobs.set(path, j);
  runs.set(path, runs.get(path) ?? []);
  return j;
}

function settingsOf(j) {
  return {
    includes: (j.includes ?? []).join(','), excludes: (j.excludes ?? []).join(','),
    archive_after: durText(j.archive_after), delete_after: durText(j.delete_after), period: durText(j.period),
    modtime: String(j.modtime),
  };
}

const seedN = Number(args.jobs ?? 3);
for (let i = 0; i < seedN; i++) {
  const now = Date.now();
  const path = `/home/ana/${['Downloads', 'tmp/build-cache', 'projects/site/logs', 'scratch'][i % 4]}${i >= 4 ? `-${i}` : ''}`;
  job(path, {
    enabled: i % 3 !== 2,
    phase: i % 5 === 1 ? 'sweeping' : i % 3 === 2 ? 'stopped' : 'waiting',
    sweeps: 3 + i, failures: i % 4 === 2 ? 1 : 0,
    last_error: i % 4 === 2 ? 'walk /home/ana/projects/site/logs: permission denied' : '',
    last_end: iso(now - (i + 1) * 600e3), last_start: iso(now - (i + 1) * 600e3 - 2000),
    last_tally: tally({ seen: 1200, matched: 800, deleted: 40 + i, deleted_bytes: 1536 * 1024 * (i + 1) }),
    next_run: iso(now + (i + 1) * 300e3), archive_after: i % 2 ? 7 * D : 0,
  });
}

function jobList() {
  return [...jobs.values()].sort((a, b) => (a.path < b.path ? -1 : 1)).map((j) => ({ ...j, settings: settingsOf(j) }));
}

const levels = ['INFO', 'DEBUG', 'DEBUG', 'WARN', 'INFO', 'ERROR'];
// The log's records, one a second up to the server's start.
const newest = Date.now() * 1000;
function logsFor(path, run, before) {
  const out = [];
  let t = before > 0 ? before - 1_000_000 : newest;
  for (let k = 0; out.length < 500; k++, t -= 1_000_000) {
    const idx = Math.floor((newest - t) / 1_000_000);
    if (idx >= logCount) break;
    const lv = levels[idx % levels.length];
    out.push({
      _timestamp: t, level: lv, log: lv === 'ERROR' ? 'file not deleted' : idx % 2 ? 'file deleted' : 'sweep began',
      scope: 'sweepRun', path: path ? `${path}/old-${idx}.log` : '', err: lv === 'ERROR' ? 'permission denied' : '',
    });
  }
  return out;
}

function send(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(`${JSON.stringify(value)}\n`);
}

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8' };

function sweep(j) {
  const list = runs.get(j.path);
  const q = list.find((r) => r.state === 'queued');
  if (q) return q;
  const r = { id: id(), path: j.path, state: 'queued', queued: iso(Date.now()), started: zero, ended: zero, error: '', tally: tally() };
  list.push(r);
  setTimeout(() => {
    r.state = 'running'; r.started = iso(Date.now()); j.phase = 'sweeping'; j.sweeps++;
    setTimeout(() => {
      r.state = 'done'; r.ended = iso(Date.now()); r.tally = tally({ seen: 10, matched: 6, deleted: 6, deleted_bytes: 6144 });
      j.phase = j.enabled ? 'waiting' : 'stopped'; j.last_end = r.ended; j.last_tally = r.tally;
    }, 1500);
  }, 300);
  return r;
}

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const p = url.pathname;
  if (req.method === 'GET' && p === '/api/jobs') return send(res, 200, jobList());
  if (req.method === 'GET' && p === '/api/runs') {
    const j = jobs.get(url.searchParams.get('path') ?? '');
    if (!j) return send(res, 404, { error: url.searchParams.get('path') ? 'not a cleaned directory' : 'directory is required' });
    return send(res, 200, [...runs.get(j.path)].reverse());
  }
  if (req.method === 'GET' && p === '/api/logs') {
    const path = url.searchParams.get('path') ?? '';
    if (path && !jobs.has(path)) return send(res, 502, { error: `not a cleaned directory: ${path}` });
    return send(res, 200, logsFor(path, url.searchParams.get('run') ?? '', Number(url.searchParams.get('before') ?? 0)));
  }
  if (req.method === 'POST' && p.startsWith('/api/')) {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      let b;
      try {
        b = JSON.parse(body);
      } catch (e) {
        return send(res, 400, { error: String(e.message) });
      }
      const path = String(b.path ?? '');
      if (p === '/api/add') {
        if (!path) return send(res, 400, { error: 'directory is required' });
        if (!path.startsWith('/')) return send(res, 400, { error: `resolve ${path}: no such file or directory` });
        if (jobs.has(path)) return send(res, 400, { error: `already cleaned: ${path}` });
        job(path);
        return send(res, 200, { path });
      }
      const j = jobs.get(path);
      if (!j) return send(res, 400, { error: `not a cleaned directory: ${path}` });
      if (p === '/api/remove') jobs.delete(path);
      else if (p === '/api/enabled') {
        j.enabled = !!b.enabled; j.phase = j.phase === 'sweeping' ? j.phase : j.enabled ? 'waiting' : 'stopped';
        j.next_run = j.enabled ? iso(Date.now() + 3600e3) : zero;
      } else if (p === '/api/settings') {
        for (const [k, v] of Object.entries(b.settings ?? {})) {
          if (k === 'modtime') j.modtime = v === 'true';
          else if (k === 'delete_after' || k === 'period' || k === 'archive_after') {
            const m = /^P(?:(\d+)D)?(?:T(\d+)H)?$/.exec(v);
            if (!m) return send(res, 400, { error: `${k}: "${v}" is not an ISO 8601 duration such as P30D or PT20S: unexpected input` });
            j[k] = Number(m[1] ?? 0) * D + Number(m[2] ?? 0) * H;
          } else if (k === 'includes' || k === 'excludes') j[k] = v ? v.split(',') : [];
          else return send(res, 400, { error: `no such setting: ${k}` });
        }
      } else if (p === '/api/sweep') return send(res, 200, { run: sweep(j), jobs: jobList() });
      else if (p !== '/api/open') return send(res, 404, { error: 'no route' });
      return send(res, 200, jobList());
    });
    return;
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405);
    return res.end('method not allowed');
  }
  const file = normalize(join(dist, p === '/' ? 'index.html' : p));
  if (!file.startsWith(normalize(dist)) || !existsSync(file) || extname(file) === '') {
    res.writeHead(404);
    return res.end('not found');
  }
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
  res.end(readFileSync(file));
});

server.listen(port, '127.0.0.1', () => {
  console.log(`listening on http://127.0.0.1:${server.address().port}`);
});
