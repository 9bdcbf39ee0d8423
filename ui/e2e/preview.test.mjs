// The preview of the next sweep as the user types, the moving counts of a
// sweep under way, and the size cap's field, in a real browser against the
// real daemon and store. The cases run in order on one job.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, realpathSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Rig, eventually, launchBrowser, sleep } from './harness.mjs';


// A file of `bytes` bytes last written and read `days` days ago.
function file(root, rel, days, bytes) {
  const p = join(root, rel);
  mkdirSync(join(p, '..'), { recursive: true });
  writeFileSync(p, 'x'.repeat(bytes));
  const t = Date.now() / 1000 - days * 86400;
  utimesSync(p, t, t);
  return p;
}

describe('preview, progress and size cap', () => {
  const rig = new Rig();
  const dir = join(rig.root, 'tree');
  let browser;
  let page;
  let job;

  const post = (route, body) =>
    fetch(`${rig.url}/api/${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const line = () => page.locator('[data-pane=settings] .preview-line');
  const field = (k) => page.locator(`input[name=${k}]`);
  const savedSettings = async () => (await (await fetch(`${rig.url}/api/jobs`)).json()).find((j) => j.path === job).settings;

  before(async () => {
    for (const n of ['a', 'b', 'c']) file(dir, `logs/${n}.log`, 40, 100);
    file(dir, 'notes/old.txt', 40, 1000);
    file(dir, 'logs/new.log', 1, 100);
    await rig.start();
    job = realpathSync(dir);
    assert.equal((await post('add', { path: job })).status, 200);
    browser = await launchBrowser();
    page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
    await page.goto(rig.openUrl);
    await page.locator(`table.jobs tbody tr[data-key="${job}"] td.dir`).click();
  });

  after(async () => {
    await browser?.close();
    await rig.close();
  });

  it('shows what the next sweep would do, and follows the fields as they are typed, before any save', async () => {
    await eventually(async () => assert.equal(await line().innerText(), 'would delete 4 files (1.3 kB), remove 1 directory once it has been empty for 30 days'));
    await field('includes').fill('*.log'); // typed, not left: nothing is saved
    await eventually(async () => assert.equal(await line().innerText(), 'would delete 3 files (300 B)'));
    assert.equal((await savedSettings()).includes, '');
    await page.locator('[data-pane=settings] details[data-list=deleted] summary').click();
    assert.deepEqual(await page.locator('details[data-list=deleted] li').allInnerTexts(), ['logs/a.log', 'logs/b.log', 'logs/c.log']);
    const shot = process.env.VANTREL_PREVIEW_SCREENSHOT;
    if (shot) await page.locator('[data-pane=settings]').screenshot({ path: shot });
    // A value a save would refuse shows the refusal.
    await field('delete_after').fill('soon');
    await eventually(async () => assert.match(await line().innerText(), /^delete_after: "soon" is not an ISO 8601 duration/));
    await field('delete_after').fill('P30D');
    await eventually(async () => assert.equal(await line().innerText(), 'would delete 3 files (300 B)'));
    for (const f of ['logs/a.log', 'logs/new.log', 'notes/old.txt']) assert.ok(existsSync(join(dir, f)), f);
  });

  it('takes a size cap in the keep under field, refusing what is no size', async () => {
    await field('keep_under').fill('12X');
    await eventually(async () => assert.equal(await line().innerText(), 'keep_under: "12X" is not a size such as 500M, 20G or 1.5T'));
    await field('delete_after').fill('P100D'); // no file is old enough: only the cap deletes
    await field('keep_under').fill('150');
    await eventually(async () =>
      assert.equal(await line().innerText(), 'would delete 3 files (300 B); 3 of the deletions keep it under its size cap'),
    );
    await field('keep_under').press('Enter'); // leaves the field, which saves it
    await eventually(async () => assert.equal((await savedSettings()).keep_under, '150'));
    assert.ok(existsSync(join(dir, 'logs/a.log')));
  });

  it('shows the moving counts of a sweep under way in its row and its running run, and what the cap deleted', async () => {
    const progress = { stage: 'walk', elapsed_seconds: 12, tally: { seen: 1204, matched: 1204, archived: 0, archived_bytes: 0, deleted: 31, deleted_bytes: 3100, dirs_removed: 0, failures: 0, capped: 0 } };
    const none = '0001-01-01T00:00:00Z';
    const jobs = async (route) => {
      const res = await route.fetch();
      const js = (await res.json()).map((j) => (j.path === job ? { ...j, phase: 'sweeping', progress } : j));
      await route.fulfill({ response: res, json: js });
    };
    const runs = async (route) => {
      const res = await route.fetch();
      const running = { id: 'AAAAAAAAAAAAAAAAAAAAAAAAAA', path: job, state: 'running', queued: new Date().toISOString(), started: new Date().toISOString(), ended: none, error: '', tally: progress.tally, progress };
      const capped = { ...running, id: 'BBBBBBBBBBBBBBBBBBBBBBBBBB', state: 'done', ended: new Date().toISOString(), tally: { ...progress.tally, capped: 7 }, progress: undefined };
      await route.fulfill({ response: res, json: [running, capped, ...(await res.json())] });
    };
    await page.route('**/api/jobs', jobs);
    await page.route('**/api/runs?*', runs);
    try {
      const live = page.locator(`table.jobs tbody tr[data-key="${job}"] .live`);
      await eventually(async () => assert.equal((await live.innerText()).trim(), 'walk · 1 204 seen · 31 deleted · 12s'));
      const took = page.locator('table.runs tbody tr[data-key=AAAAAAAAAAAAAAAAAAAAAAAAAA] td').nth(2);
      await eventually(async () => assert.equal((await took.innerText()).trim(), '12s'));
      const heads = await page.locator('table.runs thead th').allInnerTexts();
      const at = heads.findIndex((h) => h.trim() === 'Capped');
      assert.ok(at > 0, heads.join('|'));
      const cell = page.locator('table.runs tbody tr[data-key=BBBBBBBBBBBBBBBBBBBBBBBBBB] td').nth(at);
      await eventually(async () => assert.equal((await cell.innerText()).trim(), '7'));
    } finally {
      await page.unroute('**/api/jobs', jobs);
      await page.unroute('**/api/runs?*', runs);
    }
  });

  it('fits the moving counts in their cell, and takes them from the runs read every second while the job is selected', async () => {
    const tally = (seen, deleted) => ({ seen, matched: seen, archived: 1200, archived_bytes: 0, deleted, deleted_bytes: 0, dirs_removed: 0, failures: 3, capped: 0 });
    const polled = { stage: 'walk', elapsed_seconds: 750, tally: tally(3000, 1500) };
    const fresh = { stage: 'walk', elapsed_seconds: 754, tally: tally(3599, 1768) };
    const none = '0001-01-01T00:00:00Z';
    const jobs = async (route) => {
      const res = await route.fetch();
      const js = (await res.json()).map((j) => (j.path === job ? { ...j, phase: 'sweeping', progress: polled } : j));
      await route.fulfill({ response: res, json: js });
    };
    const runs = async (route) => {
      const res = await route.fetch();
      const running = { id: 'CCCCCCCCCCCCCCCCCCCCCCCCCC', path: job, state: 'running', queued: new Date().toISOString(), started: new Date().toISOString(), ended: none, error: '', tally: fresh.tally, progress: fresh };
      await route.fulfill({ response: res, json: [running, ...(await res.json())] });
    };
    await page.route('**/api/jobs', jobs);
    await page.route('**/api/runs?*', runs);
    // Cells whose content runs out of them over their neighbours.
    const spills = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('table.jobs td, table.runs td')]
          .filter((td) => td.scrollWidth > td.clientWidth + 1 && getComputedStyle(td).overflowX === 'visible')
          .map((td) => `${td.closest('table').className} ${td.cellIndex}: ${td.innerText}`),
      );
    try {
      const live = page.locator(`table.jobs tbody tr[data-key="${job}"] .live`);
      const whole = 'walk · 3 599 seen · 1 200 archived · 1 768 deleted · 3 failed · 13m';
      await eventually(async () => assert.equal(await live.getAttribute('title'), whole));
      assert.equal((await live.innerText()).trim(), whole); // the text is whole, the cell shows what fits
      for (const width of [1400, 420]) {
        await page.setViewportSize({ width, height: 900 });
        assert.deepEqual(await spills(), [], `at ${width} px`);
        const fit = await live.evaluate((el) => el.getBoundingClientRect().right <= el.closest('td').getBoundingClientRect().right + 0.5);
        assert.ok(fit, `at ${width} px`);
      }
    } finally {
      await page.setViewportSize({ width: 1400, height: 900 });
      await page.unroute('**/api/jobs', jobs);
      await page.unroute('**/api/runs?*', runs);
    }
  });

  it('asks for the preview again when a run of the job settles, and when the user comes back to the page', async () => {
    assert.equal((await post('settings', { path: job, settings: { delete_after: 'P30D', keep_under: '', includes: '' } })).status, 200);
    await eventually(async () => assert.equal(await line().innerText(), 'would delete 4 files (1.3 kB), remove 1 directory once it has been empty for 30 days'));
    const sub = await (await post('sweep', { path: job })).json();
    await eventually(async () => {
      const runs = await (await fetch(`${rig.url}/api/runs?path=${encodeURIComponent(job)}`)).json();
      assert.equal(runs.find((r) => r.id === sub.run.id)?.state, 'done');
    });
    await eventually(async () => assert.equal(await line().innerText(), 'would delete 0 files (0 B)'));
    // Another program leaves an old file while the user is away.
    file(dir, 'logs/late.log', 40, 100);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await eventually(async () => assert.equal(await line().innerText(), 'would delete 1 file (100 B)'));
  });

  it('says what each file ends as when the job archives, and lists which', async () => {
    assert.equal((await post('settings', { path: job, settings: { archive_after: 'P10D' } })).status, 200);
    await eventually(async () => assert.equal(await line().innerText(), 'would delete 1 file (100 B): 1 by way of the archive'));
    const titles = await page.locator('[data-pane=settings] .preview-list summary').allInnerTexts();
    assert.deepEqual(titles, ['deleted by way of the archive (1)', 'moved into the archive, 1 deleted there at once (1)']);
    await page.locator('details[data-list="deleted by way of the archive"] summary').click();
    assert.deepEqual(await page.locator('details[data-list="deleted by way of the archive"] li').allInnerTexts(), ['archive/logs/late.log']);
  });
});
