// See bench/panel/run. Prints:
//   poll_main_thread_ms   median main-thread time of one jobs poll (the
//                         thread's CPU time in the browser's trace)
//   poll_wall_ms          the same as elapsed time
//   poll_main_thread_max_ms
//   peer_plain_render_ms  the same 200 rows written as one HTML string into
//                         the page (the peer: no framework, no diffing)
//   poll_vs_peer          the ratio of the two
//   heap_mib              JavaScript heap in use after polling and a GC
//   script_kib_gz         page script plus runtime, gzip level 9
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..', '..', 'ui');
const require = createRequire(join(ui, 'package.json'));
const { chromium } = require('playwright-core');

const seconds = Number(process.argv[2] ?? 120);
const jobs = 200;
const records = 20000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fix = (n, d = 2) => n.toFixed(d);

const mock = spawn(process.execPath, [join(ui, 'dev', 'mock-api.mjs'), '--port', '0', '--jobs', String(jobs), '--logs', String(records)], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
const url = await new Promise((resolve, reject) => {
  mock.stdout.on('data', (d) => {
    const m = /listening on (\S+)/.exec(String(d));
    if (m) resolve(m[1]);
  });
  mock.once('exit', (c) => reject(new Error(`mock API exited with ${c}`)));
});

const browser = await chromium.launch({
  executablePath: process.env.VANTREL_CHROMIUM ?? '/usr/bin/chromium',
  args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
});
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const metric = async (name) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name).value;

  await page.goto(url);
  await page.locator('table.jobs tbody tr').nth(jobs - 1).waitFor();

  // Fill the log pane by scrolling up until it holds every record.
  const note = page.locator('[data-pane=log] .pane-note');
  for (let i = 0; i < 200; i++) {
    if ((await note.innerText()).startsWith(`${records} records, newest last`) && !(await note.innerText()).includes('scroll up')) break;
    await page.locator('.log-box').evaluate((el) => {
      el.scrollTop = 0;
      el.dispatchEvent(new Event('scroll'));
    });
    await sleep(60);
  }
  const held = await note.innerText();
  if (!held.startsWith(`${records} records`)) throw new Error(`the log pane holds ${held}`);
  await page.locator('.log-box').evaluate((el) => (el.scrollTop = el.scrollHeight));

  // Main-thread time from the browser's trace: the top-level tasks of the
  // renderer's main thread within 500 ms of a mark (a jobs request, or the
  // start of the peer's drawing); nothing else runs then but the idle page.
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const traced = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', {
    traceConfig: { includedCategories: ['devtools.timeline', 'toplevel', 'blink.console'] },
    transferMode: 'ReportEvents',
  });
  await sleep(31000); // 15 jobs polls

  // The peer: the same rows as one HTML string, drawn the same way.
  for (let i = 0; i < 7; i++) {
    await page.evaluate(async () => {
      console.timeStamp('peer');
      const js = await (await fetch('/api/jobs')).json();
      const esc = (s) => String(s).replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
      let host = document.getElementById('peer');
      if (!host) {
        host = document.createElement('div');
        host.id = 'peer';
        host.style.cssText = 'position:absolute;left:0;top:0;width:1000px;height:900px;overflow:auto;background:#fff';
        document.body.append(host);
      }
      host.innerHTML = `<table class="grid"><tbody>${js
        .map(
          (j) =>
            `<tr><td title="${esc(j.display)}">${esc(j.display)}</td><td>${j.phase}</td><td>${j.delete_after / 1e9}</td><td>${j.period / 1e9}</td><td title="${esc(j.last_end)}">${esc(j.last_end)}</td><td>${j.last_tally.deleted_bytes}</td><td>${esc(j.next_run)}</td><td>${j.sweeps}</td><td><button>explorer</button><button>sweep now</button><button>stop</button><button>remove</button></td></tr>`,
        )
        .join('')}</tbody></table>`;
    });
    await sleep(1000);
  }
  await page.evaluate(() => document.getElementById('peer')?.remove());
  await cdp.send('Tracing.end');
  await traced;

  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const tasks = events
    .filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask'))
    .sort((a, b) => a.ts - b.ts);
  const top = [];
  for (const t of tasks) if (!top.length || t.ts >= top.at(-1).ts + top.at(-1).dur) top.push(t);
  // The main thread's own time (its CPU time, `tdur`), which other work on
  // a busy machine does not stretch; `wall` is the tasks' elapsed time.
  const within = (ts, wall = false) =>
    top.filter((t) => t.ts + t.dur > ts && t.ts < ts + 500000).reduce((n, t) => n + (wall ? t.dur : (t.tdur ?? t.dur)), 0) / 1000;
  const peers = events.filter((e) => e.name === 'TimeStamp' && e.args?.data?.message === 'peer').map((e) => within(e.ts));
  // Polls that overlap the peer's drawing are not the page's own.
  const peerTs = events.filter((e) => e.name === 'TimeStamp' && e.args?.data?.message === 'peer').map((e) => e.ts);
  const own = events
    .filter((e) => e.name === 'ResourceSendRequest' && e.args?.data?.url?.endsWith('/api/jobs'))
    .filter((e) => peerTs.every((p) => Math.abs(p - e.ts) > 600000))
    .map((e) => e.ts);
  const ownWall = own.map((ts) => within(ts, true));
  own.splice(0, own.length, ...own.map((ts) => within(ts)));

  // Poll on, then read the heap after a collection.
  await sleep(seconds * 1000);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await metric('JSHeapUsedSize');

  const gz = ['panel.js', 'preact.js'].reduce(
    (n, f) => n + gzipSync(readFileSync(join(ui, 'dist', 'assets', f)), { level: 9 }).length,
    0,
  );

  const poll = median(own);
  const peer = median(peers);
  console.log(`jobs: ${jobs}, log records held: ${records}, polled for ${seconds} s more against the mock API; load average ${(await import('node:os')).loadavg()[0].toFixed(1)}`);
  console.log(`poll_main_thread_ms: ${fix(poll)}`);
  console.log(`poll_main_thread_max_ms: ${fix(Math.max(...own))} (of ${own.length} polls)`);
  console.log(`poll_wall_ms: ${fix(median(ownWall))} (elapsed, stretched by other work on the machine)`);
  console.log(`peer_plain_render_ms: ${fix(peer)}`);
  console.log(`poll_vs_peer: ${fix(poll / peer)}`);
  console.log(`heap_mib: ${fix(heap / 2 ** 20, 1)}`);
  console.log(`script_kib_gz: ${fix(gz / 1024, 1)}`);
} finally {
  await browser.close();
  mock.kill();
}
