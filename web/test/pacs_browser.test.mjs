// The viewer's study browser against the test PACS (run by
// scripts/test.d/65-pacs.sh, which starts Orthanc and sets
// TARVELIN_TEST_DICOMWEB_URL and TARVELIN_DICOMWEB_AUTH_FILE): `tarvelin view`
// on the archive's root in Chromium, searching by patient ID, date and
// modality, opening a study, switching its series, and the page painting
// what `tarvelin render` of the series address gives, byte for byte. Every
// request the page makes goes to the viewer's own server; the credentials
// never reach the page.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, TARVELIN, launchBrowser, paintedPixels, rawRequest, renderPng, settle, startViewer } from './harness.mjs';

const SERVER = process.env.TARVELIN_TEST_DICOMWEB_URL;
const PYTHONPATH = process.env.TARVELIN_PYTHONPATH || path.join(path.dirname(path.dirname(TARVELIN)), 'python');

async function field(page, id, text) {
  await page.click('#' + id, { clickCount: 3 });
  await page.keyboard.press('Backspace');
  if (text) await page.type('#' + id, text);
}

// Searches with the given keys; the patient IDs of the rows listed.
async function search(page, { patient = '', date = '', modality = '' }) {
  await field(page, 'studies-patient', patient);
  await field(page, 'studies-date', date);
  await field(page, 'studies-modality', modality);
  await page.evaluate(() => { document.querySelector('#studies-status').textContent = 'pending'; });
  await page.click('#studies-search');
  await page.waitForFunction(() => !['pending', 'searching…'].includes(document.querySelector('#studies-status').textContent),
    { timeout: 30000 });
  return page.evaluate(() => [...document.querySelectorAll('#studies tbody tr')].map((tr) => tr.children[0].textContent).sort());
}

// Waits for the study (and series) to be open and painted.
async function opened(page, study, index) {
  await page.waitForFunction((u, k) => {
    const i = window.tarvelin.state.info;
    return i && i.study === u && i.seriesIndex === k && window.tarvelin.frame(0);
  }, { timeout: 60000 }, study, index);
  await settle(page);
  return page.evaluate(() => window.tarvelin.state.info);
}

