// `tarvelin view` end to end in Debian's headless Chromium: pixels against
// `tarvelin render`, interaction, and the server's answers to bad requests.
// Every frame here comes from the server (--no-wasm: the request counts are
// the server's); web/test/client.test.mjs checks the page rendering them.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  ROOT, TARVELIN, launchBrowser, openSession, openViewer, pagePoint, paintedPixels, rawRequest, renderArgs,
  renderPng, rssKb, settle, startViewer,
} from './harness.mjs';

const SHOT = process.env.TARVELIN_VIEWER_SCREENSHOT || path.join(ROOT, 'build/viewer/viewer.png');

// Panel i shown at actual pixels, compared with `tarvelin render` of the
// same request, window and size, byte for byte.
async function assertPixelTruth(page, i, kind) {
  await hover(page, i);
  await page.keyboard.press('0');
  await settle(page);
  const f = await page.evaluate((k) => window.tarvelin.frame(k), i);
  assert.equal(f.request.kind, kind, `panel ${i} shows ${f.request.kind}`);
  const win = await page.evaluate(() => window.tarvelin.state.window);
  const painted = await paintedPixels(page, i);
  const png = renderPng([], renderArgs(f.request, win));
  assert.equal(png.w, painted.fw, `${kind}: width`);
  assert.equal(png.h, painted.fh, `${kind}: height`);
  let diff = 0, first = -1;
  for (let y = 0; y < painted.h; ++y)
    for (let x = 0; x < painted.w; ++x)
      if (png.pixels[y * png.w + x] !== painted.pixels[y * painted.w + x]) { if (first < 0) first = y * png.w + x; ++diff; }
  assert.equal(diff, 0, `${kind}: ${diff} of ${painted.w * painted.h} pixels differ (first at ${first})`);
  assert.ok(painted.w * painted.h > 1000, `${kind}: only ${painted.w}x${painted.h} pixels compared`);
  return { f, painted, png };
}

// Types a new value into a field, as a user does: select all, then type.
async function setField(page, selector, text) {
  await page.focus(selector);
  await page.keyboard.down('Control');
  await page.keyboard.press('KeyA');
  await page.keyboard.up('Control');
  await page.keyboard.type(text);
  await page.$eval(selector, (e) => e.blur());  // keys go to the views again
}

async function paintedPixelsAt(page, i) {
  await hover(page, i);
  await page.keyboard.press('0');
  await settle(page);
  return paintedPixels(page, i);
}

async function hover(page, i) {
  const c = await page.evaluate((k) => { const r = document.querySelectorAll('.panel canvas.overlay')[k].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; }, i);
  await page.mouse.move(c[0], c[1]);
}

const state = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.tarvelin.state, (k, v) => (k === 'info' ? undefined : v))));

