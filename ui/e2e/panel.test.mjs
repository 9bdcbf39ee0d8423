// The control panel in a real browser against the real daemon and store:
// what a user does through the page and what the page must show for it.
// The cases run in order and build on each other (one daemon, one store).

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, realpathSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Rig, eventually, launchBrowser, sleep } from './harness.mjs';


// A tree of `n` files last written and read `days` days ago, in `dirs`
// directories.
function tree(root, n, days, dirs = 1) {
  const t = Date.now() / 1000 - days * 86400;
  for (let i = 0; i < n; i++) {
    const d = join(root, dirs > 1 ? `d${i % dirs}` : '');
    mkdirSync(d, { recursive: true });
    const f = join(d, `f${i}.tmp`);
    writeFileSync(f, 'x'.repeat(100));
    utimesSync(f, t, t);
  }
  return realpathSync(root);
}

// Resolves once `cond()` holds, tested again at each `wake()`.
function waiters() {
  const all = new Set();
  return {
    until: (cond) =>
      new Promise((resolve) => {
        const check = () => {
          if (!cond()) return;
          all.delete(check);
          resolve();
        };
        all.add(check);
        check();
      }),
    wake: () => [...all].forEach((check) => check()),
  };
}

// The page's jobs polls pass a gate. `quiet(action)` first waits until the
// polls under way are answered, then holds every poll the page makes until
// the action's own request is answered: no jobs list the daemon read before
// the action can land after it. `settled()` waits until the polls let
// through are answered.
async function jobsGate(page) {
  const sent = new Set(); // polls let through, not yet answered
  let held = null; // polls waiting for the action's answer, while quiet
  let acting = false;
  const w = waiters();
  const pass = (route) => {
    sent.add(route.request());
    route.continue().catch(() => undefined);
  };
  const release = () => {
    const rs = held ?? [];
    held = null;
    acting = false;
    rs.forEach(pass);
  };
  await page.route('**/api/jobs', (route) => (held ? held.push(route) : pass(route)));
  const done = (req) => {
    if (sent.delete(req)) w.wake();
    else if (acting && req.method() === 'POST') release();
  };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  return {
    settled: () => w.until(() => sent.size === 0),
    async quiet(action) {
      held = [];
      try {
        await w.until(() => sent.size === 0);
        acting = true;
        return await action();
      } finally {
        release();
      }
    },
  };
}

