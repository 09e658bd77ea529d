// `tarvelin view`: cine and stack export, in Chromium. Cine steps a view one
// position at a time (loop, bounce, pause); a stack exported from the page
// is written by the server into its --export-dir and read back by pydicom
// and nibabel (Debian's /usr/bin/python3), its first and last planes where
// `tarvelin render --geometry` puts them; the export route refuses names
// that are not plain, anything already at the name (a planted link
// included), stacks over its limits, and requests without the token.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { TARVELIN, openSession, rawRequest, renderArgs, settle, startViewer } from './harness.mjs';

const PYTHON = '/usr/bin/python3';
const WIN = { width: 400, level: 40 };

// The patient geometry `tarvelin render --geometry` gives the view `req`.
function renderGeometry(req) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-geometry-'));
  try {
    execFileSync(TARVELIN, ['render', '--phantom-size', '64,64,32', ...renderArgs(req, WIN), ...(req.extra || []), '--coords=voxel-mm', '-o', path.join(dir, 'v.png'), '--geometry', path.join(dir, 'g.json')], { stdio: 'ignore' });
    return JSON.parse(readFileSync(path.join(dir, 'g.json'), 'utf8'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A DICOM series (a folder) or a NIfTI file read back by pydicom or nibabel.
function readBack(file) {
  const script = String.raw`
import json, os, sys
import numpy as np
p = sys.argv[1]
if os.path.isdir(p):
    import pydicom
    ds = [pydicom.dcmread(os.path.join(p, f)) for f in sorted(os.listdir(p))]
    print(json.dumps({"planes": [{"position": [float(v) for v in d.ImagePositionPatient],
                                  "orientation": [float(v) for v in d.ImageOrientationPatient],
                                  "spacing": [float(v) for v in d.PixelSpacing],
                                  "rows": int(d.Rows), "columns": int(d.Columns),
                                  "type": list(d.ImageType), "series": d.SeriesInstanceUID} for d in ds]}))
else:
    import nibabel
    im = nibabel.load(p)
    a = im.affine
    data = np.asanyarray(im.dataobj)
    print(json.dumps({"shape": list(data.shape), "affine": a.tolist(),
                      "first": [int(v) for v in data[:, :, 0].T.ravel()]}))
`;
  return JSON.parse(execFileSync(PYTHON, ['-c', script, file], { encoding: 'utf8' }));
}

const close = (a, b, tol, what) => a.forEach((x, k) => assert.ok(Math.abs(x - b[k]) <= tol, `${what}: ${a} vs ${b}`));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('tarvelin view: cine and stack export', () => {
  let session, viewer, browser, page, dir, info;
  const api = (target, token = viewer.token) => rawRequest(viewer.port, target, { headers: token ? { 'X-Tarvelin-Token': token } : {} });

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-exports-'));
    ({ viewer, browser, page } = session = await openSession(['--no-wasm', '--phantom-size', '64,64,32', '--export-dir', dir]));
    info = await page.evaluate(() => window.tarvelin.state.info);
  });
  after(async () => {
    try {
      await session?.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  const setPoint = async (P) => { await page.evaluate((Q) => window.tarvelin.setPoint(Q), P); await settle(page); };
  const cine = () => page.evaluate(() => ({ ...window.tarvelin.cine, log: window.tarvelin.cine.log.map((p) => p.slice()), point: window.tarvelin.state.point.slice() }));

  it('plays the axial view one slice a step at the rate asked for, and pause stops it', async () => {
    const zs = info.slicePositions;
    await setPoint([100, 100, zs[0]]);
    const t0 = Date.now();
    await page.evaluate(() => window.tarvelin.play(0, { fps: 20, mode: 'loop' }));
    await sleep(800);
    await page.evaluate(() => window.tarvelin.pause());
    const elapsed = Date.now() - t0;
    const c = await cine();
    const ks = c.log.map((p) => zs.indexOf(p[2]));
    assert.ok(ks.length >= 4, `only ${ks.length} steps in ${elapsed} ms at 20 fps`);
    assert.ok(ks.length <= Math.ceil(elapsed / 50) + 1, `${ks.length} steps in ${elapsed} ms: faster than 20 fps`);
    assert.deepEqual(ks, ks.map((_, k) => k + 1), 'one slice a step, in order');
    await settle(page);
    await sleep(300);
    const later = await cine();
    assert.deepEqual(later.point, c.point, 'paused: the point stays');
    assert.equal(later.steps, c.steps);
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    assert.equal(f.request.z, c.point[2], 'the view shows the last position');
  });

  it('bounces at the last slice and loops back to the first column', async () => {
    const zs = info.slicePositions, n = zs.length;
    await setPoint([100, 100, zs[n - 3]]);
    await page.evaluate(() => window.tarvelin.play(0, { fps: 40, mode: 'bounce' }));
    await page.waitForFunction(() => window.tarvelin.cine.steps >= 6, { timeout: 20000 });
    await page.evaluate(() => window.tarvelin.pause());
    const ks = (await cine()).log.slice(0, 6).map((p) => zs.indexOf(p[2]));
    assert.deepEqual(ks, [n - 2, n - 1, n - 2, n - 3, n - 4, n - 5]);

    const sx = info.spacing[0], last = info.size[0] - 1;
    await setPoint([(last - 1) * sx, 100, zs[3]]);
    await page.evaluate(() => window.tarvelin.play(1, { fps: 40, mode: 'loop' }));
    await page.waitForFunction(() => window.tarvelin.cine.steps >= 4, { timeout: 20000 });
    await page.evaluate(() => window.tarvelin.pause());
    const cols = (await cine()).log.slice(0, 4).map((p) => Math.round(p[0] / sx));
    assert.deepEqual(cols, [last, 0, 1, 2]);
  });

  it('plays the tilted view along its normal, one smallest spacing a step', async () => {
    await setPoint([115, 115, 120]);
    await page.evaluate(() => window.tarvelin.play(3, { fps: 40, mode: 'loop' }));
    await page.waitForFunction(() => window.tarvelin.cine.steps >= 3, { timeout: 20000 });
    await page.evaluate(() => window.tarvelin.pause());
    const log = (await cine()).log.slice(0, 3);
    const ms = Math.min(...info.spacing);
    for (let k = 1; k < log.length; ++k) assert.ok(Math.abs(Math.hypot(...log[k].map((x, j) => x - log[k - 1][j])) - ms) < 1e-9);
  });

  it('exports a sagittal stack as a DICOM series with the geometry of --geometry', async () => {
    const sx = info.spacing[0];
    await setPoint([40 * sx, 100, info.slicePositions[10]]);
    const r = await page.evaluate(() => window.tarvelin.exportStack(1, { from: 0, to: -2 * 3.6, step: 3.6, format: 'dcm', stem: 'sag-1' }));
    assert.ok(r.ok, JSON.stringify(r));
    assert.equal(r.answer.name, 'sag-1');
    assert.equal(r.answer.planes, 3);
    const back = readBack(path.join(dir, 'sag-1'));
    assert.equal(back.planes.length, 3);
    assert.ok(back.planes.every((p) => p.series === r.answer.uid && p.type[0] === 'DERIVED'));
    const ends = [[back.planes[0], 40 * sx], [back.planes[2], 38 * sx]];
    for (const [plane, x] of ends) {
      const g = renderGeometry({ kind: 'sagittal', x });
      close(plane.position, g.origin, 1e-3, 'position');
      close(plane.orientation, [...g.row_direction, ...g.column_direction], 1e-6, 'orientation');
      assert.deepEqual([plane.columns, plane.rows], [g.width, g.height]);
      close(plane.spacing, [g.pixel_spacing[1], g.pixel_spacing[0]], 1e-6, 'spacing');
    }
  });

  it('exports an axial stack as NIfTI: affine from --geometry, pixels the server frame\'s', async () => {
    const zs = info.slicePositions;
    await setPoint([100, 100, zs[4]]);
    const r = await page.evaluate((st) => window.tarvelin.exportStack(0, { from: 0, to: 3 * st, step: st, format: 'nii', stem: 'ax' }), zs[1] - zs[0]);
    assert.ok(r.ok, JSON.stringify(r));
    assert.equal(r.answer.name, 'ax.nii.gz');
    assert.equal(r.answer.planes, 4);
    const back = readBack(path.join(dir, 'ax.nii.gz'));
    assert.deepEqual(back.shape, [64, 64, 4]);
    const at = (k) => back.affine.map((row) => row[2] * k + row[3]).slice(0, 3);
    for (const [k, z] of [[0, zs[4]], [3, zs[7]]]) {
      const g = renderGeometry({ kind: 'axial', z, x: 31.5 * info.spacing[0], y: 31.5 * info.spacing[1], zoom: 1, w: 64, h: 64 });
      const ras = [-g.origin[0], -g.origin[1], g.origin[2]];  // NIfTI's world is RAS
      close(at(k), ras, 1e-3, `plane ${k}`);
    }
    const f = await api(`/api/frame?kind=axial&z=${zs[4]}&fmt=i16`);
    assert.equal(f.status, 200);
    const px = Array.from({ length: f.body.length / 2 }, (_, k) => f.body.readInt16LE(2 * k));
    assert.deepEqual(back.first, px);
  });

  it('exports the tilted fourth view with its slab as DICOM, planes along its normal where --geometry puts them', async () => {
    await setPoint([115, 115, 120]);
    await page.evaluate(() => { const v = window.tarvelin.state.views[3]; v.slab = 4; v.mode = 'mean'; });
    const req = await page.evaluate(() => window.tarvelin.frame(3).request);
    const r = await page.evaluate(() => window.tarvelin.exportStack(3, { from: 0, to: 7.2, step: 3.6, format: 'dcm', stem: 'tilted' }));
    await page.evaluate(() => { window.tarvelin.state.views[3].slab = 0; });
    assert.ok(r.ok, JSON.stringify(r));
    assert.equal(r.answer.planes, 3);
    const back = readBack(path.join(dir, 'tilted'));
    // Where `render` puts the plane through P: at its own size, or, when
    // that differs from the first plane's, cut or padded to it (--size).
    const view = (P) => ({ kind: 'tilted', x: P[0], y: P[1], z: P[2], angle: req.angle, tilt: req.tilt });
    const geometry = (P, w, h) => {
      const g = renderGeometry(view(P));
      if (w === undefined || (g.width === w && g.height === h)) return g;
      return renderGeometry({ ...view(P), extra: [`--size=${w},${h}`] });
    };
    const g0 = geometry([req.x, req.y, req.z]);
    const n = [[1, 2], [2, 0], [0, 1]].map(([a, b]) => g0.row_direction[a] * g0.column_direction[b] - g0.row_direction[b] * g0.column_direction[a]);
    for (const k of [0, 2]) {
      const g = k === 0 ? g0 : geometry([req.x, req.y, req.z].map((c, j) => c + k * 3.6 * n[j]), g0.width, g0.height);
      const plane = back.planes[k];
      close(plane.position, g.origin, 1e-3, `plane ${k}`);
      close(plane.orientation, [...g.row_direction, ...g.column_direction], 1e-6, `plane ${k} orientation`);
      assert.deepEqual([plane.columns, plane.rows], [g0.width, g0.height]);
    }
  });

  it('refuses names that are not plain, and never writes over or through what is there', async () => {
    const q = (stem, format = 'nii') => `/api/export?stem=${encodeURIComponent(stem)}&format=${format}&from=0&to=3.6&step=3.6&kind=sagittal&x=100`;
    const before = readdirSync(dir).sort();
    for (const stem of ['../x', '/abs', '.hidden', 'a/b', 'a..b', '', 'x'.repeat(65), 'sp ace']) {
      const a = await api(q(stem));
      assert.equal(a.status, 400, stem);
      assert.match(a.body.toString(), /^stem: /, stem);
    }
    // Links planted at the names: to an empty folder (DICOM) and to nothing (NIfTI).
    const elsewhere = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-elsewhere-'));
    try {
      symlinkSync(elsewhere, path.join(dir, 'planted'));
      symlinkSync(path.join(elsewhere, 'out.nii.gz'), path.join(dir, 'planted.nii.gz'));
      for (const format of ['dcm', 'nii']) {
        const a = await api(q('planted', format));
        assert.equal(a.status, 409, format);
        assert.match(a.body.toString(), /exists.*never overwrite/);
      }
      assert.deepEqual(readdirSync(elsewhere), []);
      assert.ok(lstatSync(path.join(dir, 'planted')).isSymbolicLink());
      // An earlier export's name.
      const again = await api(q('ax'));
      assert.equal(again.status, 409);
    } finally {
      rmSync(elsewhere, { recursive: true, force: true });
    }
    const now = readdirSync(dir).filter((f) => !f.startsWith('planted')).sort();
    assert.deepEqual(now, before, 'nothing else written');
  });

  it('refuses stacks over the plane limit, curved views, and requests without the token', async () => {
    const big = await api('/api/export?stem=big&format=nii&from=0&to=100&step=0.01&kind=axial&z=10');
    assert.equal(big.status, 413);
    assert.match(big.body.toString(), /10001 planes .* above the limit of 4096 planes/);
    const curved = await api('/api/export?stem=c&format=nii&from=0&to=1&step=1&kind=curved&curve=10,10,50,50');
    assert.equal(curved.status, 400);
    const none = await api('/api/export?stem=nt&format=nii&from=0&to=3.6&step=3.6&kind=sagittal&x=100', null);
    assert.equal(none.status, 403);
    const wrong = await api('/api/export?stem=nt&format=nii&from=0&to=3.6&step=3.6&kind=sagittal&x=100', '0'.repeat(64));
    assert.equal(wrong.status, 403);
    assert.ok(!existsSync(path.join(dir, 'nt.nii.gz')) && !existsSync(path.join(dir, 'big.nii.gz')));
    assert.deepEqual(page.problems, []);
  });
});

describe('tarvelin view: the export route without --export-dir, and the pixel limit', () => {
  it('answers 404 saying how to turn it on', async () => {
    const v = await startViewer(['--no-wasm', '--phantom-size', '32,32,8']);
    try {
      const a = await rawRequest(v.port, '/api/export?stem=x&format=nii&from=0&to=1&step=1&kind=axial', { headers: { 'X-Tarvelin-Token': v.token } });
      assert.equal(a.status, 404);
      assert.match(a.body.toString(), /--export-dir DIR/);
    } finally {
      await v.stop();
    }
  });
  it('refuses a stack whose planes hold more pixels in all than the limit, naming it', async () => {
    const d = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-exports-'));
    const v = await startViewer(['--no-wasm', '--phantom-size', '300,300,8', '--export-dir', d]);
    try {
      // The volume is read while the server already answers.
      while ((await rawRequest(v.port, '/api/info', { headers: { 'X-Tarvelin-Token': v.token } })).body.toString().includes('"loading"')) await sleep(50);
      const a = await rawRequest(v.port, '/api/export?stem=x&format=nii&from=0&to=40.95&step=0.01&kind=axial&z=0', { headers: { 'X-Tarvelin-Token': v.token } });
      assert.equal(a.status, 413);
      assert.match(a.body.toString(), /4096 planes of 300 x 300 pixels is 368640000 pixels, above the limit of 268435456/);
      assert.deepEqual(readdirSync(d), []);
    } finally {
      await v.stop();
      rmSync(d, { recursive: true, force: true });
    }
  });
});