describe('tarvelin view in Chromium', () => {
  let session, viewer, browser, page, info;

  before(async () => {
    ({ viewer, browser, page } = session = await openSession(['--no-wasm']));
    info = await page.evaluate(() => window.tarvelin.state.info);
  });
  after(() => session?.close());

  it('takes the screenshot for the README', async () => {
    mkdirSync(path.dirname(SHOT), { recursive: true });
    await page.mouse.move(300, 200);
    await page.screenshot({ path: SHOT });
    assert.deepEqual(page.problems, []);
  });

  it('paints the axial, sagittal and coronal views exactly as tarvelin render', async () => {
    await assertPixelTruth(page, 0, 'axial');
    await assertPixelTruth(page, 1, 'sagittal');
    await assertPixelTruth(page, 2, 'coronal');
  });

  it('paints the tilted, oblique and curved fourth views exactly as tarvelin render', async () => {
    await assertPixelTruth(page, 3, 'tilted');
    await page.select('#fourth', 'oblique');
    await assertPixelTruth(page, 3, 'oblique');
    await page.select('#fourth', 'curved');
    await assertPixelTruth(page, 3, 'curved');
    await page.select('#fourth', 'tilted');
    await settle(page);
  });

  it('steps the axial slice by exactly one on a wheel step', async () => {
    await page.keyboard.press('f');
    await settle(page);
    const before = (await state(page)).point;
    const zs = info.slicePositions;
    const k = zs.indexOf(before[2]);
    assert.ok(k >= 0 && k + 1 < zs.length, 'the point lies on a slice');
    await hover(page, 0);
    await page.mouse.wheel({ deltaY: 100 });
    await settle(page);
    const after = (await state(page)).point;
    assert.equal(after[2], zs[k + 1]);
    assert.deepEqual(after.slice(0, 2), before.slice(0, 2));
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    assert.equal(f.plane, `slice ${k + 1}`);
    await page.mouse.wheel({ deltaY: -100 });
    await settle(page);
    assert.equal((await state(page)).point[2], zs[k]);
    await page.keyboard.press('PageUp');
    await settle(page);
    assert.equal((await state(page)).point[2], zs[k + 10]);
    await page.keyboard.press('PageDown');
    await settle(page);
    assert.equal((await state(page)).point[2], zs[k]);
  });

  it('steps the tilted and oblique fourth views one pixel spacing along their normal', async () => {
    const ms = Math.min(...info.spacing);
    const unit = (a) => { const l = Math.hypot(...a); return a.map((x) => x / l); };
    const normal = (f) => unit([f.col[1] * f.row[2] - f.col[2] * f.row[1], f.col[2] * f.row[0] - f.col[0] * f.row[2], f.col[0] * f.row[1] - f.col[1] * f.row[0]]);
    const near = (a, b, what) => assert.ok(a.every((x, k) => Math.abs(x - b[k]) < 1e-9), `${what}: ${a} against ${b}`);
    for (const kind of ['tilted', 'oblique']) {
      await page.select('#fourth', kind);
      await settle(page);
      const before = (await state(page)).point;
      const f0 = await page.evaluate(() => window.tarvelin.frame(3));
      const n = normal(f0);
      await hover(page, 3);
      await page.mouse.wheel({ deltaY: 100 });
      await settle(page);
      near((await state(page)).point, before.map((x, k) => x + ms * n[k]), `${kind}: the point after a wheel step`);
      const f1 = await page.evaluate(() => window.tarvelin.frame(3));
      const moved = f1.origin.reduce((s, x, k) => s + (x - f0.origin[k]) * n[k], 0);
      assert.ok(Math.abs(moved - ms) < 1e-6, `${kind}: the plane moved ${moved} mm along its normal, not ${ms}`);
      await assertPixelTruth(page, 3, kind);
      await page.keyboard.press('ArrowDown');
      await settle(page);
      near((await state(page)).point, before, `${kind}: the point after stepping back`);
    }
    await page.select('#fourth', 'tilted');
    await page.keyboard.press('f');
    await settle(page);
  });

  it('folds a fast scroll into few requests and shows the last position asked for', async () => {
    const zs = info.slicePositions;
    const k = zs.indexOf((await state(page)).point[2]);
    await hover(page, 0);
    const n0 = await page.evaluate(() => window.tarvelin.stats.filter((r) => r.panel === 0).length);
    // 30 wheel steps in one burst (faster than any frame comes back); the
    // browser's own input path delivers a wheel step only every few ms.
    await page.evaluate(() => {
      const c = document.querySelectorAll('.panel canvas.overlay')[0], r = c.getBoundingClientRect();
      for (let s = 0; s < 30; ++s) c.dispatchEvent(new WheelEvent('wheel', { deltaY: 100, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true }));
    });
    await settle(page);
    assert.equal((await state(page)).point[2], zs[k + 30]);
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    assert.equal(f.plane, `slice ${k + 30}`);
    const painted = (await page.evaluate(() => window.tarvelin.stats.filter((r) => r.panel === 0).length)) - n0;
    console.log(`# 30 wheel steps: ${painted} axial frames painted`);
    assert.ok(painted >= 1 && painted < 30, `${painted} frames for 30 steps`);
    await assertPixelTruth(page, 0, 'axial');
    await page.evaluate(() => {
      const c = document.querySelectorAll('.panel canvas.overlay')[0];
      for (let s = 0; s < 30; ++s) c.dispatchEvent(new WheelEvent('wheel', { deltaY: -100, bubbles: true, cancelable: true }));
    });
    await page.keyboard.press('f');
    await settle(page);
    assert.equal((await state(page)).point[2], zs[k]);
  });

  it('zooms a view with a two-finger pinch on a touch screen', async () => {
    await page.keyboard.press('f');
    await settle(page);
    const cdp = await page.createCDPSession();
    const touch = async (type, pts) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: pts.map(([x, y], id) => ({ x, y, id })) });
    const centre = async (i) => page.evaluate((k) => { const r = document.querySelectorAll('.panel canvas.overlay')[k].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; }, i);
    try {
      // Axial: the server zooms the frame; fingers 80 px apart spread to 160 px and 200 px.
      const point = (await state(page)).point;
      const before = await page.evaluate(() => window.tarvelin.frame(0).request.zoom);
      const [x, y] = await centre(0);
      await touch('touchStart', [[x - 40, y], [x + 40, y]]);
      await touch('touchMove', [[x - 80, y], [x + 80, y]]);
      await settle(page);
      assert.ok(Math.abs((await state(page)).views[0].zoom - 2) < 1e-9, 'twice the distance, twice the zoom');
      await touch('touchMove', [[x - 100, y], [x + 100, y]]);
      await touch('touchEnd', []);
      await settle(page);
      const after = await page.evaluate(() => window.tarvelin.frame(0));
      assert.ok(Math.abs(after.request.zoom / before - 2.5) < 1e-9, `axial zoom ${before} -> ${after.request.zoom}`);
      assert.deepEqual((await state(page)).point, point, 'a pinch leaves the point where it was');
      // Sagittal: the page scales its frame; fingers close from 120 px to 60 px.
      const s0 = (await page.evaluate(() => window.tarvelin.frame(1))).display.s;
      const [u, v] = await centre(1);
      await touch('touchStart', [[u, v - 60], [u, v + 60]]);
      await touch('touchMove', [[u, v - 30], [u, v + 30]]);
      await touch('touchEnd', []);
      await settle(page);
      const s1 = (await page.evaluate(() => window.tarvelin.frame(1))).display.s;
      assert.ok(Math.abs(s1 / s0 - 0.5) < 1e-9, `sagittal scale ${s0} -> ${s1}`);
      assert.deepEqual((await state(page)).point, point);
    } finally {
      await cdp.detach();
      await page.keyboard.press('f');
      await settle(page);
    }
    assert.deepEqual(page.problems, []);
  });

  it('moves the sagittal and coronal views to a point clicked in the axial view', async () => {
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    const [u, v] = [Math.round(f.w * 0.3), Math.round(f.h * 0.62)];
    const [x, y] = await pagePoint(page, 0, u, v);
    await page.mouse.click(x, y);
    await settle(page);
    const P = (await state(page)).point;
    // The point is where the click landed in the axial frame.
    const expect = [f.origin[0] + u * f.col[0], f.origin[1] + v * f.row[1]];
    assert.ok(Math.abs(P[0] - expect[0]) <= Math.abs(f.col[0]), `x ${P[0]} vs ${expect[0]}`);
    assert.ok(Math.abs(P[1] - expect[1]) <= Math.abs(f.row[1]), `y ${P[1]} vs ${expect[1]}`);
    const sag = await page.evaluate(() => window.tarvelin.frame(1));
    const cor = await page.evaluate(() => window.tarvelin.frame(2));
    assert.equal(sag.request.x, P[0]);
    assert.equal(cor.request.y, P[1]);
    assert.equal(sag.plane, `column ${Math.round(P[0] / info.spacing[0])}`);
    assert.equal(cor.plane, `row ${Math.round(P[1] / info.spacing[1])}`);
    await assertPixelTruth(page, 1, 'sagittal');
    await assertPixelTruth(page, 2, 'coronal');
    await page.keyboard.press('f');
    await settle(page);
  });

  it('rotates the sagittal plane by dragging its line in the axial view, as render -v tilted', async () => {
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    const P = (await state(page)).point;
    const cu = (P[0] - f.origin[0]) / f.col[0], cv = (P[1] - f.origin[1]) / f.row[1];
    const [cx, cy] = await pagePoint(page, 0, cu, cv);
    const r = 120;  // CSS pixels from the centre along the sagittal (vertical) line
    const a = 25 * Math.PI / 180;
    // Alt: this plane alone (without it the crosshair turns as one: web/test/reading.test.mjs).
    await page.mouse.move(cx, cy - r);
    await page.keyboard.down('Alt');
    await page.mouse.down();
    for (let s = 1; s <= 5; ++s) await page.mouse.move(cx + r * Math.sin(a * s / 5), cy - r * Math.cos(a * s / 5));
    await page.mouse.up();
    await page.keyboard.up('Alt');
    await settle(page);
    const st = await state(page);
    const n = st.normals.sagittal;
    // The sagittal normal (1, 0, 0) turned 25 degrees about the axial normal.
    const turned = Math.atan2(n[1], n[0]) * 180 / Math.PI;
    assert.ok(Math.abs(Math.abs(turned) - 25) < 0.5, `turned ${turned} degrees`);
    assert.ok(Math.abs(n[2]) < 1e-12);
    const { f: sag } = await assertPixelTruth(page, 1, 'tilted');
    assert.deepEqual(sag.request.n, n);
    // The coronal view keeps its plane; reset brings the sagittal back.
    assert.deepEqual(st.normals.coronal, [0, 1, 0]);
    await page.keyboard.press('r');
    await settle(page);
    assert.deepEqual((await state(page)).normals.sagittal, [1, 0, 0]);
    assert.equal((await page.evaluate(() => window.tarvelin.frame(1))).request.kind, 'sagittal');
  });

  it('changes the window by the expected amounts on a right-button drag', async () => {
    await page.keyboard.press('1');
    const w0 = (await state(page)).window;
    assert.deepEqual(w0, { width: 80, level: 40 });
    await hover(page, 0);
    const [x, y] = await page.evaluate(() => { const r = document.querySelectorAll('.panel canvas.overlay')[0].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
    await page.mouse.move(x, y);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(x + 30, y - 10, { steps: 3 });
    await page.mouse.move(x + 60, y - 20, { steps: 3 });
    await page.mouse.up({ button: 'right' });
    await settle(page);
    const w = (await state(page)).window;
    assert.deepEqual(w, { width: 80 + 2 * 60, level: 40 - 2 * 20 });
    assert.match(await page.$eval('#wl', (e) => e.textContent), /W 200\s+L 0/);
    await assertPixelTruth(page, 0, 'axial');
    for (const [key, name] of [['2', 'bone'], ['3', 'lung'], ['4', 'soft'], ['1', 'brain']]) {
      await page.keyboard.press(key);
      const ww = (await state(page)).window;
      assert.deepEqual([ww.width, ww.level], info.presets[name]);
    }
    await page.keyboard.press('f');
    await settle(page);
  });

  it('renders the slab set in a view as render --slab', async () => {
    const plain = await paintedPixelsAt(page, 1);
    for (const [panel, kind, mm, mode] of [[1, 'sagittal', '10', 'mip'], [0, 'axial', '6', 'minip'], [3, 'tilted', '4', 'mean']]) {
      await setField(page, `.panel:nth-child(${panel + 1}) .slab input`, mm);
      await page.select(`.panel:nth-child(${panel + 1}) .slab select`, mode);
      await settle(page);
      const { f } = await assertPixelTruth(page, panel, kind);
      assert.equal(f.request.slab, Number(mm));
      assert.equal(f.request.mode, mode);
      assert.match(await page.$eval(`.panel:nth-child(${panel + 1}) .tl`, (e) => e.textContent), new RegExp(`${mm} mm ${mode === 'mip' ? 'MIP' : mode === 'minip' ? 'MinIP' : 'mean'}`, 'i'));
    }
    // The MIP is brighter than the plane somewhere and never darker.
    const mip = await paintedPixelsAt(page, 1);
    if (plain.w === mip.w && plain.h === mip.h) {
      let brighter = 0;
      for (let k = 0; k < mip.pixels.length; ++k) { assert.ok(mip.pixels[k] >= plain.pixels[k]); if (mip.pixels[k] > plain.pixels[k]) ++brighter; }
      assert.ok(brighter > 0);
    }
    for (const panel of [0, 1, 3]) {
      await setField(page, `.panel:nth-child(${panel + 1}) .slab input`, '0');
    }
    await page.keyboard.press('f');
    await settle(page);
  });

  it('lays a curve by clicks on the axial view and shows its reformat', async () => {
    await page.select('#fourth', 'curved');
    await page.click('#curve-clear');
    await page.keyboard.press('c');
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    for (const [fu, fv] of [[0.3, 0.35], [0.5, 0.25], [0.7, 0.35]]) {
      const [x, y] = await pagePoint(page, 0, Math.round(f.w * fu), Math.round(f.h * fv));
      await page.mouse.click(x, y);
    }
    await page.keyboard.press('Escape');
    await settle(page);
    const st = await state(page);
    assert.equal(st.curve.length, 3);
    const { f: cf } = await assertPixelTruth(page, 3, 'curved');
    assert.deepEqual(cf.request.curve, st.curve);
    // Moving a point re-renders the reformat.
    const q = st.curve[1];
    const [px, py] = await pagePoint(page, 0, (q[0] - f.origin[0]) / f.col[0], (q[1] - f.origin[1]) / f.row[1]);
    await page.keyboard.press('c');
    await page.mouse.move(px, py);
    await page.mouse.down();
    await page.mouse.move(px, py + 20, { steps: 4 });
    await page.mouse.up();
    await page.keyboard.press('Escape');
    await settle(page);
    const moved = (await state(page)).curve[1];
    assert.ok(moved[1] > q[1], 'the point moved');
    await assertPixelTruth(page, 3, 'curved');
    await page.select('#fourth', 'tilted');
    await page.keyboard.press('f');
    await settle(page);
  });

  it('loads curve points from a file', async () => {
    const file = path.join(mkdtempSync(path.join(os.tmpdir(), 'tarvelin-curve-')), 'points.txt');
    writeFileSync(file, '# x, y in mm\n60, 150\n100 120\n140,110\n180;150\n');
    await page.select('#fourth', 'curved');
    const input = await page.$('#curve-file');
    await input.uploadFile(file);
    await page.waitForFunction(() => window.tarvelin.state.curve.length === 4);
    await settle(page);
    assert.deepEqual((await state(page)).curve, [[60, 150], [100, 120], [140, 110], [180, 150]]);
    await assertPixelTruth(page, 3, 'curved');
    rmSync(path.dirname(file), { recursive: true, force: true });
    await page.select('#fourth', 'tilted');
    await page.keyboard.press('f');
    await settle(page);
  });

  it('switches layouts and maximises a view on a double click', async () => {
    for (const l of ['1x3', '1x1', '2x2']) {
      await page.select('#layout', l);
      await settle(page);
      assert.equal(await page.$eval('#grid', (g) => g.className), 'l' + l);
    }
    await hover(page, 1);
    const c = await page.evaluate(() => { const r = document.querySelectorAll('.panel canvas.overlay')[1].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2, r.width]; });
    await page.mouse.click(c[0], c[1], { count: 2 });
    await settle(page);
    const w = await page.evaluate(() => document.querySelectorAll('.panel')[1].getBoundingClientRect().width);
    assert.ok(w > 1.8 * c[2], 'the sagittal view fills the page');
    await page.mouse.click(600, 450, { count: 2 });
    await settle(page);
    await page.keyboard.press('?');
    assert.equal(await page.$eval('#help', (h) => h.hidden), false);
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#help', (h) => h.hidden), true);
  });

  it('shows the value, LPS position and orientation under the cursor', async () => {
    await hover(page, 0);
    // The stored value comes with the frame's int16 twin, fetched on hover.
    await page.waitForFunction(() => /^-?\d+ HU/.test(document.querySelector('.panel.axial .br').textContent));
    const text = await page.$eval('.panel.axial .br', (e) => e.textContent);
    assert.match(text, /^-?\d+ HU\nLPS -?[\d.]+, -?[\d.]+, -?[\d.]+ mm {2}\[\d+, \d+, \d+\]$/);
    // It is the value of the frame pixel under the cursor.
    const [value, expected] = await page.evaluate(async () => {
      const t = window.tarvelin, f = t.frame(0), c = document.querySelectorAll('.panel canvas.overlay')[0];
      const u = Math.round((c.width / 2 - f.display.ox) / f.display.s - 0.5), v = Math.round((c.height / 2 - f.display.oy) / f.display.s - 0.5);
      const g = await t.obtainFrame({ ...f.request, fmt: 'i16', win: undefined, panel: 12, seq: 1 });
      return [Number(document.querySelector('.panel.axial .br').textContent.split(' ')[0]), g.pixels[v * g.w + u]];
    });
    assert.equal(value, expected);
    const letters = await page.$$eval('.panel.axial .o', (o) => o.map((e) => e.textContent));
    assert.deepEqual(letters, ['A', 'P', 'R', 'L']);
    const sagLetters = await page.$$eval('.panel.sagittal .o', (o) => o.map((e) => e.textContent));
    assert.deepEqual(sagLetters, ['S', 'I', 'A', 'P']);
  });

  it('refuses requests without the token or with a wrong Host', async () => {
    const { port, token } = viewer;
    for (const target of ['/', '/viewer.js', '/tools/index.js', '/api/info', '/api/frame?kind=axial']) {
      assert.equal((await rawRequest(port, target)).status, 403, target);
      assert.equal((await rawRequest(port, target, { headers: { 'X-Tarvelin-Token': token.replace(/.$/, (c) => (c === '0' ? '1' : '0')) } })).status, 403, target);
    }
    assert.equal((await rawRequest(port, '/?token=' + token.slice(1))).status, 403);
    const ok = { 'X-Tarvelin-Token': token };
    for (const host of ['evil.example:' + port, `127.0.0.1:${port + 1}`, 'localhost', `rebind.127.0.0.1.nip.io:${port}`])
      assert.equal((await rawRequest(port, '/api/info', { host, headers: ok })).status, 403, host);
    assert.equal((await rawRequest(port, '/api/info', { host: null, headers: ok })).status, 403, 'no Host');
    assert.equal((await rawRequest(port, '/api/info', { host: `localhost:${port}`, headers: ok })).status, 200);
    // The token in the URL becomes an HttpOnly, SameSite cookie.
    const first = await rawRequest(port, '/?token=' + token);
    assert.equal(first.status, 200);
    assert.match(first.headers['set-cookie'], new RegExp(`^tarvelin_${port}=${token}; Path=/; HttpOnly; SameSite=Strict$`));
    assert.match(first.headers['content-security-policy'], /default-src 'none'/);
    const cookie = first.headers['set-cookie'].split(';')[0];
    assert.equal((await rawRequest(port, '/api/info', { headers: { Cookie: 'a=b; ' + cookie } })).status, 200);
  });

  it('answers bad paths and parameters with 4xx', async () => {
    const { port, token } = viewer;
    const h = { headers: { 'X-Tarvelin-Token': token } };
    const bad = [
      '/../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/..%2f..%2fetc%2fpasswd', '//etc/passwd', '/etc/passwd',
      '/web/page/viewer.js', '/index.html/..', '/viewer.js%00.html', '/api/frames', '/api/info/../frame',
      '/tools', '/tools/', '/tools/../viewer.js', '/tools/./index.js', '/tools/index.js/..', '/viewer/page/state.js',
      '/api/frame', '/api/frame?kind=diagonal', '/api/frame?kind=axial&w=100000&h=100', '/api/frame?kind=axial&w=8193&h=8',
      '/api/frame?kind=axial&w=0&h=0', '/api/frame?kind=axial&w=-5&h=5', '/api/frame?kind=axial&w=1e3&h=10',
      '/api/frame?kind=axial&w=100', '/api/frame?kind=axial&z=NaN', '/api/frame?kind=axial&z=nan', '/api/frame?kind=axial&z=inf',
      '/api/frame?kind=axial&z=-Infinity', '/api/frame?kind=axial&z=1e999', '/api/frame?kind=axial&z=12abc', '/api/frame?kind=axial&z=',
      '/api/frame?kind=axial&z=%2B3', '/api/frame?kind=axial&z=0x10', '/api/frame?kind=axial&z= 4', '/api/frame?kind=axial&z=1&z=2',
      '/api/frame?kind=axial&bogus=1', '/api/frame?kind=axial&zoom=0', '/api/frame?kind=axial&zoom=1000', '/api/frame?kind=sagittal&x=1e308',
      '/api/frame?kind=sagittal&x=-3', '/api/frame?kind=tilted&n=0,0,0', '/api/frame?kind=tilted&n=1,2', '/api/frame?kind=tilted&n=1,2,3,4',
      '/api/frame?kind=curved&curve=1,2,3', '/api/frame?kind=curved&curve=10,10', '/api/frame?kind=curved', '/api/frame?kind=axial&seq=-1',
      '/api/frame?kind=axial&panel=99', '/api/frame?kind=axial&client=../x', '/api/frame?kind=axial&fmt=png', '/api/frame?kind=axial&fmt=u8&win=0,40',
      '/api/frame?kind=axial&w=8192&h=8192&zoom=0.0001', '/api/frame?kind=oblique&angle=1e400',
      '/api/frame?kind=axial&z=' + '9'.repeat(9000), '/api/frame?kind=sagittal&slab=-1', '/api/frame?kind=sagittal&slab=NaN',
      '/api/frame?kind=sagittal&slab=5000', '/api/frame?kind=sagittal&slab=10&mode=max',
    ];
    for (const target of bad) {
      const r = await rawRequest(port, target, h);
      assert.ok(r.status >= 400 && r.status < 500, `${target.slice(0, 80)}: ${r.status} ${r.body.toString().slice(0, 100)}`);
    }
    for (const method of ['POST', 'PUT', 'DELETE', 'OPTIONS'])
      assert.ok((await rawRequest(port, '/api/info', { ...h, method })).status >= 400, method);
    const good = await rawRequest(port, '/api/frame?kind=axial&w=64&h=32&fmt=u8&win=80,40', h);
    assert.equal(good.status, 200);
    assert.equal(good.body.length, 64 * 32);
  });

  it('answers 200 concurrent frame requests or refuses them cleanly, and the page works afterwards', async () => {
    const { port, token } = viewer;
    const zs = info.slicePositions;
    const results = await Promise.allSettled(Array.from({ length: 200 }, (_, k) =>
      rawRequest(port, `/api/frame?kind=axial&z=${zs[k % zs.length]}&w=256&h=256`, { headers: { 'X-Tarvelin-Token': token }, timeout: 60000 })));
    const statuses = results.map((r) => (r.status === 'fulfilled' ? r.value.status : String(r.reason)));
    const answered = statuses.filter((s) => s === 200).length, refused = statuses.filter((s) => s === 503).length;
    assert.equal(answered + refused, 200, `statuses: ${[...new Set(statuses)].join(', ')}`);
    for (const r of results) if (r.value.status === 200) assert.equal(r.value.body.length, 256 * 256 * 2);
    assert.ok(answered > 0);
    const z0 = (await state(page)).point[2];
    await hover(page, 0);
    await page.mouse.wheel({ deltaY: 100 });
    await settle(page);
    assert.notEqual((await state(page)).point[2], z0);
    await assertPixelTruth(page, 0, 'axial');
    await page.keyboard.press('f');
    await settle(page);
  });

  it('is not disturbed by clients that go away mid-frame', async () => {
    const { port, token } = viewer;
    const net = await import('node:net');
    for (let k = 0; k < 20; ++k) {
      await new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => s.write(`GET /api/frame?kind=axial&w=4096&h=4096&zoom=16 HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Tarvelin-Token: ${token}\r\n\r\n`));
        s.once('data', () => { s.destroy(); resolve(); });
        s.on('error', resolve);
      });
    }
    const net2 = await import('node:net');
    await new Promise((resolve) => { const s = net2.connect(port, '127.0.0.1', () => { s.write('GET /api/frame?kind=axial&w=4096&h=4096 HTTP/1.1\r\n'); s.destroy(); resolve(); }); });
    assert.equal(viewer.child.exitCode, null, 'the server runs');
    const r = await rawRequest(port, '/api/info', { headers: { 'X-Tarvelin-Token': token } });
    assert.equal(r.status, 200);
    await hover(page, 0);
    await page.mouse.wheel({ deltaY: -100 });
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.tarvelin.errors()), ['', '', '', '']);
  });

  // A sanitizer build keeps freed memory in quarantine: its resident size says nothing.
  it('keeps its memory flat over 10,000 frame requests', { skip: process.env.TARVELIN_SANITIZED ? 'sanitizer build' : false }, async () => {
    const { port, token } = viewer;
    const base = `http://127.0.0.1:${port}/api/frame?kind=axial&w=96&h=64&zoom=0.5&x=`;
    const headers = { 'X-Tarvelin-Token': token };
    const batch = async (n, from) => {
      for (let k = 0; k < n; k += 8) {
        await Promise.all(Array.from({ length: 8 }, async (_, j) => {
          const r = await fetch(base + (20 + ((from + k + j) % 150)), { headers });
          assert.equal(r.status, 200);
          await r.arrayBuffer();
        }));
      }
    };
    await batch(1000, 0);
    const rss0 = rssKb(viewer.child.pid);
    await batch(9000, 1000);
    const rss1 = rssKb(viewer.child.pid);
    console.log(`# resident memory: ${rss0} kB after 1,000 frames, ${rss1} kB after 10,000`);
    assert.ok(rss1 - rss0 < 8 * 1024, `grew ${rss1 - rss0} kB`);
  });
});

