// The viewer on a 4-D input (web/test/four_d.py: a DICOM series of four
// volumes told apart by their trigger times): the volume slider shows each
// volume with its label, the painted frame is `tarvelin render --volume N`
// of the same request byte for byte, the point, planes and window stay as
// they were across a change of volume, the cine steps through the volumes,
// and /api/volume-index checks its parameter and its token.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { openSession, paintedPixels, rawRequest, renderArgs, renderPng, settle, startViewer } from './harness.mjs';

async function hover(page, i) {
  const c = await page.evaluate((k) => { const r = document.querySelectorAll('.panel canvas.overlay')[k].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; }, i);
  await page.mouse.move(c[0], c[1]);
}

// With the browser module's package (scripts/test.d/90-wasm.sh sets
// TARVELIN_WASM_PKG), the same tests run with the page rendering its frames.
const PKG = process.env.TARVELIN_WASM_PKG && path.resolve(process.env.TARVELIN_WASM_PKG);

// Moves the slider to volume `k` as a user's drag ends, and waits for its
// frames (rendered where `mode` says).
async function slide(page, k, mode) {
  await page.$eval('#volume-slider', (e, v) => {
    e.value = String(v);
    e.dispatchEvent(new Event('input'));
    e.dispatchEvent(new Event('change'));
  }, k);
  await page.waitForFunction((v) => window.tarvelin.state.info.volumeIndex === v, { timeout: 30000 }, k);
  await page.waitForFunction((m) => window.tarvelin.mode() === m, { timeout: 30000 }, mode);
  await settle(page);
}

const kept = (page) => page.evaluate(() => {
  const s = window.tarvelin.state;
  return JSON.parse(JSON.stringify({ point: s.point, normals: s.normals, anchors: s.anchors, window: s.window, views: s.views }));
});

