// `tarvelin view` as a reading station, in Chromium: measurements (distance,
// angle, rectangle and ellipse ROIs, probe) checked against the view's
// geometry from `tarvelin render --geometry` and the frame's stored values
// read back apart from the page; the measurement list and its JSON file;
// window presets, invert and the window drag; layouts, double click and
// Reset. Frames come from the server (--no-wasm).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { TARVELIN, openSession, pagePoint, paintedPixels, renderArgs, renderPng, settle } from './harness.mjs';

const state = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.tarvelin.state, (k, v) => (k === 'info' ? undefined : v))));
const frame = (page, i) => page.evaluate((k) => window.tarvelin.frame(k), i);
const annotations = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.tarvelin.annotations.list())));
const sub = (a, b) => a.map((x, k) => x - b[k]);
const len = (a) => Math.hypot(...a);

// The patient geometry of the view a panel shows, from `tarvelin render
// --geometry` of the same request: LPS of frame pixel (u, v), continuous.
function viewGeometry(req, win) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-geometry-'));
  try {
    execFileSync(TARVELIN, ['render', ...renderArgs(req, win), '--coords=voxel-mm', '-o', path.join(dir, 'v.png'), '--geometry', path.join(dir, 'g.json')], { stdio: 'ignore' });
    const g = JSON.parse(readFileSync(path.join(dir, 'g.json'), 'utf8'));
    const [sx, sy] = g.pixel_spacing;
    return { ...g, sx, sy, lps: (u, v) => g.origin.map((o, k) => o + u * sx * g.row_direction[k] + v * sy * g.column_direction[k]) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A left-button drag in panel i from frame pixel a to b (continuous).
async function drag(page, i, a, b) {
  const [x0, y0] = await pagePoint(page, i, a[0], a[1]), [x1, y1] = await pagePoint(page, i, b[0], b[1]);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  for (let s = 1; s <= 4; ++s) await page.mouse.move(x0 + (x1 - x0) * s / 4, y0 + (y1 - y0) * s / 4);
  await page.mouse.up();
}
async function click(page, i, a) { const [x, y] = await pagePoint(page, i, a[0], a[1]); await page.mouse.click(x, y); }

// The newest annotation once its numbers are in.
async function newest(page, count) {
  await page.waitForFunction((n) => { const l = window.tarvelin.annotations.list(); return l.length === n && l[n - 1].values; }, { timeout: 20000 }, count);
  const l = await annotations(page);
  return l[l.length - 1];
}

// The overlay's RGBA at frame pixel (u, v) of panel i: is a measurement drawn there?
async function overlayAt(page, i, u, v) {
  return page.evaluate((k, u, v) => {
    const f = window.tarvelin.frame(k), d = f.display, c = document.querySelectorAll('.panel canvas.overlay')[k];
    const x = Math.round(d.ox + d.s * (u + 0.5) - 0.5), y = Math.round(d.oy + d.s * (v + 0.5) - 0.5);
    let best = [0, 0, 0, 0];
    // The most opaque of the 3x3 around it: a 1.5 px line covers one of them.
    const px = c.getContext('2d').getImageData(x - 1, y - 1, 3, 3).data;
    for (let q = 0; q < 9; ++q) if (px[4 * q + 3] > best[3]) best = [px[4 * q], px[4 * q + 1], px[4 * q + 2], px[4 * q + 3]];
    return best;
  }, i, u, v);
}
const green = (rgba) => rgba[3] > 100 && rgba[1] > 150 && rgba[0] < 160 && rgba[2] < 160;

// The stored values of the frame a panel shows, asked of the server apart from the page's own copy.
async function storedFrame(page, i) {
  return page.evaluate(async (k) => {
    const t = window.tarvelin, f = t.frame(k);
    const g = await t.obtainFrame({ ...f.request, fmt: 'i16', win: undefined, panel: 12 + k, seq: 1 });
    return { w: g.w, h: g.h, pixels: Array.from(g.pixels) };
  }, i);
}
function stats(values) {
  const n = values.length, mean = values.reduce((s, x) => s + x, 0) / n;
  const sd = Math.sqrt(values.reduce((s, x) => s + (x - mean) ** 2, 0) / n);
  return { count: n, mean, sd, min: Math.min(...values), max: Math.max(...values) };
}

describe('tarvelin view as a reading station', () => {
  let session, viewer, browser, page, info, win;

  before(async () => {
    ({ viewer, browser, page } = session = await openSession(['--no-wasm']));
    info = await page.evaluate(() => window.tarvelin.state.info);
    // The list beside the views is open from here on, so frames keep their size.
    await page.click('#measure-button');
    await settle(page);
    win = (await state(page)).window;
  });
  after(() => session?.close());

  it('measures distances in mm along axial, sagittal, tilted and oblique planes as render --geometry places them', async () => {
    await page.keyboard.press('d');
    let count = (await annotations(page)).length;
    for (const [i, kind] of [[0, 'axial'], [1, 'sagittal'], [3, 'tilted'], [3, 'oblique']]) {
      if (i === 3) { await page.select('#fourth', kind); await settle(page); }
      const f = await frame(page, i);
      assert.equal(f.request.kind, kind);
      const a = [f.w * 0.3 + 0.2, f.h * 0.35 + 0.1], b = [f.w * 0.62 - 0.3, f.h * 0.7 + 0.4];
      await drag(page, i, a, b);
      const m = await newest(page, ++count);
      assert.equal(m.tool, 'distance');
      const g = viewGeometry(f.request, win);
      const expect = len(sub(g.lps(...b), g.lps(...a)));
      const half = 0.5 * Math.min(g.sx, g.sy);
      assert.ok(Math.abs(m.values.length - expect) <= half, `${kind}: ${m.values.length} mm, not ${expect}`);
      assert.ok(Math.abs(m.values.length - expect) < 1e-3, `${kind}: ${m.values.length} mm against ${expect} (exactly the view's geometry)`);
      // Stored in LPS on the view's plane, at the points pressed.
      for (const [P, q] of [[m.points[0], a], [m.points[1], b]]) assert.ok(len(sub(P, g.lps(...q))) < 1e-3, `${kind}: point ${P} against ${g.lps(...q)}`);
      // Drawn: the line's middle is green on the overlay.
      assert.ok(green(await overlayAt(page, i, (a[0] + b[0]) / 2, (a[1] + b[1]) / 2)), `${kind}: the line is drawn`);
      assert.match(await page.$eval('#mlist', (e) => e.textContent), new RegExp(`${m.values.length.toFixed(1)} mm`));
    }
    await page.select('#fourth', 'tilted');
    await settle(page);
  });

  it('keeps a measurement on its plane: still while other views move, gone off the plane, shown on another view through it', async () => {
    const list = await annotations(page);
    const m = list.find((a) => a.view.panel === 'axial');
    const mid = (f) => {
      const g = f.lps, d = sub(m.points.reduce((s, q) => s.map((x, k) => x + q[k] / 2), [0, 0, 0]), g.origin);
      // Frame pixel of an LPS position in an axial frame (col along x, row along y).
      return [d[0] / g.col[0], d[1] / g.row[1]];
    };
    const f0 = await frame(page, 0);
    const [u, v] = mid(f0);
    assert.ok(green(await overlayAt(page, 0, u, v)));
    // The sagittal and coronal planes move; the axial view and its measurement stay.
    const P = (await state(page)).point;
    await page.evaluate((Q) => window.tarvelin.setPoint(Q), [P[0] + 20, P[1] - 15, P[2]]);
    await settle(page);
    assert.deepEqual((await frame(page, 0)).origin, f0.origin);
    assert.ok(green(await overlayAt(page, 0, u, v)), 'still drawn where it was');
    // One slice on: not on this plane.
    const [cx, cy] = await pagePoint(page, 0, f0.w / 2, f0.h / 2);
    await page.mouse.move(cx, cy);
    await page.mouse.wheel({ deltaY: 100 });
    await settle(page);
    assert.ok(!green(await overlayAt(page, 0, u, v)), 'not drawn one slice away');
    await page.mouse.wheel({ deltaY: -100 });
    await settle(page);
    assert.ok(green(await overlayAt(page, 0, u, v)), 'drawn again on its slice');
    // The fourth view tilted to 0 degrees is the axial plane through the point: it shows it too.
    await page.evaluate(() => { window.tarvelin.state.tilted = { angle: 0, tilt: 0 }; window.tarvelin.selectFourth('tilted'); });
    await settle(page);
    const f3 = await frame(page, 3);
    const g3 = viewGeometry(f3.request, win);
    const Q = m.points.reduce((s, q) => s.map((x, k) => x + q[k] / 2), [0, 0, 0]);
    const d = sub(Q, g3.origin);
    const u3 = d.reduce((s, x, k) => s + x * g3.row_direction[k], 0) / g3.sx, v3 = d.reduce((s, x, k) => s + x * g3.column_direction[k], 0) / g3.sy;
    assert.ok(green(await overlayAt(page, 3, u3, v3)), 'drawn on the fourth view through the same plane');
    await page.evaluate(() => { window.tarvelin.state.tilted = { angle: 0, tilt: 30 }; window.tarvelin.selectFourth('tilted'); });
    await settle(page);
  });

  it('measures an angle from a dragged arm and a click', async () => {
    const count = (await annotations(page)).length;
    await page.keyboard.press('a');
    const f = await frame(page, 1);
    const A = [f.w * 0.3, f.h * 0.3], B = [f.w * 0.5 + 0.25, f.h * 0.5], C = [f.w * 0.7, f.h * 0.35 + 0.5];
    await drag(page, 1, A, B);
    await click(page, 1, C);
    const m = await newest(page, count + 1);
    assert.equal(m.tool, 'angle');
    const g = viewGeometry(f.request, win);
    const u = sub(g.lps(...A), g.lps(...B)), w = sub(g.lps(...C), g.lps(...B));
    const expect = Math.acos(u.reduce((s, x, k) => s + x * w[k], 0) / (len(u) * len(w))) * 180 / Math.PI;
    assert.ok(Math.abs(m.values.degrees - expect) < 1e-3, `${m.values.degrees} degrees, not ${expect}`);
    assert.ok(green(await overlayAt(page, 1, B[0] + 0.8 * (C[0] - B[0]), B[1] + 0.8 * (C[1] - B[1]))), "the second arm is drawn");
  });

  it('measures rectangle and ellipse ROIs and a probe from the stored values of axial and tilted frames', async () => {
    let count = (await annotations(page)).length;
    for (const i of [0, 3]) {
      const f = await frame(page, i);
      const g = viewGeometry(f.request, win);
      const stored = await storedFrame(page, i);
      assert.equal(stored.w, f.w);
      const a0 = [f.w * 0.32 + 0.3, f.h * 0.4 + 0.2], b0 = [f.w * 0.55 - 0.1, f.h * 0.62 + 0.3];
      for (const tool of ['rectangle', 'ellipse']) {
        // The ellipse off the rectangle's corners (a press on a corner moves it).
        const [a, b] = tool === 'rectangle' ? [a0, b0] : [a0.map((x) => x + 9), b0.map((x) => x + 7)];
        await page.keyboard.press(tool === 'rectangle' ? 'b' : 'e');
        await drag(page, i, a, b);
        const m = await newest(page, ++count);
        assert.equal(m.tool, tool);
        const cu = (a[0] + b[0]) / 2, cv = (a[1] + b[1]) / 2, ru = Math.abs(b[0] - a[0]) / 2, rv = Math.abs(b[1] - a[1]) / 2;
        const inside = tool === 'rectangle'
          ? (u, v) => Math.abs(u - cu) <= ru && Math.abs(v - cv) <= rv
          : (u, v) => ((u - cu) / ru) ** 2 + ((v - cv) / rv) ** 2 <= 1;
        const values = [];
        for (let v = 0; v < f.h; ++v) for (let u = 0; u < f.w; ++u) if (inside(u, v)) values.push(stored.pixels[v * f.w + u]);
        const s = stats(values);
        const area = (tool === 'rectangle' ? 4 : Math.PI) * ru * rv * g.sx * g.sy;
        assert.equal(m.values.count, s.count, `${tool} on panel ${i}: pixel count`);
        assert.equal(m.values.min, s.min);
        assert.equal(m.values.max, s.max);
        assert.ok(Math.abs(m.values.mean - s.mean) < 1e-9, `mean ${m.values.mean} against ${s.mean}`);
        assert.ok(Math.abs(m.values.sd - s.sd) < 1e-9, `SD ${m.values.sd} against ${s.sd}`);
        // Within half a pixel all round: the area of a band half a pixel wide along its outline.
        assert.ok(Math.abs(m.values.area - area) <= (ru + rv) * 2 * Math.max(g.sx, g.sy) * 0.5, `area ${m.values.area} against ${area}`);
        assert.ok(Math.abs(m.values.area - area) < 1e-6 * area, `area ${m.values.area} against ${area} (${JSON.stringify(g)})`);
        assert.ok(s.count > 100 && s.max > s.min, 'a region with something in it');
        const text = await page.$eval('#mlist', (e) => e.textContent);
        assert.ok(text.includes(`mean ${s.mean.toFixed(1)} HU`), text);
        assert.ok(green(await overlayAt(page, i, tool === 'rectangle' ? a[0] : cu - ru, cv)), `${tool}: its outline is drawn`);
        if (tool !== 'rectangle') continue;
        // A corner dragged: the same rectangle, larger, measured again.
        const rect = m;
        const b2 = [b[0] + 12.5, b[1] + 8];
        await drag(page, i, b, b2);
        await page.waitForFunction((id, n) => { const r = window.tarvelin.annotations.get(id); return r.values && r.values.count !== n; }, { timeout: 20000 }, rect.id, rect.values.count);
        const moved = (await annotations(page)).find((q) => q.id === rect.id);
        assert.equal((await annotations(page)).length, count, 'moved, not added');
        let n2 = 0;
        for (let v = 0; v < f.h; ++v) for (let u = 0; u < f.w; ++u) if (u >= a[0] && u <= b2[0] && v >= a[1] && v <= b2[1]) ++n2;
        assert.equal(moved.values.count, n2);
        assert.ok(len(sub(moved.points[1], g.lps(...b2))) < 1e-3);
      }
      await page.keyboard.press('p');
      const q = [Math.round(f.w * 0.45) + 0.2, Math.round(f.h * 0.5) - 0.3];
      await click(page, i, q);
      const m = await newest(page, ++count);
      assert.equal(m.values.value, stored.pixels[Math.round(q[1]) * f.w + Math.round(q[0])]);
      assert.ok(len(sub(m.values.lps, g.lps(...q))) < 1e-3, `probe at ${m.values.lps}, not ${g.lps(...q)}`);
    }
    // HU only for Hounsfield data.
    const hu = await page.evaluate(() => {
      const t = window.tarvelin, unit = t.state.info.unit;
      t.state.info.unit = '';
      const last = t.annotations.list().find((a) => a.tool === 'ellipse');
      t.annotations.update(last.id, { label: 'x' });
      const text = document.querySelector(`#mlist tr[data-id="${last.id}"] .values`).textContent;
      t.state.info.unit = unit;
      t.annotations.update(last.id, { label: '' });
      return text;
    });
    assert.ok(!/HU/.test(hu) && /mean -?\d/.test(hu), hu);
    await page.keyboard.press('Escape');
  });

  it('measures a distance along the curved view\'s surface, and refuses other tools there', async () => {
    await page.evaluate(() => window.tarvelin.setCurve([[60, 150], [100, 120], [140, 110]]));
    await settle(page);
    const count = (await annotations(page)).length;
    await page.keyboard.press('d');
    const f = await frame(page, 3);
    assert.equal(f.request.kind, 'curved');
    // Across the curve's bend: columns 10 and 80 (the bend is near 55).
    const a = [10, f.h * 0.2 + 0.3], b = [80, f.h * 0.7 - 0.2];
    await drag(page, 3, a, b);
    const m = await newest(page, count + 1);
    // The surface unrolled from `render --geometry`: arc length summed over its column origins, rows its pixel spacing.
    const g = viewGeometry(f.request, win), co = g.column_origins;
    let arc = 0;
    for (let k = a[0]; k < b[0]; ++k) arc += len(sub(co[k + 1], co[k]));
    const expect = Math.hypot(arc, (b[1] - a[1]) * g.sy);
    const straight = len(sub(co[b[0]], co[a[0]]));
    assert.ok(Math.abs(m.values.length - expect) <= 0.5 * g.sx, `${m.values.length} mm along the surface, not ${expect}`);
    assert.ok(Math.abs(m.values.length - expect) < 0.05, `${m.values.length} against ${expect}`);
    assert.ok(expect - Math.hypot(straight, (b[1] - a[1]) * g.sy) > 0.3, 'the path bends: longer than the chord');
    // Its LPS points lie on the surface: the column's origin, down the rows.
    for (const [P, q] of [[m.points[0], a], [m.points[1], b]]) {
      const at = co[q[0]].map((x, k) => x + q[1] * g.sy * g.column_direction[k]);
      assert.ok(len(sub(P, at)) < 1e-3, `point ${P} against ${at}`);
    }
    assert.ok(green(await overlayAt(page, 3, (a[0] + b[0]) / 2, (a[1] + b[1]) / 2)), 'drawn on the curved view');
    // Not drawn once the curve changes; other tools are refused here.
    await page.keyboard.press('b');
    await drag(page, 3, [f.w * 0.3, f.h * 0.4], [f.w * 0.6, f.h * 0.6]);
    assert.equal((await annotations(page)).length, count + 1);
    assert.match(await page.$eval('#tool-msg', (e) => e.textContent), /curved view only distances/);
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.tarvelin.setCurve([[60, 150], [100, 125], [140, 110]]));
    await settle(page);
    assert.ok(!green(await overlayAt(page, 3, (a[0] + b[0]) / 2, (a[1] + b[1]) / 2)), 'not drawn on another curve');
    // Back on its curve with "go".
    await page.click(`#mlist tr[data-id="${m.id}"] button.go`);
    await settle(page);
    assert.deepEqual((await state(page)).curve, [[60, 150], [100, 120], [140, 110]]);
    assert.ok(green(await overlayAt(page, 3, (a[0] + b[0]) / 2, (a[1] + b[1]) / 2)), 'drawn again');
    await page.select('#fourth', 'tilted');
    await settle(page);
  });

  it('lists measurements: edits a label, jumps to one, deletes one, saves them as JSON and loads them to the same numbers', async () => {
    const list = await annotations(page);
    assert.ok(list.length >= 8);
    assert.equal(await page.$$eval('#mlist tr', (r) => r.length), list.length);
    // A label typed into the list.
    await page.click('#mlist tr:first-child input.label');
    await page.keyboard.type('aorta');
    await page.keyboard.press('Enter');
    await page.$eval('#mlist tr:first-child input.label', (e) => e.blur());
    assert.equal((await annotations(page))[0].label, 'aorta');
    // Jump to the axial distance from somewhere else.
    const m = list.find((a) => a.view.panel === 'axial' && a.tool === 'distance');
    const zs = info.slicePositions, P = (await state(page)).point;
    await page.evaluate((Q) => window.tarvelin.setPoint(Q), [P[0], P[1], zs[zs.indexOf(P[2]) + 7]]);
    await settle(page);
    await page.click(`#mlist tr[data-id="${m.id}"] button.go`);
    await settle(page);
    const at = (await state(page)).point;
    assert.ok(Math.abs(at[2] - m.points[0][2]) < 1e-9 || info.direction[2][2] !== 1, `the axial view is back on z ${m.points[0][2]}, at ${at[2]}`);
    const f0 = await frame(page, 0);
    const mid = sub(m.points[0].map((x, k) => (x + m.points[1][k]) / 2), f0.lps.origin);
    assert.ok(green(await overlayAt(page, 0, mid[0] / f0.lps.col[0], mid[1] / f0.lps.row[1])), 'shown after the jump');
    // Saved through the page's download.
    const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-measurements-'));
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir });
    await page.click('#m-save');
    const file = path.join(dir, 'measurements.json');
    for (let t = 0; t < 100 && !existsSync(file); ++t) await new Promise((r) => setTimeout(r, 100));
    await new Promise((r) => setTimeout(r, 200));
    const saved = JSON.parse(readFileSync(file, 'utf8'));
    const now = await annotations(page);
    assert.equal(saved.format, 'tarvelin-measurements');
    assert.equal(saved.measurements.length, now.length);
    saved.measurements.forEach((s, k) => {
      assert.equal(s.kind, now[k].tool);
      assert.deepEqual(s.points, now[k].points);
      assert.deepEqual(s.plane, now[k].plane);
      assert.deepEqual(s.values, now[k].values);
    });
    assert.equal(saved.measurements[0].label, 'aorta');
    // Deleted one, then everything; loaded back: the same numbers.
    await page.click(`#mlist tr[data-id="${now[1].id}"] button.del`);
    assert.equal((await annotations(page)).length, now.length - 1);
    await page.click('#m-clear');
    assert.equal((await annotations(page)).length, 0);
    assert.equal(await page.$$eval('#mlist tr', (r) => r.length), 0);
    await (await page.$('#m-load')).uploadFile(file);
    await page.waitForFunction((n) => window.tarvelin.annotations.list().length === n, {}, now.length);
    const loaded = await annotations(page);
    loaded.forEach((a, k) => {
      assert.equal(a.tool, now[k].tool);
      assert.equal(a.label, now[k].label);
      assert.deepEqual(a.points, now[k].points);
      assert.deepEqual(a.values, now[k].values);
    });
    assert.ok(green(await overlayAt(page, 0, mid[0] / f0.lps.col[0], mid[1] / f0.lps.row[1])), 'a loaded measurement is drawn');
    // A file that is not one is refused with a message.
    const bad = path.join(dir, 'bad.json');
    writeFileSync(bad, '{"format":"something else"}');
    await (await page.$('#m-load')).uploadFile(bad);
    await page.waitForFunction(() => /not a Tarvelin measurements file/.test(document.querySelector('#tool-msg').textContent));
    assert.equal((await annotations(page)).length, now.length);
    rmSync(dir, { recursive: true, force: true });
  });

  it('draws ten measurements on screen and keeps the page free of errors', async () => {
    assert.ok((await annotations(page)).length >= 10);
    assert.deepEqual(page.problems, []);
  });
});

