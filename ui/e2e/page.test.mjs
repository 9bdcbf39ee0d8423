// The control panel in a real browser against the real daemon and store:
// what the page does with focus, pointers, late answers and polls that
// fail, how it reads to assistive technology, and its look in both
// colour schemes. Each case makes the jobs it needs.

import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Rig, eventually, launchBrowser, sleep } from './harness.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

describe('control panel page', () => {
  const rig = new Rig();
  const home = realpathSync(rig.root);
  const work = join(rig.root, 'trees');
  mkdirSync(work);
  const disp = (p) => (p.startsWith(`${home}/`) ? `~${p.slice(home.length)}` : p);
  const viewport = { width: 1400, height: 820 };
  let browser;

  before(async () => {
    await rig.start();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await rig.close();
  });

  const post = async (route, body) => {
    const res = await fetch(`${rig.url}/api/${route}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const json = await res.json();
    assert.ok(res.ok, JSON.stringify(json));
    return json;
  };
  // A new job on a directory of its own with one file in it.
  let dirs = 0;
  async function job(name = 'j') {
    const dir = join(work, `${name}-${++dirs}`);
    mkdirSync(dir);
    writeFileSync(join(dir, 'f.tmp'), 'x');
    const path = realpathSync(dir);
    await post('add', { path });
    return path;
  }

  const outcome = (p) => p.locator('.status .outcome');
  const runsUrl = (url) => url.pathname === '/api/runs';
  const row = (p, path) => p.locator(`table.jobs tbody tr[data-key="${path}"]`);

  // A page of its own whose clock stands still: its timers (the polls, the
  // arming of "remove") fire only when the test moves its clock on. Its
  // first jobs poll has been answered when this returns. `calls` lists the
  // API requests the page's script makes, recorded as it makes them.
  async function stillPage(options = {}) {
    const ctx = await browser.newContext({ viewport, ...options });
    const p = await ctx.newPage();
    await p.addInitScript(() => {
      const f = window.fetch;
      window.calls = [];
      window.fetch = (url, init) => {
        window.calls.push(`${init?.method ?? 'GET'} ${String(url).split('?')[0]}`);
        return f(url, init);
      };
    });
    await p.clock.pauseAt(Date.now());
    await p.goto(rig.openUrl);
    await p.clock.runFor(500); // the page's start: its first poll and its timers
    await p.locator('.status .updated', { hasText: /^updated / }).waitFor();
    const inFlight = new Set();
    p.on('request', (r) => inFlight.add(r));
    p.on('requestfinished', (r) => inFlight.delete(r));
    p.on('requestfailed', (r) => inFlight.delete(r));
    return {
      p,
      close: () => ctx.close(),
      posts: () => p.evaluate(() => window.calls.filter((c) => c.startsWith('POST'))),
      // Until every request the page made is answered.
      idle: () => eventually(async () => assert.equal(inFlight.size, 0)),
    };
  }

  async function selectRow(p, path) {
    await row(p, path).locator('td').nth(1).click();
    await p.locator('[data-pane=settings]').waitFor();
  }

  it('keeps a half-typed setting when the window loses the focus, and saves it on leaving the field or Enter', async () => {
    const path = await job('half');
    await post('settings', { path, settings: { excludes: 'keep' } });
    for (const leave of ['Tab', 'Enter']) {
      const still = await stillPage();
      try {
        const { p } = still;
        await selectRow(p, path);
        const field = p.locator('input[name=excludes]');
        await field.fill('ke');
        // Another window or tab takes the focus: the field is blurred while
        // the document has none.
        const kept = await p.evaluate(() => {
          const el = document.activeElement;
          document.hasFocus = () => false;
          el.blur();
          return { posts: window.calls.filter((c) => c.startsWith('POST')), value: el.value };
        });
        assert.deepEqual(kept, { posts: [], value: 'ke' });
        // The user comes back: the field has the focus again, then is left.
        await p.evaluate(() => delete document.hasFocus);
        await field.focus();
        await field.press(leave);
        await eventually(async () => assert.equal(await outcome(p).innerText(), `${disp(path)}: excludes saved`));
        assert.deepEqual(await still.posts(), ['POST /api/settings']);
        assert.equal(await field.inputValue(), 'ke');
      } finally {
        await still.close();
      }
      await post('settings', { path, settings: { excludes: 'keep' } });
    }
  });

  it('gives a field its saved value back on Escape and leaves it, saving nothing', async () => {
    const path = await job('esc');
    const still = await stillPage();
    try {
      const { p } = still;
      await selectRow(p, path);
      const field = p.locator('input[name=period]');
      const saved = await field.inputValue();
      await field.fill('PT2H');
      await field.press('Escape');
      assert.equal(await field.inputValue(), saved);
      assert.equal(await p.evaluate(() => document.activeElement?.getAttribute('name') ?? ''), '');
      // Coming back and leaving by Tab sends nothing either: the edit is gone.
      await field.focus();
      await field.press('Tab');
      await p.clock.runFor(2500);
      await still.idle();
      // The preview follows the typed text; nothing else is sent.
      assert.deepEqual((await still.posts()).filter((c) => c !== 'POST /api/preview'), []);
      assert.equal(await outcome(p).innerText(), '');
    } finally {
      await still.close();
    }
  });

  it('clears an outcome a failed poll caused at the next poll that succeeds, and keeps an action outcome', async () => {
    const path = await job('outcome');
    // [what fails the runs poll, what the outcome then reads]
    const cases = [
      [
        'the daemon out of reach',
        async (p) => p.route(runsUrl, (r) => r.abort('failed'), { times: 1 }),
        /^daemon unreachable: Failed to fetch$/,
      ],
      ['another client removing the job', async () => post('remove', { path }), /^not a cleaned directory: /],
    ];
    for (const [what, fault, reads] of cases) {
      const still = await stillPage();
      try {
        const { p } = still;
        await selectRow(p, path);
        await still.idle();
        await fault(p);
        await p.clock.runFor(1000); // one runs poll, and no jobs poll yet
        await eventually(async () => assert.match(await outcome(p).innerText(), reads), 5000);
        // Not read out: it is not the outcome of the user's action.
        assert.equal(await p.locator('.status [role=status]').innerText(), '');
        await p.clock.runFor(1000); // the next polls, runs and jobs
        // Once gone it stays gone: a runs poll that fails after the job left
        // the selection is dropped.
        await eventually(async () => assert.equal(await outcome(p).innerText(), '', what));
      } finally {
        await still.close();
      }
    }

    // An action's outcome stays through the polls, and it is the one text
    // the status bar reads out.
    const other = await job('outcome');
    const still = await stillPage();
    try {
      const { p } = still;
      await row(p, other).getByRole('button', { name: 'start' }).click();
      const said = `${disp(other)}: started`;
      await eventually(async () => assert.equal(await outcome(p).innerText(), said));
      await p.clock.runFor(4000);
      await still.idle();
      assert.equal(await outcome(p).innerText(), said);
      assert.deepEqual(
        await p.locator('.status').evaluate((s) => [...s.querySelectorAll('[role=status], [aria-live]')].map((e) => e.textContent)),
        [said],
      );
    } finally {
      await still.close();
      await post('enabled', { path: other, enabled: false });
    }
  });

  it('drops a jobs answer read before an action and answered after it', async () => {
    // [what, what the page lists first, the action, what holds after it]
    const cases = [
      [
        'a new job stays listed and selected',
        async () => {
          const dir = join(work, `late-add-${++dirs}`);
          mkdirSync(dir);
          return realpathSync(dir);
        },
        async (p, path) => {
          await p.locator('input.add').fill(path);
          await p.locator('input.add').press('Enter');
          await eventually(async () => assert.equal(await outcome(p).innerText(), `${disp(path)}: added, stopped until started`));
        },
        async (p, path) => assert.equal(await row(p, path).getAttribute('aria-selected'), 'true'),
      ],
      [
        'a removed job stays gone',
        async (still) => {
          const path = await job('late-remove');
          await still.p.clock.runFor(2000); // a poll lists it
          await row(still.p, path).waitFor();
          return path;
        },
        async (p, path) => {
          const btn = row(p, path).locator('button.danger');
          await btn.click();
          await btn.click();
          await eventually(async () => assert.equal(await outcome(p).innerText(), `${disp(path)}: removed`));
        },
        async (p, path) => assert.equal(await row(p, path).count(), 0),
      ],
    ];
    for (const [what, prepare, act, holds] of cases) {
      const still = await stillPage();
      const { p } = still;
      try {
        const path = await prepare(still);
        await still.idle();
        // The next poll reads the daemon's list before the action and is
        // answered after it. The page polls one at a time, so its next
        // poll shows that it has read that answer; it is held, so nothing
        // newer is on screen.
        const held = [];
        let holding = true; // the add's own poll passes
        let wake = () => undefined;
        await p.route('**/api/jobs', (r) => {
          if (!holding) return r.continue();
          held.push(r);
          wake();
        });
        const nth = (n) =>
          new Promise((resolve) => {
            wake = () => held.length >= n && resolve();
            wake();
          });
        await p.clock.runFor(2000);
        await nth(1);
        const listed = await held[0].fetch();
        holding = false;
        await act(p, path);
        holding = true;
        await held[0].fulfill({ response: listed });
        // A poll is skipped while the last one is unanswered: the clock
        // moves on until the page has made its next one.
        for (let i = 0; held.length < 2; i++) {
          assert.ok(i < 50, 'the page made no further poll');
          await p.clock.runFor(2000);
          await sleep(20);
        }
        await holds(p, path).catch((e) => assert.fail(`${what}: ${e.message}`));
      } finally {
        await still.close();
      }
    }
  });

  it('removes with two taps of a touch, and a mouse that leaves "remove?" disarms it', async () => {
    // [pointer, what it does, whether the job is removed]
    const cases = [
      ['touch', async (btn) => (await btn.tap(), await btn.tap()), true],
      [
        'mouse',
        async (btn, p) => {
          await btn.click();
          await p.mouse.move(5, 5);
          assert.equal(await btn.innerText(), 'remove');
          await btn.click();
        },
        false,
      ],
    ];
    for (const [pointer, use, removes] of cases) {
      const path = await job('tap');
      const still = await stillPage({ hasTouch: pointer === 'touch' });
      try {
        const { p } = still;
        const btn = row(p, path).locator('button.danger');
        await use(btn, p);
        if (removes) {
          await eventually(async () => assert.equal(await outcome(p).innerText(), `${disp(path)}: removed`));
          assert.equal(await row(p, path).count(), 0);
        } else {
          assert.equal(await btn.innerText(), 'remove?');
        }
        assert.deepEqual(await still.posts(), removes ? ['POST /api/remove'] : [], pointer);
      } finally {
        await still.close();
      }
    }
  });

  it('copies a field\'s own text, not the marked rows, while the focus is in the field', async () => {
    const a = await job('copy');
    const b = await job('copy');
    const still = await stillPage();
    try {
      const { p } = still;
      await row(p, a).locator('td').nth(1).click();
      await row(p, b).locator('td').nth(1).click({ modifiers: ['Shift'] });
      assert.equal(await p.locator('table.jobs tbody tr.marked').count(), 2);
      const add = p.locator('input.add');
      await add.fill('/some/dir');
      // [what is selected in the field: start and end of the selection]
      for (const [start, end] of [[3, 3], [0, 9]]) {
        const copied = await add.evaluate(
          (el, [s, e]) =>
            new Promise((resolve) => {
              el.focus();
              el.setSelectionRange(s, e);
              // After the page's own handler, which listens on the document.
              window.addEventListener(
                'copy',
                (ev) => resolve({ taken: ev.defaultPrevented, data: ev.clipboardData.getData('text/plain') }),
                { once: true },
              );
              document.execCommand('copy');
            }),
          [start, end],
        );
        assert.deepEqual(copied, { taken: false, data: '' }, `selection ${start}-${end}`);
      }
    } finally {
      await still.close();
    }
  });

  it('keeps the selected job when a press on one row is dragged to another and let go there', async () => {
    const [a, b, c] = [await job('drag'), await job('drag'), await job('drag')];
    const still = await stillPage();
    try {
      const { p } = still;
      await selectRow(p, a);
      const box = async (path) => row(p, path).locator('td').nth(1).boundingBox();
      const [from, to] = [await box(b), await box(c)];
      await p.mouse.move(from.x + 5, from.y + from.height / 2);
      await p.mouse.down();
      await p.mouse.move(to.x + 5, to.y + to.height / 2, { steps: 4 });
      await p.mouse.up();
      const marked = await p.locator('table.jobs tbody tr.marked').evaluateAll((rs) => rs.map((r) => r.dataset.key));
      assert.deepEqual(marked, [b, c]);
      assert.equal(await row(p, a).getAttribute('aria-selected'), 'true');
      assert.equal(await p.locator('[data-pane=settings] .pane-title').count(), 1);
    } finally {
      await still.close();
    }
  });

  it('shortens a long run error in the middle instead of widening the runs table', async () => {
    const path = await job('long');
    const error = `sweep ${path}: ${'a very long reason '.repeat(30)}and its end`;
    const now = new Date().toISOString();
    const tally = { seen: 1, matched: 1, archived: 0, archived_bytes: 0, deleted: 0, deleted_bytes: 0, dirs_removed: 0, failures: 1 };
    const run = { id: 'r1', path, state: 'failed', queued: now, started: now, ended: now, error, tally };
    const still = await stillPage();
    try {
      const { p } = still;
      await p.route(runsUrl, (r) => r.fulfill({ json: [run] }));
      await selectRow(p, path);
      const cell = p.locator('[data-pane=runs] tbody tr td.err');
      await cell.waitFor();
      // The left column 720 px wide: narrower than the other columns with
      // 18rem for the error, wider than them with 8rem.
      await p.evaluate(() => {
        const main = document.querySelector('main').getBoundingClientRect().width;
        document.documentElement.style.setProperty('--aside-w', `${(main - 6 - 720) / 16}rem`);
      });
      const seen = await cell.evaluate((td) => {
        const wrap = td.closest('.scroll');
        const head = td.querySelector('.mid-h');
        return {
          left: document.querySelector('.left').getBoundingClientRect().width,
          tableFits: td.closest('table').scrollWidth <= wrap.clientWidth,
          headCut: head.scrollWidth > head.clientWidth,
          tail: td.textContent.slice(head.textContent.length),
          whole: td.textContent,
        };
      });
      assert.equal(seen.left, 720);
      assert.ok(seen.tableFits);
      assert.ok(seen.headCut);
      assert.ok(error.endsWith(seen.tail) && seen.tail.endsWith('and its end'), seen.tail);
      assert.equal(seen.whole, error);
    } finally {
      await still.close();
    }
  });

  it('shortens a long path in a log line in its middle, keeping the file name in view', async () => {
    const path = await job('deep');
    const file = `${path}/${'a-directory-with-a-long-name/'.repeat(6)}the-file-itself.log`;
    const rec = { _timestamp: Date.now() * 1000, level: 'INFO', log: 'file deleted', scope: 'fileDelete', path: file, err: '' };
    const still = await stillPage();
    try {
      const { p } = still;
      await p.route((url) => url.pathname === '/api/logs', (r) => r.fulfill({ json: [rec] }));
      // The right column 40rem wide: room for the line's start and the file
      // name, not for the whole path. Set before the pane draws its lines: a
      // new width has it draw them again, a turn of the page later.
      await p.evaluate(() => document.documentElement.style.setProperty('--aside-w', '40rem'));
      await selectRow(p, path);
      // The line is looked up and measured in one turn of the page's script,
      // once the pane holds it.
      const seen = await eventually(async () => {
        const s = await p.evaluate(() => {
          const ln = document.querySelector('[data-pane=log] .ln');
          if (ln === null) return null;
          const box = ln.closest('.log-box').getBoundingClientRect();
          const head = ln.querySelector('.ln-path-h');
          const tail = ln.querySelector('.ln-path-t');
          return {
            lineFits: ln.scrollWidth <= ln.clientWidth && ln.getBoundingClientRect().right <= box.right,
            headCut: head.scrollWidth > head.clientWidth,
            tailShown: tail.getBoundingClientRect().right <= box.right && tail.getBoundingClientRect().width > 0,
            tail: tail.textContent,
            whole: ln.textContent,
          };
        });
        assert.ok(s, 'the pane holds the line');
        return s;
      }, 30000);
      assert.ok(seen.headCut, 'the path is no longer than the pane: the case shows nothing');
      assert.ok(seen.lineFits);
      assert.ok(seen.tailShown);
      assert.equal(seen.tail, '/the-file-itself.log');
      assert.ok(seen.whole.endsWith(`  path=${file}`), seen.whole);
    } finally {
      await still.close();
    }
  });

  it('takes one Tab stop per table and moves inside it with the arrow keys', async () => {
    await job('keys');
    await job('keys');
    const still = await stillPage();
    try {
      const { p } = still;
      // Where the focus is: [table or gutter, row index (-1 for the head), stop along the row].
      const at = () =>
        p.evaluate(() => {
          const el = document.activeElement;
          const t = el.closest('table');
          if (!t) return [el.getAttribute('role') ?? el.className];
          const tr = el.closest('tr');
          const stops = tr.closest('thead') ? [...tr.querySelectorAll('button')] : [tr, ...tr.querySelectorAll('button')];
          const body = [...t.tBodies[0].rows];
          return [t.getAttribute('aria-label'), body.indexOf(tr), stops.indexOf(el)];
        });
      assert.equal(await p.evaluate(() => document.activeElement.className), 'add');
      // [key, where the focus is after it]
      const steps = [
        ['Tab', ['jobs', 0, 0]],
        ['ArrowDown', ['jobs', 1, 0]],
        ['ArrowRight', ['jobs', 1, 1]],
        ['End', ['jobs', 1, 4]],
        ['ArrowUp', ['jobs', 0, 4]],
        ['ArrowRight', ['jobs', 0, 4]],
        ['Home', ['jobs', 0, 0]],
        ['ArrowUp', ['jobs', -1, 0]],
        ['Control+End', ['jobs', (await p.locator('table.jobs tbody tr').count()) - 1, 4]],
        ['Control+Home', ['jobs', -1, 0]],
        ['ArrowDown', ['jobs', 0, 0]],
        ['ArrowDown', ['jobs', 1, 0]],
        ['Tab', ['separator']],
        ['Shift+Tab', ['jobs', 1, 0]],
      ];
      for (const [key, want] of steps) {
        await p.keyboard.press(key);
        assert.deepEqual(await at(), want, `after ${key}`);
      }
      // Enter selects the focused row's job; its runs come under a gutter
      // that tells its value and changes it with the arrow keys.
      await p.keyboard.press('Enter');
      assert.equal(await p.locator('table.jobs tbody tr').nth(1).getAttribute('aria-selected'), 'true');
      await p.locator('[data-pane=runs]').waitFor();
      await p.keyboard.press('Tab');
      const gutter = p.locator('.gutter-row');
      assert.equal(await p.evaluate(() => document.activeElement.className), 'gutter gutter-row');
      const value = async () => Number(await gutter.getAttribute('aria-valuenow'));
      const was = await value();
      assert.ok(was >= 4, `${was}`);
      await p.keyboard.press('ArrowDown');
      assert.equal(await value(), was + 1);
      // A folded pane's head controls nothing that is gone.
      const head = p.locator('[data-pane=runs] .pane-head button');
      assert.equal(await head.getAttribute('aria-controls'), 'pane-runs');
      await head.click();
      assert.equal(await head.getAttribute('aria-controls'), null);
      await head.click();
    } finally {
      await still.close();
    }
  });

  it('has no serious accessibility finding in either colour scheme, with a job selected and rows marked', async () => {
    // A job whose directory is gone fails its sweep: its error shows in
    // both tables.
    const lost = await job('axe-lost');
    const [b, c] = [await job('axe'), await job('axe')];
    rmSync(lost, { recursive: true });
    await post('sweep', { path: lost });
    await eventually(async () => {
      const runs = await (await fetch(`${rig.url}/api/runs?path=${encodeURIComponent(lost)}`)).json();
      assert.equal(runs[0]?.state, 'failed');
    }, 15000);
    for (const colorScheme of ['light', 'dark']) {
      const ctx = await browser.newContext({ viewport, colorScheme });
      try {
        const p = await ctx.newPage();
        await p.goto(rig.openUrl);
        await row(p, c).waitFor();
        await row(p, b).locator('td').nth(1).click();
        await row(p, c).locator('td').nth(1).click({ modifiers: ['Shift'] });
        await row(p, lost).focus();
        await p.keyboard.press('Enter');
        await p.locator('[data-pane=runs] tbody tr td.err').waitFor();
        assert.equal(await p.locator('table.jobs tbody tr.marked').count(), 2);
        await p.addScriptTag({ path: axePath });
        const found = await p.evaluate(async () => {
          const r = await window.axe.run(document, { resultTypes: ['violations'] });
          return r.violations
            .filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        });
        assert.deepEqual(found, [], colorScheme);
      } finally {
        await ctx.close();
      }
    }
  });
});