for (const mode of PKG ? ['server', 'client'] : ['server'])
describe(`tarvelin view of a 4-D DICOM series (frames rendered by the ${mode === 'server' ? 'server' : 'page'})`, () => {
  let session, viewer, page, dir;

  before(async () => {
    if (mode === 'client') assert.ok(existsSync(path.join(PKG, 'tarvelin.js')), `no browser module package in ${PKG}`);
    ({ viewer, page, dir } = session = await openSession(mode === 'client' ? ['--wasm', PKG] : ['--no-wasm'], { series: 'four_d.py' }));
    await page.waitForFunction((m) => window.tarvelin.mode() === m, { timeout: 30000 }, mode);
    await settle(page);
  });
  after(() => session?.close());

  it('shows each volume with its label, as render --volume N paints it', async () => {
    const info = await page.evaluate(() => window.tarvelin.state.info);
    assert.equal(info.volumeCount, 4);
    assert.equal(info.volumeIndex, 0);
    assert.deepEqual(info.volumeLabels, ['0.000 s', '0.250 s', '0.500 s', '0.750 s']);
    assert.equal(await page.$eval('#volumes', (e) => e.hidden), false);
    assert.equal(await page.$eval('#volume-label', (e) => e.textContent), '1/4 · 0.000 s');
    // A point, a window and actual pixels of the user's own.
    for (const panel of [1, 0]) {
      await hover(page, panel);
      await page.keyboard.press('0');
      await settle(page);
    }
    await page.evaluate(() => { window.tarvelin.setPoint([10, 8, 5]); window.tarvelin.setWindow(500, 300); });
    await settle(page);
    const before = await kept(page);
    const first = await paintedPixels(page, 0);
    for (const k of [2, 1, 3]) {
      await slide(page, k, mode);
      assert.deepEqual(await kept(page), before, `volume ${k}: the point, planes, window and views stay`);
      assert.equal(await page.$eval('#volume-label', (e) => e.textContent), `${k + 1}/4 · ${info.volumeLabels[k]}`);
      for (const panel of [0, 1]) {
        const f = await page.evaluate((i) => window.tarvelin.frame(i), panel);
        const win = await page.evaluate(() => window.tarvelin.state.window);
        const painted = await paintedPixels(page, panel);
        const png = renderPng(['--input', dir, '--volume', String(k)], [...renderArgs(f.request, win), '--coords=voxel-mm']);
        assert.deepEqual([png.w, png.h], [painted.fw, painted.fh]);
        assert.deepEqual(Array.from(png.pixels), painted.pixels, `volume ${k}, panel ${panel}`);
      }
    }
    // The volumes differ where the square moved: the page did change volume.
    const last = await paintedPixels(page, 0);
    assert.notDeepEqual(last.pixels, first.pixels);
    assert.deepEqual(page.problems, []);
  });

  it('plays the volumes round and pauses', async () => {
    await page.$eval('#volume-rate', (e) => { e.value = '20'; });
    const start = await page.evaluate(() => window.tarvelin.state.info.volumeIndex);
    await page.click('#volume-play');
    assert.equal(await page.evaluate(() => window.tarvelin.playing()), true);
    // Every volume in turn, round past the last.
    const seen = await page.evaluate((s) => new Promise((resolve, reject) => {
      const order = [];
      const timer = setTimeout(() => reject(new Error('the cine showed ' + JSON.stringify(order))), 20000);
      const look = () => {
        const k = window.tarvelin.state.info.volumeIndex;
        if (order[order.length - 1] !== k) order.push(k);
        if (order.length >= 6) { clearTimeout(timer); resolve(order); } else setTimeout(look, 5);
      };
      order.push(s);
      look();
    }), start);
    for (let n = 1; n < seen.length; ++n) assert.equal(seen[n], (seen[n - 1] + 1) % 4, JSON.stringify(seen));
    await page.click('#volume-play');
    assert.equal(await page.evaluate(() => window.tarvelin.playing()), false);
    await page.waitForFunction(() => window.tarvelin.state.info.volumeIndex !== undefined);
    await settle(page);
    await new Promise((r) => setTimeout(r, 300));
    const k = await page.evaluate(() => window.tarvelin.state.info.volumeIndex);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.evaluate(() => window.tarvelin.state.info.volumeIndex), k, 'paused');
    assert.equal(await page.$eval('#volume-label', (e) => e.textContent), `${k + 1}/4 · ${['0.000 s', '0.250 s', '0.500 s', '0.750 s'][k]}`);
    assert.deepEqual(page.problems, []);
  });

  it('checks the volume index and the token', async () => {
    const { port, token } = viewer;
    const h = { headers: { 'X-Tarvelin-Token': token } };
    for (const bad of ['/api/volume-index?index=4', '/api/volume-index?index=-1', '/api/volume-index?index=x',
      '/api/volume-index?index=1.5', '/api/volume-index', '/api/volume-index?index=0&x=1', '/api/volume-index?index=0&index=1'])
      assert.equal((await rawRequest(port, bad, h)).status, 400, bad);
    assert.equal((await rawRequest(port, '/api/volume-index?index=1')).status, 403);
    assert.equal((await rawRequest(port, '/api/volume-index?index=1', { headers: { 'X-Tarvelin-Token': token.replace(/.$/, (c) => (c === '0' ? '1' : '0')) } })).status, 403);
  });
});

describe('tarvelin view of a 3-D volume', () => {
  let viewer;
  before(async () => { viewer = await startViewer(['--no-wasm', '--phantom-size', '32,32,16']); });
  after(async () => { if (viewer) assert.equal(await viewer.stop(), 0); });

  it('has one volume: no volume to switch to', async () => {
    const h = { headers: { 'X-Tarvelin-Token': viewer.token } };
    let info;
    for (;;) {
      info = JSON.parse((await rawRequest(viewer.port, '/api/info', h)).body.toString());
      if (info.state !== 'loading') break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(info.volumeCount, 1);
    assert.equal(info.volumeIndex, 0);
    assert.equal((await rawRequest(viewer.port, '/api/volume-index?index=0', h)).status, 404);
  });
});