// The axial panel at actual pixels against `tarvelin render` of the series address.
async function assertAxialTruth(page, address) {
  const box = await page.evaluate(() => { const r = document.querySelectorAll('.panel canvas.image')[0].getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
  await page.mouse.move(box[0], box[1]);
  await page.keyboard.press('0');
  await settle(page);
  const f = await page.evaluate(() => window.tarvelin.frame(0));
  const win = await page.evaluate(() => window.tarvelin.state.window);
  const q = f.request;
  assert.equal(q.kind, 'axial');
  const png = renderPng([address], [`--view=axial`, `--window=${win.width},${win.level}`, '--no-annotations',
    `--position=${q.z}`, `--zoom=${q.zoom}`, `--size=${q.w},${q.h}`, `--center=${q.x},${q.y}`]);
  const painted = await paintedPixels(page, 0);
  assert.equal(png.w, painted.fw);
  assert.equal(png.h, painted.fh);
  let diff = 0;
  for (let y = 0; y < painted.h; ++y)
    for (let x = 0; x < painted.w; ++x) if (png.pixels[y * png.w + x] !== painted.pixels[y * painted.w + x]) ++diff;
  assert.equal(diff, 0, `${diff} of ${painted.w * painted.h} pixels differ`);
  assert.ok(painted.w * painted.h > 100);
}

describe('the study browser on the test PACS', () => {
  let viewer, browser, page, set, dir;
  const requests = [];
  before(async () => {
    assert.ok(SERVER, 'TARVELIN_TEST_DICOMWEB_URL is not set: run scripts/test.d/65-pacs.sh');
    dir = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-browser-'));
    set = JSON.parse(execFileSync('/usr/bin/python3', [path.join(ROOT, 'python/pacs_tests/synthetic.py'), path.join(dir, 'set')],
      { env: { ...process.env, PYTHONPATH }, encoding: 'utf8' }));
    viewer = await startViewer([SERVER, '--no-wasm']);
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 900, deviceScaleFactor: 1 });
    page.on('request', (r) => requests.push(r.url()));
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(String(e)));
    await page.goto(viewer.url);
    await page.waitForSelector('#studies-button');
  });
  after(async () => {
    await browser?.close();
    if (viewer) assert.equal(await viewer.stop(), 0, viewer.stderr());
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('starts with the browser open and nothing loaded', async () => {
    assert.equal(await page.evaluate(() => window.tarvelin.state.info), null);
    assert.equal(await page.evaluate(() => document.querySelector('#studies').hidden), false);
  });

  it('searches by patient ID, date and modality', async () => {
    const p = (n) => `${set.run}-${n}`;
    assert.deepEqual(await search(page, { patient: `${set.run}-*` }), [p('A'), p('B'), p('C')]);
    assert.deepEqual(await search(page, { patient: `${set.run}-*`, date: '19990101-19991231' }), [p('A'), p('B')]);
    assert.deepEqual(await search(page, { patient: `${set.run}-*`, modality: 'mr' }), [p('A'), p('C')]);
    assert.deepEqual(await search(page, { patient: `${set.run}-*`, date: '20010101', modality: 'CT' }), []);
    if (process.env.TARVELIN_STUDIES_SCREENSHOT) await page.screenshot({ path: process.env.TARVELIN_STUDIES_SCREENSHOT });
    assert.deepEqual(await search(page, { patient: p('B') }), [p('B')]);
    // A key the server refuses says why, and nothing reaches the archive.
    await search(page, { patient: `${set.run}-*`, date: '1999' });
    assert.match(await page.evaluate(() => document.querySelector('#studies-status').textContent), /^studyDate: YYYYMMDD/);
  });

  it('opens a study, switches its series, opens another', async () => {
    const [a, , c] = set.studies;
    await search(page, { patient: a.patient });
    await page.click(`#studies tbody tr[data-uid="${a.uid}"]`);
    let info = await opened(page, a.uid, 0);  // the series with the most images: the CT
    assert.deepEqual(info.size, a.series[0].size);
    assert.deepEqual(info.series.map((s) => [s.uid, s.modality, s.images]),
      a.series.map((s) => [s.uid, s.modality, s.size[2]]));
    assert.equal(await page.evaluate(() => document.querySelector('#studies').hidden), true);
    await assertAxialTruth(page, a.series[0].address);
    await page.select('#series-picker', '1');
    info = await opened(page, a.uid, 1);
    assert.deepEqual(info.size, a.series[1].size);
    await assertAxialTruth(page, a.series[1].address);
    await page.click('#studies-button');
    await search(page, { patient: c.patient });
    await page.click(`#studies tbody tr[data-uid="${c.uid}"]`);
    info = await opened(page, c.uid, 0);
    assert.deepEqual(info.size, c.series[0].size);
    assert.equal(await page.evaluate(() => document.querySelector('#series-picker').hidden), true);
    assert.deepEqual(page.problems, []);
  });

  it('keeps the archive and its credentials from the page', async () => {
    const origin = new URL(viewer.url).origin;
    assert.ok(requests.length > 10);
    for (const u of requests) assert.ok(u.startsWith(origin + '/'), `the page asked ${u}`);
    const password = readFileSync(process.env.TARVELIN_DICOMWEB_AUTH_FILE, 'utf8').trim().split(':')[1];
    const seen = await page.evaluate(async () => {
      const info = await (await fetch('/api/info')).text();
      const studies = await (await fetch('/api/studies')).text();
      return document.documentElement.outerHTML + info + studies + document.cookie;
    });
    assert.ok(!seen.includes(password));
    // The routes are the token's: without it, 403 and no search.
    for (const target of ['/api/studies', `/api/study?uid=${set.studies[1].uid}`]) {
      const r = await rawRequest(viewer.port, target);
      assert.equal(r.status, 403, target);
    }
    const bad = [['/api/studies?patientId=a%5Cb', 400], ['/api/studies?limit=0', 400], ['/api/studies?sort=x', 400],
      ['/api/study?uid=1..2', 400], ['/api/study', 400], ['/api/studies?modality=ct', 400]];
    for (const [target, status] of bad) {
      const r = await rawRequest(viewer.port, target, { headers: { 'X-Tarvelin-Token': viewer.token } });
      assert.equal(r.status, status, `${target}: ${r.body}`);
    }
  });
});