describe('tarvelin view of a folder with two DICOM series', () => {
  let session, viewer, page, dir;

  before(async () => {
    ({ viewer, page, dir } = session = await openSession(['--no-wasm'], { series: 'two_series.py' }));
  });
  after(() => session?.close());

  it('picks a series in the page and shows it', async () => {
    const info = await page.evaluate(() => window.tarvelin.state.info);
    assert.equal(info.series.length, 2);
    assert.equal(info.seriesIndex, 1, 'the series with the most images first');
    assert.deepEqual(info.size, [16, 16, 10]);
    assert.equal(await page.$eval('#series-picker', (e) => e.hidden), false);
    assert.equal(await page.$eval('#series', (e) => e.textContent), 'second look');
    await page.select('#series-picker', '0');
    await page.waitForFunction(() => window.tarvelin.state.info.seriesIndex === 0 && window.tarvelin.frame(0));
    await settle(page);
    const now = await page.evaluate(() => window.tarvelin.state.info);
    assert.deepEqual(now.size, [24, 20, 6]);
    assert.equal(await page.$eval('#series', (e) => e.textContent), 'head CT');
    for (const [panel, kind] of [[0, 'axial'], [1, 'sagittal']]) {
      await hover(page, panel);
      await page.keyboard.press('0');
      await settle(page);
      const f = await page.evaluate((k) => window.tarvelin.frame(k), panel);
      const win = await page.evaluate(() => window.tarvelin.state.window);
      const painted = await paintedPixels(page, panel);
      const png = renderPng(['--input', dir, '--series', '0'], renderArgs(f.request, win));
      assert.deepEqual([png.w, png.h], [painted.fw, painted.fh]);
      assert.deepEqual(Array.from(png.pixels), painted.pixels, kind);
    }
    const { port, token } = viewer;
    const h = { headers: { 'X-Tarvelin-Token': token } };
    for (const bad of ['/api/series?index=2', '/api/series?index=-1', '/api/series?index=x', '/api/series', '/api/series?index=0&x=1'])
      assert.equal((await rawRequest(port, bad, h)).status, 400, bad);
    assert.equal((await rawRequest(port, '/api/series?index=0')).status, 403);
    assert.deepEqual(page.problems, []);
  });
});