describe('control panel', () => {
  const rig = new Rig();
  const home = realpathSync(rig.root);
  const work = join(rig.root, 'trees');
  mkdirSync(work);
  // A directory as the page shows it: below the daemon's home as ~/...
  const disp = (p) => (p.startsWith(`${home}/`) ? `~${p.slice(home.length)}` : p);
  let browser;
  let page;
  let gate; // the main page's jobs polls
  const posts = []; // paths of the API posts the page made
  const viewport = { width: 1400, height: 820 };

  before(async () => {
    await rig.start();
    browser = await launchBrowser();
    const ctx = await browser.newContext({ viewport });
    page = await ctx.newPage();
    page.on('request', (r) => {
      // The settings pane's preview asks as the user types; it changes nothing.
      if (r.method() === 'POST' && !r.url().endsWith('/api/preview')) posts.push({ url: new URL(r.url()).pathname, body: r.postData(), type: r.headers()['content-type'] });
    });
    gate = await jobsGate(page);
  });

  after(async () => {
    await browser?.close();
    await rig.close();
  });

  const add = (p) => p.locator('input.add');
  const outcome = (p = page) => p.locator('.status .outcome');
  const right = (p = page) => p.locator('.status .updated');
  const row = (path, p = page) => p.locator(`table.jobs tbody tr[data-key="${path}"]`);
  const logNote = () => page.locator('[data-pane=log] .pane-note');

  // A page of its own whose clock stands still: its timers (the polls, the
  // arming of "remove") fire only when the test moves its clock on. Its
  // first jobs poll has been answered when this returns.
  async function stillPage() {
    const ctx = await browser.newContext({ viewport });
    const p = await ctx.newPage();
    const sent = [];
    p.on('request', (r) => {
      if (r.method() === 'POST') sent.push(new URL(r.url()).pathname);
    });
    const g = await jobsGate(p);
    await p.clock.pauseAt(Date.now());
    await p.goto(rig.openUrl);
    await p.clock.runFor(500); // the page's start: its first poll and its timers
    await p.locator('.status .updated', { hasText: /^updated / }).waitFor();
    return { p, sent, gate: g, close: () => ctx.close() };
  }
  const cellTexts = async (loc) => (await loc.allInnerTexts()).map((t) => t.trim());

  // Every line the log pane holds, oldest first: the pane draws only the
  // lines in view, so this scrolls through them (older pages may come in).
  async function logLines() {
    return page.locator('[data-pane=log] .log-box').evaluate(async (box) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const seen = new Map();
      for (let top = 0; ; top += box.clientHeight / 2) {
        box.scrollTop = top;
        box.dispatchEvent(new Event('scroll'));
        await frame();
        for (const ln of box.querySelectorAll('.ln')) seen.set(ln.dataset.i, ln.textContent);
        if (top >= box.scrollHeight) break;
      }
      box.scrollTop = box.scrollHeight;
      return [...seen.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]).join('\n');
    });
  }

  async function addDir(path) {
    await gate.quiet(async () => {
      await add(page).fill(path);
      await add(page).press('Enter');
      await eventually(async () => assert.equal(await outcome().innerText(), `${disp(path)}: added, stopped until started`));
    });
  }

  it('shows an empty table and the daemon log on load, with the add field focused', async () => {
    await page.goto(rig.openUrl);
    await eventually(async () => assert.equal(await page.locator('table.jobs tbody').innerText(), 'no directories cleaned'));
    assert.equal(await page.locator('[data-pane=log] .pane-title').innerText(), 'daemon log');
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'add');
    assert.equal(await page.title(), 'vantrel');
    await eventually(async () => assert.match(await right().innerText(), /^updated \d\d:\d\d:\d\d$/));
    assert.equal(await page.locator('.count').innerText(), '0 jobs');
  });

  it('sends nothing for an all-space text', async () => {
    const n = posts.length;
    await add(page).fill('   ');
    await add(page).press('Enter');
    await sleep(400);
    assert.equal(posts.length, n);
  });

  it('shows the refusal of a path and keeps the text', async () => {
    const missing = join(work, 'no-such-dir');
    await add(page).fill(missing);
    await add(page).press('Enter');
    await eventually(async () => assert.match(await outcome().innerText(), /^stat .*no-such-dir: /));
    assert.match(await outcome().getAttribute('class'), /danger/);
    assert.equal(await add(page).inputValue(), missing);
    const last = posts.at(-1);
    assert.deepEqual([last.url, JSON.parse(last.body), last.type], ['/api/add', { path: missing }, 'application/json']);
  });

  let old; // a tree of old files
  it('adds a directory, says so and selects it', async () => {
    old = tree(join(work, 'old'), 12, 60);
    await addDir(old);
    assert.equal(await add(page).inputValue(), '');
    const r = row(old);
    assert.equal(await r.getAttribute('aria-selected'), 'true');
    assert.deepEqual(await cellTexts(r.locator('td:not([data-act])')), [disp(old), 'stopped', '30.0d', '1.0h', 'never', '-', '-', '0']);
    assert.equal(await page.locator('[data-pane=settings] .pane-title').innerText(), 'old');
    assert.equal(await page.locator('[data-pane=log] .pane-title').innerText(), 'log');
    assert.equal(await page.locator('.count').innerText(), '1 job');
  });

  it('sweeps on request: the run reaches done with its counts, and the log shows the sweep', async () => {
    const r = row(old);
    // The runs are held until "sweep queued" has been read: the run's end
    // takes its place once a runs poll brings it.
    const held = [];
    const hold = (route) => held.push(route);
    await page.route('**/api/runs?*', hold);
    await r.getByRole('button', { name: 'sweep now' }).click();
    await eventually(async () => assert.equal(await outcome().innerText(), `${disp(old)}: sweep queued`));
    await page.unroute('**/api/runs?*', hold);
    for (const h of held) await h.continue();

    const runs = page.locator('[data-pane=runs]');
    await eventually(async () => assert.equal(await runs.locator('.pane-title').innerText(), 'old / runs'), 10000);
    const runRow = runs.locator('tbody tr').first();
    await eventually(async () => assert.equal(await runRow.locator('td').first().innerText(), 'done'), 20000);
    const cells = await cellTexts(runRow.locator('td'));
    // state, queued, took, matched, archived, freed, failed, error
    assert.equal(cells[3], '12');
    assert.equal(cells[4], '0 B');
    assert.equal(cells[5], '1.2 kB');
    assert.equal(cells[6], '-');
    assert.equal(await runRow.locator('td').nth(5).getAttribute('title'), '12 files and 0 empty directories deleted');
    assert.equal(await runs.locator('.pane-note').innerText(), '1 runs');
    assert.deepEqual(readdirSync(old), []);
    await eventually(async () => assert.equal(await r.locator('td').nth(5).innerText(), '1.2 kB'));
    await eventually(async () => assert.equal(await outcome().innerText(), `${disp(old)}: swept: 12 deleted, 1.2 kB freed`));

    // The job's log: the records come through the store's log table, and
    // the pane, loaded before they were stored, brings them with its
    // refresh, which runs only while its view is at the bottom. So the view
    // is left alone until the pane holds as many records as the store had
    // once the sweep's were in, and the lines are read once.
    const stored = await eventually(async () => {
      // The pane opens at info.
      const res = await fetch(`${rig.url}/api/logs?path=${encodeURIComponent(old)}&run=&level=info`);
      const msgs = (await res.json()).map((r) => r.log);
      assert.ok(msgs.includes('sweep started') && msgs.includes('file deleted'), msgs.join(', '));
      return msgs.length;
    }, 30000);
    await eventually(async () => assert.ok(parseInt(await logNote().innerText(), 10) >= stored, await logNote().innerText()), 30000);
    const lines = await logLines();
    assert.match(lines, /file deleted {2}path=.*f\d+\.tmp/);
    assert.match(lines, /\d\d:\d\d:\d\d INFO {3}sweep started/);

    // The daemon ships INFO and up: debug chosen, the pane says the table
    // has none; info chosen, it says nothing.
    const level = page.locator('[data-pane=log] select.log-level');
    const was = await level.inputValue();
    const ship = page.locator('[data-pane=log] .log-ship');
    await level.selectOption('debug');
    await eventually(async () =>
      assert.equal(await ship.innerText(), 'this daemon ships info and up: debug records are not kept (VANTREL_LOG_SHIP_LEVEL=debug keeps them)'));
    await level.selectOption('info');
    await eventually(async () => assert.equal(await ship.count(), 0));
    await level.selectOption(was);

    // The run's log.
    await runRow.click();
    const id = await runs.locator('tbody tr.sel').getAttribute('data-key');
    assert.equal(await page.locator('[data-pane=log] .pane-title').innerText(), `run ${id.slice(0, 8)} / log`);
    // Stored already, the run's records come with the pane's first load.
    await eventually(async () => assert.match(await logLines(), /file deleted {2}path=/), 10000);
    assert.match(await logNote().innerText(), /^\d+ records, newest last/);
    // A click on the picked run lets it go.
    await runs.locator('tbody tr.sel').click();
    assert.equal(await page.locator('[data-pane=log] .pane-title').innerText(), 'log');
  });

  it('starts and stops a job', async () => {
    const r = row(old);
    await gate.quiet(async () => {
      await r.getByRole('button', { name: 'start' }).click();
      await eventually(async () => assert.equal(await outcome().innerText(), `${disp(old)}: started`));
      assert.equal(await r.getByRole('button', { name: 'start' }).count(), 0);
    });
    assert.deepEqual(JSON.parse(posts.at(-1).body), { path: old, enabled: true });
    await eventually(async () => assert.notEqual(await r.locator('td').nth(1).innerText(), 'stopped'));
    await gate.quiet(async () => {
      await r.getByRole('button', { name: 'stop' }).click();
      await eventually(async () => assert.equal(await outcome().innerText(), `${disp(old)}: stopped`));
      assert.equal(await r.locator('td').nth(6).innerText(), '-');
      assert.equal(await r.locator('td').nth(6).getAttribute('title'), 'stopped');
    });
  });

  it('saves a changed setting, and shows the job value again after a refusal', async () => {
    const every = page.locator('input[name=period]');
    await gate.quiet(async () => {
      await every.fill(' PT2H ');
      await every.press('Tab');
      await eventually(async () => assert.equal(await outcome().innerText(), `${disp(old)}: period saved`));
      assert.equal(await every.inputValue(), 'PT2H');
      assert.equal(await row(old).locator('td').nth(3).innerText(), '2.0h');
      assert.equal(await row(old).locator('td').nth(3).getAttribute('title'), '7200 seconds');
    });

    // Leaving a field unchanged sends nothing.
    const n = posts.length;
    await every.focus();
    await every.press('Tab');
    await sleep(300);
    assert.equal(posts.length, n);

    const del = page.locator('input[name=delete_after]');
    await del.fill('3 days');
    await del.press('Tab');
    await eventually(async () =>
      assert.match(await outcome().innerText(), /^delete_after: "3 days" is not an ISO 8601 duration such as P30D or PT20S: /),
    );
    assert.match(await outcome().getAttribute('class'), /danger/);
    assert.equal(await del.inputValue(), 'P30D');

    const box = page.locator('input[name=modtime]');
    await gate.quiet(async () => {
      await box.check();
      await eventually(async () => assert.equal(await outcome().innerText(), `${disp(old)}: modtime saved`));
      assert.equal(await row(old).locator('td').nth(2).getAttribute('title'), 'deleted 30.0d after last written');
    });
    assert.deepEqual(JSON.parse(posts.at(-1).body), { path: old, settings: { modtime: 'true' } });
  });

  it('sorts by a column and flips it, ties by path', async () => {
    const b = tree(join(work, 'b-young'), 2, 0);
    await addDir(b);
    const a = tree(join(work, 'a-young'), 2, 0);
    await addDir(a);
    const order = async () => (await page.locator('table.jobs tbody tr').evaluateAll((rs) => rs.map((r) => r.dataset.key)));
    assert.deepEqual(await order(), [a, b, old]);
    const every = page.locator('table.jobs th', { hasText: 'Every' });
    await every.locator('button').click();
    assert.equal(await every.getAttribute('aria-sort'), 'ascending');
    assert.deepEqual(await order(), [a, b, old]); // 1.0h, 1.0h (by path), 2.0h
    await every.locator('button').click();
    assert.equal(await every.getAttribute('aria-sort'), 'descending');
    assert.deepEqual(await order(), [old, a, b]);
    assert.equal(await page.locator('table.jobs th', { hasText: 'Directory' }).getAttribute('aria-sort'), 'none');
    // The click on a column head also let the selection go.
    assert.equal(await page.locator('table.jobs tbody tr.sel').count(), 0);
    assert.equal(await page.locator('[data-pane=log] .pane-title').innerText(), 'daemon log');
    await page.locator('table.jobs th', { hasText: 'Directory' }).locator('button').click();
  });

  it('removes only on a second click within 3 s', async () => {
    const gone = tree(join(work, 'to-remove'), 1, 0);
    await addDir(gone);
    const still = await stillPage();
    try {
      const { p, sent } = still;
      const btn = row(gone, p).locator('button.danger');
      await btn.click();
      assert.equal(await btn.innerText(), 'remove?');
      await p.clock.runFor(2999);
      assert.equal(await btn.innerText(), 'remove?');
      await p.clock.runFor(1);
      assert.equal(await btn.innerText(), 'remove');
      assert.deepEqual(sent, []);
      await still.gate.quiet(async () => {
        await btn.click();
        await btn.click();
        await eventually(async () => assert.equal(await outcome(p).innerText(), `${disp(gone)}: removed`));
      });
      assert.equal(await row(gone, p).count(), 0);
      assert.deepEqual(sent, ['/api/remove']);
    } finally {
      await still.close();
    }
    await eventually(async () => assert.equal(await row(gone).count(), 0));
  });

  it('keeps a folded pane folded for its job after a reload', async () => {
    await row(old).locator('td.dir').click();
    const head = page.locator('[data-pane=settings] .pane-head button');
    await head.click();
    assert.equal(await head.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), `shut:settings:${old}`), '1');
    await page.reload();
    await row(old).locator('td.dir').click();
    assert.equal(await page.locator('[data-pane=settings] .pane-head button').getAttribute('aria-expanded'), 'false');
    assert.equal(await page.locator('input[name=period]').count(), 0);
    // Another job has its own state: open.
    await row(realpathSync(join(work, 'a-young'))).locator('td.dir').click();
    assert.equal(await page.locator('[data-pane=settings] .pane-head button').getAttribute('aria-expanded'), 'true');
    await row(old).locator('td.dir').click();
    await page.locator('[data-pane=settings] .pane-head button').click();
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), `shut:settings:${old}`), '0');
  });

  it('copies marked rows as tab-separated lines without the actions', async () => {
    const a = realpathSync(join(work, 'a-young'));
    const b = realpathSync(join(work, 'b-young'));
    await row(a).locator('td').nth(1).click();
    await row(b).locator('td').nth(1).click({ modifiers: ['Shift'] });
    const text = await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.addEventListener('copy', (e) => resolve(e.clipboardData.getData('text/plain')), { once: true });
          document.getSelection().removeAllRanges();
          document.execCommand('copy');
        }),
    );
    const lines = text.split('\n').map((l) => l.split('\t'));
    assert.deepEqual(lines.map((l) => l[0]), [disp(a), disp(b)]);
    assert.deepEqual(lines.map((l) => l.length), [8, 8]);
    assert.ok(!text.includes('sweep now'));
    // Escape clears the marks.
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('table.jobs tbody tr.marked').count(), 0);
  });

  it('shows a failed job and a sweeping one (screenshot)', async () => {
    // A job whose directory is gone fails its sweep.
    const lost = tree(join(work, 'lost'), 1, 0);
    await addDir(lost);
    rmSync(lost, { recursive: true });
    await row(lost).getByRole('button', { name: 'sweep now' }).click();
    await eventually(async () => assert.equal(await row(lost).locator('td').nth(1).innerText(), 'failed'), 15000);
    assert.match(await row(lost).locator('td.dir').getAttribute('title'), /\n/);

    // Another client starts one job and sweeps a bigger tree while the page
    // shows the first job with its log. The sweep may end before any poll
    // sees it, so from here on the jobs answers are the daemon's own with
    // that job as the daemon shows it while it sweeps: no end and no next
    // run yet.
    const post = (route, body) =>
      fetch(`${rig.url}/api/${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    await post('enabled', { path: realpathSync(join(work, 'a-young')), enabled: true });
    const big = tree(join(work, 'big'), 2000, 0, 20);
    await addDir(big);
    await row(old).locator('td.dir').click();
    await eventually(async () => assert.match(await logNote().innerText(), /^[1-9]\d* records/), 15000);
    assert.equal((await post('sweep', { path: big })).status, 200);
    const sweeping = async (route) => {
      const res = await route.fetch();
      const none = '0001-01-01T00:00:00Z';
      const js = (await res.json()).map((j) => (j.path === big ? { ...j, phase: 'sweeping', last_end: none, next_run: none } : j));
      await route.fulfill({ response: res, json: js });
    };
    await page.route('**/api/jobs', sweeping);
    try {
      await gate.settled(); // no answer of the daemon's own is still on its way
      // The row and the status bar as one view.
      const seen = await page.waitForFunction((key) => {
        const r = [...document.querySelectorAll('table.jobs tbody tr')].find((x) => x.dataset.key === key);
        const state = r?.querySelectorAll('td')[1]?.innerText.trim();
        if (state !== 'sweeping') return false;
        return {
          bar: document.querySelector('.status .sweeping').innerText,
          sel: document.querySelector('table.jobs tbody tr.sel')?.dataset.key,
        };
      }, big);
      const { bar, sel } = await seen.jsonValue();
      assert.match(bar, /^sweeping /);
      assert.ok(bar.slice('sweeping '.length).split(' · ').includes('~/trees/big'), bar);
      assert.equal(sel, old);
      const shot = process.env.VANTREL_SCREENSHOT;
      if (shot) {
        mkdirSync(dirname(shot), { recursive: true });
        await page.screenshot({ path: shot });
      }
    } finally {
      await page.unroute('**/api/jobs', sweeping);
    }
  });

  it(
    'keeps an action on screen when a jobs poll read before it is answered after it',
    async () => {
      const b = realpathSync(join(work, 'b-young'));
      const still = await stillPage();
      const { p } = still;
      const held = [];
      const w = waiters();
      await p.route('**/api/jobs', (route) => {
        held.push(route);
        w.wake();
      });
      try {
        await p.clock.runFor(2000);
        await w.until(() => held.length === 1);
        const before = await held[0].fetch(); // the list as it was before the start
        await row(b, p).getByRole('button', { name: 'start' }).click();
        await eventually(async () => assert.equal(await outcome(p).innerText(), `${disp(b)}: started`));
        const updated = p.locator('.status .updated');
        const was = await updated.innerText();
        await held[0].fulfill({ response: before });
        // The page has taken the old list in once it says when it was read:
        // until then its poll is open, and a tick of its clock that came
        // meanwhile would be passed over, with no other one to follow.
        await eventually(async () => assert.notEqual(await updated.innerText(), was));
        // The page polls one at a time: its next poll shows that it has read
        // the old list. That poll is held, so nothing newer is on screen.
        await p.clock.runFor(2000);
        await w.until(() => held.length === 2);
        assert.equal(await row(b, p).getByRole('button', { name: 'start' }).count(), 0);
      } finally {
        await p.unrouteAll({ behavior: 'ignoreErrors' });
        await still.close();
        await fetch(`${rig.url}/api/enabled`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ path: b, enabled: false }),
        });
      }
    },
  );

  it('says the daemon is unreachable within 2 s of its stop and keeps the jobs', async () => {
    // On a page whose clock stands still, 2 s of the page's time pass after
    // the stop; the poll they bring is the only one that can say so.
    const still = await stillPage();
    try {
      const { p } = still;
      const rows = await p.locator('table.jobs tbody tr').count();
      assert.ok(rows > 1, `${rows} rows`);
      await rig.daemonStop();
      await p.clock.runFor(2000);
      await p.locator('.status .updated.danger').waitFor();
      assert.match(await right(p).innerText(), /^daemon unreachable: \S/);
      assert.equal(await p.locator('table.jobs tbody tr').count(), rows);
    } finally {
      await still.close();
    }
  });

  it('says the page needs the token once the daemon has another one, and asks nothing more', async () => {
    if (!rig.daemon) await rig.daemonStart();
    const still = await stillPage();
    try {
      const { p } = still;
      const asked = [];
      p.on('request', (r) => {
        if (new URL(r.url()).pathname.startsWith('/api/')) asked.push(new URL(r.url()).pathname);
      });
      await rig.daemonStop();
      rig.tokenReplace();
      await rig.daemonStart();
      await p.clock.runFor(2000);
      await p.locator('.status .updated.danger').waitFor();
      assert.equal(await right(p).innerText(), "this page needs the panel's address with its token: run vantrel url");
      const sent = asked.length;
      await p.clock.runFor(30000);
      assert.equal(asked.length, sent, `polled on after the refusal: ${asked.slice(sent)}`);
      assert.equal(await right(p).innerText(), "this page needs the panel's address with its token: run vantrel url");
      // The new address lets the page in again.
      await p.goto(rig.openUrl);
      await p.clock.runFor(500);
      await eventually(async () => assert.match(await right(p).innerText(), /^updated \d\d:\d\d:\d\d$/));
    } finally {
      await still.close();
    }
  });
});
