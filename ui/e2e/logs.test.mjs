// The log pane in a real browser against the real daemon and store: a big
// sweep seen whole, the level selector and the search, and a reader who
// scrolled up left where they are. The cases run in order and build on each
// other (one daemon, one store).

import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Rig, eventually, launchBrowser, sleep } from './harness.mjs';


// `n` files named <prefix><i>.tmp, last written `days` days ago, spread
// over `dirs` directories.
function tree(root, n, days, prefix = 'f', dirs = 1) {
  const t = Date.now() / 1000 - days * 86400;
  for (let i = 0; i < n; i++) {
    const d = join(root, `d${i % dirs}`);
    if (i < dirs) mkdirSync(d, { recursive: true });
    const f = join(d, `${prefix}${i}.tmp`);
    writeFileSync(f, 'x');
    utimesSync(f, t, t);
  }
  return realpathSync(root);
}

describe('log pane', () => {
  const rig = new Rig();
  // The level selector's cases read DEBUG records, which the log table gets
  // only when asked for.
  rig.env.VANTREL_LOG_SHIP_LEVEL = 'debug';
  const work = join(rig.root, 'trees');
  mkdirSync(work);
  let browser;
  const viewport = { width: 1400, height: 1400 };

  before(async () => {
    await rig.start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await rig.close();
  });

  const api = async (method, route, body) => {
    const res = await fetch(`${rig.url}${route}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const js = await res.json();
    assert.equal(res.status, 200, JSON.stringify(js));
    return js;
  };
  const logs = (path, query) => api('GET', `/api/logs?path=${encodeURIComponent(path)}&${new URLSearchParams(query)}`);

  const pane = (p) => p.locator('[data-pane=log]');
  const note = (p) => pane(p).locator('.pane-note');
  const count = async (p) => parseInt(await note(p).innerText(), 10);

  // Pages whose clock stands still: their timers (the refresh every 10 s,
  // and the effects the page runs after a paint) fire only when the test
  // moves the clock on.
  const still = new WeakSet();
  // Lets the page run what a change makes it do next: its effects, which
  // ask for the log.
  const settle = async (p) => (still.has(p) ? p.clock.runFor(100) : sleep(150));

  // A page of its own, its clock standing still unless `stand` is false,
  // with the job of `path` selected.
  async function pageOn(path, stand = true) {
    const ctx = await browser.newContext({ viewport });
    const p = await ctx.newPage();
    if (stand) {
      still.add(p);
      await p.clock.pauseAt(Date.now());
    }
    await p.goto(rig.openUrl);
    if (stand) await p.clock.runFor(500);
    await p.locator(`table.jobs tbody tr[data-key="${path}"] td.dir`).click();
    await eventually(async () => assert.equal(await pane(p).locator('.pane-title').innerText(), 'log'));
    await settle(p);
    return p;
  }

  // Every line the pane holds, oldest first: it draws only the lines in
  // view, so this scrolls through them and back to where the view was.
  // A record of another day than the page's shows its date first; a run
  // that passes midnight sees both forms, so the date is left out here.
  async function lines(p) {
    const drawn = await pane(p).locator('.log-box').evaluate(async (box) => {
      // The lines are drawn on the page's next microtasks (no frame is
      // waited for: a still page's clock holds frames too).
      const frame = async () => {
        for (let k = 0; k < 10; k++) await Promise.resolve();
      };
      const was = box.scrollTop;
      const seen = new Map();
      for (let top = 0; ; top += box.clientHeight) {
        box.scrollTop = top;
        box.dispatchEvent(new Event('scroll'));
        await frame();
        for (const ln of box.querySelectorAll('.ln')) seen.set(Number(ln.dataset.i), ln.textContent);
        if (top >= box.scrollHeight) break;
      }
      box.scrollTop = was;
      box.dispatchEvent(new Event('scroll'));
      return [...seen.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
    });
    return drawn.map((l) => l.replace(/^\d{4}-\d{2}-\d{2} /, ''));
  }

  async function filters(p, level, text) {
    await pane(p).locator('select.log-level').selectOption(level);
    await pane(p).locator('input.log-search').fill(text);
    await pane(p).locator('input.log-search').press('Enter');
    await settle(p);
  }

  let big;
  it('shows every record of a sweep of 20 000 files, with no hole', async () => {
    big = tree(join(work, 'big'), 20000, 60, 'f', 40);
    await api('POST', '/api/add', { path: big });
    // The page's own clock: the refresh pages forward every 10 s while the
    // sweep's records arrive, many more than one page between two.
    const p = await pageOn(big, false);
    await filters(p, 'info', 'file deleted');
    await eventually(async () => assert.match(await note(p).innerText(), /^0 records/));
    await api('POST', '/api/sweep', { path: big });
    const done = await eventually(async () => {
      const r = (await api('GET', `/api/runs?path=${encodeURIComponent(big)}`))[0];
      assert.equal(r.state, 'done');
      return r;
    }, 300000);
    assert.equal(done.tally.deleted, 20000);
    await eventually(async () => assert.equal(await count(p), done.tally.deleted), 120000);
    const seen = await lines(p);
    assert.equal(seen.length, done.tally.deleted);
    const paths = new Set();
    for (const l of seen) {
      const m = l.match(/ INFO {3}file deleted {2}path=(.*)$/);
      assert.ok(m, l);
      paths.add(m[1]);
    }
    assert.equal(paths.size, done.tally.deleted);
    await p.context().close();
  });

  let small;
  it('narrows the pane to a level and up, and to a searched text', async () => {
    small = tree(join(work, 'small'), 30, 60, 'a');
    await api('POST', '/api/add', { path: small });
    await api('POST', '/api/sweep', { path: small });
    await eventually(async () => {
      const r = (await api('GET', `/api/runs?path=${encodeURIComponent(small)}`))[0];
      assert.equal(r.state, 'done');
    }, 60000);
    await eventually(async () => assert.ok((await logs(small, { q: 'sweep finished' })).length === 1), 30000);

    const p = await pageOn(small);
    const levels = async () => new Set((await lines(p)).map((l) => l.split(/\s+/)[1]));
    // What is stored is what the pane shows, once a refresh has brought
    // what came after its first page.
    const all = async (level) => {
      await p.clock.runFor(10000);
      assert.equal(await count(p), (await logs(small, { level, limit: 5000 })).length);
    };
    // A fresh browser opens the pane at info.
    assert.equal(await pane(p).locator('select.log-level').inputValue(), 'info');
    await eventually(() => all('info'), 30000);
    assert.deepEqual([...(await levels())].filter((l) => l !== 'INFO' && l !== 'WARN' && l !== 'ERROR'), []);

    await filters(p, 'debug', '');
    await eventually(() => all('debug'), 30000);
    assert.ok((await levels()).has('DEBUG'));
    // What is chosen is shipped: no note.
    assert.equal(await pane(p).locator('.log-ship').count(), 0);
    // The choice is kept: a reload shows the same level.
    await p.reload();
    await p.clock.runFor(500);
    await p.locator(`table.jobs tbody tr[data-key="${small}"] td.dir`).click();
    await settle(p);
    assert.equal(await pane(p).locator('select.log-level').inputValue(), 'debug');

    // The search, in any case, in the path.
    await filters(p, 'debug', 'A17.TMP');
    await eventually(async () => assert.ok((await lines(p)).length > 0));
    const found = await lines(p);
    assert.ok(found.every((l) => l.includes('a17.tmp')), found.join('\n'));
    assert.ok(found.some((l) => l.includes('file deleted')), found.join('\n'));
    await filters(p, 'debug', 'no such text anywhere');
    await eventually(async () => assert.equal(await pane(p).locator('.log-msg').innerText(), 'nothing logged yet'));
    await p.context().close();
  });

  it('leaves a reader who scrolled up where they are when a refresh brings records, and follows one at the bottom', async () => {
    const p = await pageOn(big);
    await filters(p, 'debug', '');
    await eventually(async () => assert.equal(await count(p), 500));
    const box = pane(p).locator('.log-box');
    // Halfway up: not near the top, where older records would be asked for.
    const where = await box.evaluate((el) => {
      el.scrollTop = Math.floor((el.scrollHeight - el.clientHeight) / 2);
      el.dispatchEvent(new Event('scroll'));
      return el.scrollTop;
    });
    await sleep(100);
    const firstShown = async () =>
      box.evaluate((el) => {
        const top = el.getBoundingClientRect().top;
        return [...el.querySelectorAll('.ln')].find((ln) => ln.getBoundingClientRect().bottom > top)?.textContent;
      });
    const before = await firstShown();

    // A record of the job: started and stopped again.
    const change = async () => {
      const had = (await logs(big, { level: 'info', q: 'job started or stopped', limit: 5000 })).length;
      await api('POST', '/api/enabled', { path: big, enabled: true });
      await api('POST', '/api/enabled', { path: big, enabled: false });
      await eventually(async () =>
        assert.equal((await logs(big, { level: 'info', q: 'job started or stopped', limit: 5000 })).length, had + 2), 30000);
    };
    await change();
    const n = await count(p);
    await p.clock.runFor(10000); // the refresh
    await eventually(async () => assert.ok((await count(p)) > n));
    assert.equal(await box.evaluate((el) => el.scrollTop), where);
    assert.equal(await firstShown(), before);

    // At the bottom, the view follows what comes.
    await box.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
      el.dispatchEvent(new Event('scroll'));
    });
    await change();
    const m = await count(p);
    await p.clock.runFor(10000);
    await eventually(async () => assert.ok((await count(p)) > m));
    await eventually(async () =>
      assert.ok(await box.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 30)));
    await p.context().close();
  });

  it('shows a job log with its sweep (screenshot)', async () => {
    const shot = process.env.VANTREL_LOG_SCREENSHOT;
    if (!shot) return;
    const ctx = await browser.newContext({ viewport: { width: 1400, height: 820 } });
    // A right column wide enough for the lines' paths, as a user drags it.
    await ctx.addInitScript(() => localStorage.setItem('size:--aside-w', '50.00rem'));
    const p = await ctx.newPage();
    await p.goto(rig.openUrl);
    await p.locator(`table.jobs tbody tr[data-key="${small}"] td.dir`).click();
    await filters(p, 'info', '');
    await eventually(async () => assert.match(await note(p).innerText(), /^[1-9]\d* records/), 15000);
    await eventually(async () => assert.ok((await lines(p)).some((l) => l.includes('sweep finished'))));
    mkdirSync(dirname(shot), { recursive: true });
    await p.screenshot({ path: shot });
    await ctx.close();
  });
});