// The numbers the page shows are the command's: the window an MR series
// opens with (the median of its slices' windows, not the first file's narrow
// one), the automatic window of key 5 (the volume's, inside the body), no
// "HU" on values that are not Hounsfield units, positions in patient LPS
// that `tarvelin render` takes back, and --window as the command takes it.
describe('tarvelin view of an MR series with a window per slice', () => {
  let session, viewer, page, dir;

  before(async () => {
    ({ viewer, page, dir } = session = await openSession(['--no-wasm'], { series: 'mr_windows.py' }));
  });
  after(() => session?.close());

  it('opens at the window the command reports and keys 5 to the command\'s automatic window', async () => {
    const info = JSON.parse(spawnSync(TARVELIN, ['info', '--json', dir], { encoding: 'utf8' }).stdout);
    assert.deepEqual(info.window.width, 680);  // the median; the first file says 11/22
    const win = await page.evaluate(() => window.tarvelin.state.window);
    assert.deepEqual([win.width, win.level], [info.window.width, info.window.level]);
    await hover(page, 0);
    await page.keyboard.press('5');
    await settle(page);
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    const auto = await page.evaluate(() => window.tarvelin.state.window);
    // The painted frame is `render --window auto` to the pixel.
    const painted = await paintedPixels(page, 0);
    const png = renderPng(['--input', dir], [...renderArgs(f.request, auto).filter((a) => !a.startsWith('--window=')), '--window=auto', '--coords=voxel-mm']);
    assert.deepEqual(Array.from(png.pixels), painted.pixels);
    assert.ok(auto.width < 1000 && auto.level > 100, `auto window W ${auto.width} L ${auto.level} covers the body`);
  });

  it('labels values without HU and positions in LPS with their voxel index', async () => {
    await hover(page, 0);
    await page.waitForFunction(() => /^-?\d+\nLPS/.test(document.querySelector('.panel.axial .br').textContent));
    const text = await page.$eval('.panel.axial .br', (e) => e.textContent);
    assert.doesNotMatch(text, /HU/);
    const label = await page.$eval('.panel.axial .tl', (e) => e.textContent);
    const m = /z (-?[\d.]+) mm LPS \(slice (\d+)\)/.exec(label);
    assert.ok(m, label);
    // The origin is at z = -40 mm, 3 mm a slice: the label is LPS, not mm from the first voxel.
    assert.equal(Number(m[1]), -40 + 3 * Number(m[2]));
    // `render -p Z --coords lps` gives the painted axial view.
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    const win = await page.evaluate(() => window.tarvelin.state.window);
    const painted = await paintedPixels(page, 0);
    const o = await page.evaluate(() => window.tarvelin.state.info.origin);  // axial series: LPS = origin + voxel mm
    const r = f.request;
    const png = renderPng(['--input', dir], ['--view=axial', `--window=${win.width},${win.level}`, '--no-annotations',
      `--position=${m[1]}`, `--center=${r.x + o[0]},${r.y + o[1]}`, '--coords=lps', `--zoom=${r.zoom}`, `--size=${r.w},${r.h}`]);
    assert.deepEqual([png.w, png.h], [painted.fw, painted.fh]);
    assert.deepEqual(Array.from(png.pixels), painted.pixels);
  });

  it('lays a new curve with C instead of adding to the default arc', async () => {
    await page.select('#fourth', 'curved');
    const before = (await state(page)).curve.length;
    assert.ok(before >= 2, 'the default arc');
    await page.keyboard.press('c');
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    const [x, y] = await pagePoint(page, 0, Math.round(f.w * 0.3), Math.round(f.h * 0.3));
    await page.mouse.click(x, y);
    assert.equal((await state(page)).curve.length, 1);
    const [x2, y2] = await pagePoint(page, 0, Math.round(f.w * 0.7), Math.round(f.h * 0.3));
    await page.mouse.click(x2, y2);
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal((await state(page)).curve.length, 2);
    await hover(page, 3);
    await page.keyboard.press('0');
    await settle(page);
    const cf = await page.evaluate(() => window.tarvelin.frame(3));
    assert.equal(cf.request.kind, 'curved');
    const win = await page.evaluate(() => window.tarvelin.state.window);
    const painted = await paintedPixels(page, 3);
    const png = renderPng(['--input', dir], [...renderArgs(cf.request, win), '--coords=voxel-mm']);
    assert.deepEqual([png.w, png.h], [painted.fw, painted.fh]);
    assert.deepEqual(Array.from(png.pixels), painted.pixels);
    assert.deepEqual(await page.evaluate(() => window.tarvelin.errors()), ['', '', '', '']);
  });
});