describe('tarvelin view display and layouts', () => {
  let session, viewer, browser, page, info;

  before(async () => {
    ({ viewer, browser, page } = session = await openSession(['--no-wasm']));
    info = await page.evaluate(() => window.tarvelin.state.info);
  });
  after(() => session?.close());

  it('picks window presets by name, shows the name or numbers, and drags the window in steps of its width', async () => {
    const names = await page.$$eval('#preset option', (o) => o.map((e) => e.textContent));
    assert.deepEqual(names.map((n) => n.split(' ')[0]), ['custom', 'brain', 'bone', 'lung', 'soft', 'auto'], 'CT presets first on Hounsfield data');
    await page.select('#preset', 'bone');
    await settle(page);
    assert.deepEqual(Object.values((await state(page)).window), info.presets.bone);
    assert.match(await page.$eval('.panel.axial .bl', (e) => e.textContent), /^bone\s+W 1800\s+L 400$/);
    const [x, y] = await page.evaluate(() => { const r = document.querySelectorAll('.panel canvas.overlay')[0].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
    await page.mouse.move(x, y);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(x + 30, y - 10, { steps: 3 });
    await page.mouse.move(x + 60, y - 20, { steps: 3 });
    await page.mouse.up({ button: 'right' });
    await settle(page);
    // 1/40 of the width (1800) per pixel: 60 px wider, 20 px lower.
    assert.deepEqual((await state(page)).window, { width: 1800 + 60 * 45, level: 400 - 20 * 45 });
    assert.equal(await page.$eval('#preset', (e) => e.value), '');
    assert.match(await page.$eval('#wl', (e) => e.textContent), /W 4500\s+L -500/);
    await page.select('#preset', 'brain');
    await settle(page);
  });

  it('inverts the grey scale: every painted pixel is 255 less render\'s', async () => {
    await page.keyboard.press('i');
    const [cx, cy] = await page.evaluate(() => { const r = document.querySelectorAll('.panel canvas.overlay')[1].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
    await page.mouse.move(cx, cy);
    await page.keyboard.press('0');
    await settle(page);
    const f = await frame(page, 1), w = (await state(page)).window;
    const painted = await paintedPixels(page, 1);
    const png = renderPng([], renderArgs(f.request, w));
    let diff = 0;
    for (let yy = 0; yy < painted.h; ++yy) for (let xx = 0; xx < painted.w; ++xx) if (painted.pixels[yy * painted.w + xx] !== 255 - png.pixels[yy * png.w + xx]) ++diff;
    assert.equal(diff, 0, `${diff} pixels are not inverted`);
    await page.keyboard.press('i');
    await settle(page);
    const plain = await paintedPixels(page, 1);
    assert.equal(plain.pixels.filter((p, k) => p !== png.pixels[Math.floor(k / plain.w) * png.w + (k % plain.w)]).length, 0);
    await page.keyboard.press('f');
    await settle(page);
  });

  it('lays the views out 1x1, 1x2, 2x1, 1x3, 2x2 and 1 large + 3, each painted', async () => {
    for (const [layout, n] of [['1x1', 1], ['1x2', 2], ['2x1', 2], ['1x3', 3], ['2x2', 4], ['1+3', 4]]) {
      await page.select('#layout', layout);
      await settle(page);
      const boxes = await page.$$eval('.panel', (ps) => ps.map((p) => { const r = p.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; }));
      const shown = boxes.filter((b) => b[2] > 0 && b[3] > 0);
      assert.equal(shown.length, n, `${layout}: ${shown.length} views shown`);
      for (let i = 0; i < n; ++i) assert.ok(await frame(page, i), `${layout}: view ${i} painted`);
      const [a, b] = boxes;
      if (layout === '1x2') assert.ok(a[1] === b[1] && b[0] > a[0] + a[2] / 2, `${layout}: side by side`);
      if (layout === '2x1') assert.ok(a[0] === b[0] && b[1] > a[1] + a[3] / 2, `${layout}: one above the other`);
      if (layout === '1+3') {
        assert.ok(a[2] > 1.8 * b[2] && a[3] > 2.8 * b[3], `${layout}: the axial view is the large one`);
        assert.ok(boxes.slice(1).every((q) => q[0] === b[0] && q[2] === b[2]), `${layout}: three small ones in a column`);
      }
    }
    await page.select('#layout', '2x2');
    await settle(page);
  });

  it('maximises a view on a double click without moving the point', async () => {
    const before = (await state(page)).point;
    const f = await frame(page, 0);
    const [x, y] = await pagePoint(page, 0, f.w * 0.3, f.h * 0.7);
    await page.mouse.click(x, y, { count: 2 });
    await settle(page);
    assert.equal((await state(page)).maximised, 0);
    assert.deepEqual((await state(page)).point, before);
    await page.mouse.click(x, y, { count: 2 });
    await settle(page);
    assert.equal((await state(page)).maximised, -1);
    assert.deepEqual((await state(page)).point, before);
  });

  it('turns the crosshair as one when a line is dragged, and one plane with Alt', async () => {
    const f = await frame(page, 0), P = (await state(page)).point;
    const [cx, cy] = await pagePoint(page, 0, (P[0] - f.origin[0]) / f.col[0], (P[1] - f.origin[1]) / f.row[1]);
    const r = 120, a = 20 * Math.PI / 180;
    const turn = async (alt) => {
      await page.mouse.move(cx, cy - r);
      if (alt) await page.keyboard.down('Alt');
      await page.mouse.down();
      for (let s = 1; s <= 5; ++s) await page.mouse.move(cx + r * Math.sin(a * s / 5), cy - r * Math.cos(a * s / 5));
      await page.mouse.up();
      if (alt) await page.keyboard.up('Alt');
      await settle(page);
      return (await state(page)).normals;
    };
    const deg = (n) => Math.atan2(n[1], n[0]) * 180 / Math.PI;
    let n = await turn(false);
    // The sagittal line turned 20 degrees about z, and the coronal plane with it.
    assert.ok(Math.abs(Math.abs(deg(n.sagittal)) - 20) < 0.5, `sagittal turned ${deg(n.sagittal)}`);
    assert.ok(Math.abs(Math.abs(deg(n.coronal) - 90) - 20) < 0.5, `coronal turned ${deg(n.coronal) - 90}`);
    assert.ok(Math.abs(n.sagittal[0] * n.coronal[0] + n.sagittal[1] * n.coronal[1] + n.sagittal[2] * n.coronal[2]) < 1e-12, 'still at right angles');
    assert.equal((await frame(page, 2)).request.kind, 'tilted');
    await page.keyboard.press('r');
    await settle(page);
    n = await turn(true);
    assert.ok(Math.abs(Math.abs(deg(n.sagittal)) - 20) < 0.5);
    assert.deepEqual(n.coronal, [0, 1, 0], 'Alt: the coronal plane stays');
    await page.keyboard.press('r');
    await settle(page);
  });

  it('draws the slab\'s extent on the other views', async () => {
    // Sagittal-coloured pixels in a column of the axial overlay, x mm from the point.
    const yellowAt = (dx) => page.evaluate((dx) => {
      const t = window.tarvelin, f = t.frame(0), d = f.display, P = t.state.point;
      const X = Math.round(d.ox + d.s * ((P[0] + dx - f.origin[0]) / f.col[0] + 0.5) - 0.5), Y = Math.round(d.oy + d.s * ((P[1] - f.origin[1]) / f.row[1] + 0.5));
      const c = document.querySelectorAll('.panel canvas.overlay')[0];
      const px = c.getContext('2d').getImageData(X - 1, Y - 80, 3, 60).data;
      let n = 0;
      for (let k = 0; k < px.length; k += 4) if (px[k + 3] > 100 && px[k] > 180 && px[k + 1] > 140 && px[k + 2] < 100) ++n;
      return n;
    }, dx);
    assert.equal(await yellowAt(10), 0);
    await page.evaluate(() => {
      const i = document.querySelector('.panel.sagittal .slab input');
      i.value = '20';
      i.dispatchEvent(new Event('input'));
    });
    await settle(page);
    assert.ok(await yellowAt(10) > 10, 'the slab ends 10 mm on');
    assert.ok(await yellowAt(-10) > 10, 'and 10 mm back');
    assert.equal(await yellowAt(5), 0);
    // Dragged from 10 to 15 mm: a 30 mm slab.
    const at = (dx) => page.evaluate((dx) => {
      const t = window.tarvelin, f = t.frame(0), d = f.display, P = t.state.point, r = document.querySelectorAll('.panel canvas.overlay')[0].getBoundingClientRect();
      return [r.left + d.ox + d.s * ((P[0] + dx - f.origin[0]) / f.col[0] + 0.5), r.top + d.oy + d.s * ((P[1] - f.origin[1]) / f.row[1] + 0.5) - 60];
    }, dx);
    const [x0, y0] = await at(10), [x1] = await at(15);
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x1, y0, { steps: 4 });
    await page.mouse.up();
    await settle(page);
    assert.equal((await state(page)).views[1].slab, 30);
    assert.equal((await frame(page, 1)).request.slab, 30);
    assert.equal(await page.$eval('.panel.sagittal .slab input', (e) => e.value), '30');
    assert.ok(await yellowAt(15) > 10, 'drawn at 15 mm now');
    await page.keyboard.press('r');
    await settle(page);
    assert.equal(await yellowAt(10), 0, 'gone with the slab');
  });

  it('exports a view as a PNG with or without its measurements', async () => {
    await page.click('#measure-button');
    await settle(page);
    await page.keyboard.press('d');
    const f = await frame(page, 0);
    const a = [f.w * 0.3, f.h * 0.4], b = [f.w * 0.6, f.h * 0.45];
    await drag(page, 0, a, b);
    await page.waitForFunction(() => window.tarvelin.annotations.list().length === 1);
    await page.keyboard.press('Escape');
    const d = f.display, mid = [Math.round(d.ox + d.s * ((a[0] + b[0]) / 2 + 0.5)), Math.round(d.oy + d.s * ((a[1] + b[1]) / 2 + 0.5))];
    const [plain, marked, shown] = await page.evaluate((m) => {
      const t = window.tarvelin, read = (c) => Array.from(c.getContext('2d').getImageData(m[0] - 1, m[1] - 1, 3, 3).data);
      return [read(t.exportCanvas(0, false)), read(t.exportCanvas(0, true)), read(document.querySelectorAll('.panel canvas.image')[0])];
    }, mid);
    assert.deepEqual(plain, shown, 'without measurements: the view as painted');
    let greenish = 0;
    for (let k = 0; k < marked.length; k += 4) if (marked[k + 1] > 150 && marked[k] < 160) ++greenish;
    assert.ok(greenish > 0, 'with measurements: the line is in the picture');
    // The button downloads it.
    const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-png-'));
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir });
    await page.click('#png');
    const file = path.join(dir, 'tarvelin-axial.png');
    for (let t = 0; t < 100 && !existsSync(file); ++t) await new Promise((r) => setTimeout(r, 100));
    await new Promise((r) => setTimeout(r, 200));
    const png = readFileSync(file);
    assert.equal(png.readUInt32BE(0), 0x89504e47);
    assert.equal(png.readUInt32BE(16), await page.evaluate(() => document.querySelectorAll(".panel canvas.image")[0].width), "the width of the view");
    rmSync(dir, { recursive: true, force: true });
    await page.evaluate(() => window.tarvelin.annotations.clear());
    await page.click('#measure-button');
    await settle(page);
  });

  it('resets the point, planes, zoom, slabs and window with R', async () => {
    const home = (await state(page)).point;
    await page.evaluate(() => {
      const t = window.tarvelin, s = t.state;
      s.views[1].slab = 8; s.views[1].mode = 'minip'; s.views[0].zoom = 3; s.views[2].pan = [20, 10];
      s.normals.sagittal = [Math.cos(0.3), Math.sin(0.3), 0];
      t.setWindow(1500, -600);
      t.setPoint([s.point[0] + 30, s.point[1] - 20, s.point[2]]);
    });
    await settle(page);
    await page.mouse.move(10, 300);
    await page.keyboard.press('r');
    await settle(page);
    const s = await state(page);
    assert.deepEqual(s.point, home);
    assert.deepEqual(s.window, { width: info.window[0], level: info.window[1] });
    assert.deepEqual(s.normals, { axial: [0, 0, 1], sagittal: [1, 0, 0], coronal: [0, 1, 0] });
    for (const v of s.views) { assert.equal(v.slab, 0); assert.equal(v.mode, 'mip'); assert.equal(v.zoom, 1); assert.deepEqual(v.pan, [0, 0]); }
    assert.equal(await page.$eval('.panel.sagittal .slab input', (e) => e.value), '0');
    assert.equal((await frame(page, 1)).request.slab, undefined);
    assert.deepEqual(page.problems, []);
  });
});