describe('tarvelin view --window', () => {
  it('opens at the window asked for, as render takes it', async () => {
    const viewer = await startViewer(['--no-wasm', '--window', 'bone']);
    const browser = await launchBrowser();
    try {
      const page = await openViewer(browser, viewer);
      const win = await page.evaluate(() => window.tarvelin.state.window);
      assert.deepEqual([win.width, win.level], [1800, 400]);
    } finally {
      await browser.close();
      assert.equal(await viewer.stop(), 0);
    }
    const bad = spawnSync(TARVELIN, ['view', '--window', 'liver'], { encoding: 'utf8', timeout: 20000 });
    assert.equal(bad.status, 2);
    assert.match(bad.stderr, /unknown window 'liver'/);
  });
});

describe('tarvelin view command line', () => {
  const run = (args) => spawnSync(TARVELIN, ['view', ...args], { encoding: 'utf8', timeout: 20000 });

  it('refuses a non-loopback or non-numeric --bind without --allow-remote (usage, exit 2)', () => {
    for (const bind of ['0.0.0.0', '192.0.2.1', '::', 'example.com']) {
      const r = run(['--bind', bind]);
      assert.equal(r.status, 2, bind);
      assert.equal(r.stderr.trim().split('\n').length, 1, r.stderr);
      assert.match(r.stderr, /^tarvelin: .*--bind/);
      assert.equal(r.stdout, '');
    }
  });

  it('fails with one line when the volume cannot be read (exit 1)', () => {
    const r = run(['--input', '/nonexistent/ct.nii']);
    assert.equal(r.status, 1);
    assert.equal(r.stderr.trim().split('\n').length, 1, r.stderr);
    assert.match(r.stderr, /^tarvelin: /);
  });

  it('shows a progress bar while the volume loads, then the views', async () => {
    // A phantom large enough to take a while to make (about a second here);
    // the page is ready before the server starts.
    const browser = await launchBrowser();
    const page = await browser.newPage();
    await page.setViewport({ width: 800, height: 600, deviceScaleFactor: 1 });
    const v = await startViewer(['--no-wasm', '--phantom-size', '512,512,600']);
    try {
      await page.goto(v.url, { waitUntil: 'domcontentloaded' });
      await page.waitForFunction(() => !document.getElementById('progress').hidden, { polling: 'mutation', timeout: 10000 });
      const server = JSON.parse((await rawRequest(v.port, '/api/info', { headers: { 'X-Tarvelin-Token': v.token } })).body);
      assert.equal(server.state, 'loading', 'the volume was still loading while the bar showed');
      const shown = await page.evaluate(() => ({ info: window.tarvelin.state.info, frame: window.tarvelin.frame(0), text: document.querySelector('#progress span').textContent, width: document.getElementById('progress').getBoundingClientRect().width }));
      assert.equal(shown.info, null);
      assert.equal(shown.frame, null);
      assert.match(shown.text, /loading/);
      assert.ok(shown.width > 100, 'the bar spans the page');
      await page.waitForFunction(() => window.tarvelin.frame(0), { timeout: 60000 });
      await settle(page);
      assert.equal(await page.$eval('#progress', (e) => e.hidden), true, 'the bar goes once the volume is there');
      assert.deepEqual((await page.evaluate(() => window.tarvelin.state.info)).size, [512, 512, 600]);
    } finally {
      await browser.close();
      assert.equal(await v.stop(), 0);
    }
  });

  it('opens the browser with --open through a private file that forwards to the URL', async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-open-'));
    const bin = path.join(dir, 'bin'), run = path.join(dir, 'run');
    mkdirSync(bin);
    mkdirSync(run, { mode: 0o700 });
    // Fake browsers: each writes its arguments, one a line, to a file named after it.
    const fake = (name, code = 0) => {
      const f = path.join(bin, name);
      writeFileSync(f, `#!/bin/sh\nprintf '%s\\n' "$@" > "${dir}/${name}.args"\nexit ${code}\n`, { mode: 0o755 });
      return f;
    };
    const env = (extra) => {
      const e = { ...process.env, PATH: `${bin}:${process.env.PATH}`, XDG_RUNTIME_DIR: run, ...extra };
      for (const k of ['BROWSER', 'DISPLAY', 'WAYLAND_DISPLAY']) if (!(k in extra)) delete e[k];
      return e;
    };
    const argsOf = async (name) => {
      const f = path.join(dir, `${name}.args`);
      for (let k = 0; k < 200 && !existsSync(f); ++k) await new Promise((r) => setTimeout(r, 25));
      return readFileSync(f, 'utf8').trim().split('\n');
    };
    fake('xdg-open');
    let browser = await launchBrowser();
    try {
      // $BROWSER first: its first command, the address in place of %s.
      let v = await startViewer(['--no-wasm', '--open', '--phantom-size', '32,32,16'], { env: env({ BROWSER: `${fake('my-browser')} --new-window %s:other-browser`, DISPLAY: ':99' }) });
      let args = await argsOf('my-browser');
      assert.equal(args.length, 2, args.join(' '));
      assert.equal(args[0], '--new-window');
      assert.ok(!args.join(' ').includes(v.token), 'the token is on no command line');
      const file = new URL(args[1]).pathname;
      assert.equal(path.dirname(path.dirname(file)), run);
      assert.equal(statSync(file).mode & 0o777, 0o600);
      assert.equal(statSync(path.dirname(file)).mode & 0o777, 0o700);
      assert.ok(readFileSync(file, 'utf8').includes(v.url));
      assert.ok(!existsSync(path.join(dir, 'xdg-open.args')), 'xdg-open is not asked when $BROWSER says');
      // The file takes a real browser to the viewer (the cookie set on the way).
      const page = await browser.newPage();
      await page.goto(args[1]);
      await page.waitForFunction(() => window.tarvelin && window.tarvelin.frame(0), { timeout: 20000 });
      assert.equal(new URL(page.url()).port, String(v.port));
      await browser.close();  // its idle connections would hold the server's stop for their timeout
      browser = null;
      assert.equal(await v.stop(), 0);
      assert.ok(!existsSync(path.dirname(file)), 'the file and its folder go when the server stops');

      // No $BROWSER, a display: xdg-open.
      v = await startViewer(['--no-wasm', '--open', '--phantom-size', '32,32,16'], { env: env({ DISPLAY: ':99' }) });
      args = await argsOf('xdg-open');
      assert.equal(args.length, 1);
      assert.match(args[0], /^file:\/\/.*\/open\.html$/);
      assert.ok(readFileSync(new URL(args[0]).pathname, 'utf8').includes(v.url));
      assert.equal(await v.stop(), 0);

      // A browser that fails, and no browser at all: said on stderr, the server goes on.
      v = await startViewer(['--no-wasm', '--open', '--phantom-size', '32,32,16'], { env: env({ BROWSER: fake('broken', 3) }) });
      await argsOf('broken');
      for (let k = 0; k < 200 && !/failed/.test(v.stderr()); ++k) await new Promise((r) => setTimeout(r, 25));
      assert.match(v.stderr(), /broken failed; open the URL above in a browser/);
      assert.equal((await rawRequest(v.port, '/api/info', { headers: { 'X-Tarvelin-Token': v.token } })).status, 200);
      assert.equal(await v.stop(), 0);
      rmSync(path.join(dir, 'xdg-open.args'));
      const urlFile = path.join(dir, 'url.txt');
      v = await startViewer(['--no-wasm', '--open', '--url-file', urlFile, '--phantom-size', '32,32,16'], { env: env({}) });
      for (let k = 0; k < 200 && !/no display here/.test(v.stderr()); ++k) await new Promise((r) => setTimeout(r, 25));
      assert.match(v.stderr(), /no display here/);
      assert.equal(readFileSync(urlFile, 'utf8'), v.url + '\n');
      assert.equal(statSync(urlFile).mode & 0o777, 0o600, 'the URL file is private too');
      assert.equal(await v.stop(), 0);
      assert.ok(!existsSync(path.join(dir, 'xdg-open.args')));
      assert.deepEqual(readdirSync(run), []);
    } finally {
      if (browser) await browser.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('warns when serving other machines with --allow-remote', async () => {
    const v = await startViewer(['--no-wasm', '--bind', '0.0.0.0', '--allow-remote', '--phantom-size', '32,32,16']);
    try {
      assert.match(v.stderr(), /warning: serving patient data on 0\.0\.0\.0/);
      assert.equal((await rawRequest(v.port, '/api/info', { headers: { 'X-Tarvelin-Token': v.token } })).status, 200);
      assert.equal((await rawRequest(v.port, '/api/info', { host: `192.0.2.7:${v.port}`, headers: { 'X-Tarvelin-Token': v.token } })).status, 200);
      assert.equal((await rawRequest(v.port, '/api/info', { host: `evil.example:${v.port}`, headers: { 'X-Tarvelin-Token': v.token } })).status, 403);
    } finally {
      assert.equal(await v.stop(), 0);
    }
  });
});
