// The request table and volumes shared by the node and Chromium tests of the
// module, and the native frames they are compared with.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';

// Curves in mm on a 128 x 128 x 80 phantom of 1.8 x 1.8 x 2.5 mm voxels
// (229 x 229 x 198 mm).
export const PHANTOM = { size: [128, 128, 80], spacing: [1.8, 1.8, 2.5] };
const ARC = [[40, 150], [80, 60], [150, 50], [190, 150]];
const BOW = [[110, 180], [130, 100], [100, 20]];

// One table of requests: every view kind, the options that change the
// export calls (zoom, mirrors, bounded/unbounded, strips wider than 512, a
// plane given by its normal, explicit curves) and requests that fail.
export const CASES = [
  ['axial', { kind: 'axial' }],
  ['axial-zoom', { kind: 'axial', position: 61.3, zoom: 2.5, centerX: 90, centerY: 120 }],
  ['axial-small', { kind: 'axial', zoom: 0.45, width: 70, height: 50 }],
  ['axial-mirror', { kind: 'axial', mirrorX: true, mirrorY: true, width: 300, height: 200, fill: 77 }],
  ['axial-unbounded', { kind: 'axial', unbounded: true, zoom: 1.7, width: 150, height: 120 }],
  ['sagittal', { kind: 'sagittal' }],
  ['sagittal-pos', { kind: 'sagittal', position: 30.3 }],
  ['coronal', { kind: 'coronal', position: 151.7 }],
  ['oblique', { kind: 'oblique' }],
  ['oblique-30', { kind: 'oblique', angle: 30, centerX: 100, centerY: 130 }],
  ['tilted', { kind: 'tilted' }],
  ['tilted-steep', { kind: 'tilted', angle: 90, tilt: 60, fill: -2000 }],
  ['tilted-normal', { kind: 'tilted', normal: [1, 1, 1], position: 90 }],
  ['tilted-wide', { kind: 'tilted', tilt: 20, width: 700, height: 90 }],
  ['curved', { kind: 'curved', phantom: true }],
  ['curved-arc', { kind: 'curved', curve: ARC }],
  ['curved-sagittal', { kind: 'curved-sagittal', phantom: true }],
  ['curved-coronal', { kind: 'curved-coronal', curve: BOW }],
  ['unchecked', { kind: 'sagittal', position: 100, checked: false }],
  ['slab-mip', { kind: 'sagittal', slabThickness: 12 }],
  ['slab-minip', { kind: 'axial', slabThickness: 9, slabMode: 'minip', zoom: 1.5 }],
  ['slab-mean', { kind: 'tilted', tilt: 45, slabThickness: 7.5, slabMode: 'mean' }],
  ['slab-curved', { kind: 'curved', curve: ARC, slabThickness: 5 }],
  ['at-ras', { kind: 'coronal', frame: 'ras', at: [-100, -80, 60] }],
  ['at-lps-oblique', { kind: 'oblique', frame: 'lps', at: [120, 100, 90], angle: 70 }],
  ['err-outside', { kind: 'sagittal', position: 1e6 }],
  ['err-one-point', { kind: 'curved', curve: [[10, 10]] }],
  ['err-zoom', { kind: 'axial', zoom: 0 }],
  ['err-unbounded', { kind: 'axial', unbounded: true, centerX: -500 }],
  ['err-at', { kind: 'axial', frame: 'lps', at: [10, 20, 5000] }],
];
export const WINDOW = { width: 400, level: 40 };

function fmt(x) {
  return Number.isNaN(x) ? 'nan' : String(x);
}

// Native frames (or messages) for every case, keyed by name.
export function nativeFrames(reference, work, encodeView, args) {
  assert.ok(existsSync(reference), `native reference program missing: ${reference}`);
  const dir = mkdtempSync(join(work, 'native-'));
  const lines = CASES.map(([name, view]) => {
    const e = encodeView(view);
    return [name, e.kind, Array.from(e.slots, fmt).join(' '), e.curve.map(fmt).join(' '),
      WINDOW.width, WINDOW.level].join('\t');
  });
  const r = spawnSync(reference, [dir, ...args], { input: lines.join('\n') + '\n' });
  assert.equal(r.status, 0, r.stderr.toString());
  const out = new Map();
  for (const [name] of CASES) {
    const err = join(dir, `${name}.err`);
    if (existsSync(err)) {
      out.set(name, { error: readFileSync(err, 'utf8') });
      continue;
    }
    const b = readFileSync(join(dir, `${name}.bin`));
    const width = b.readInt32LE(0), height = b.readInt32LE(4), n = width * height;
    const pixels = new Int16Array(b.buffer.slice(b.byteOffset + 8, b.byteOffset + 8 + 2 * n));
    const gray = new Uint8Array(b.buffer.slice(b.byteOffset + 8 + 2 * n, b.byteOffset + 8 + 3 * n));
    const geometry = JSON.parse(readFileSync(join(dir, `${name}.json`), 'utf8'));
    out.set(name, { width, height, pixels, gray, geometry });
  }
  // Exactly the err- cases fail natively (a reference that failed on every
  // case would make the comparison empty).
  for (const [name] of CASES)
    assert.equal(out.get(name).error !== undefined, name.startsWith('err-'),
      `${name}: native ${out.get(name).error ?? 'frame'}`);
  out.dir = dir;  // name.bin / name.err files, for the browser test to fetch
  return out;
}

// A field volume of about the phantom's extent in mm.
export const FIELD = { size: [97, 83, 41], spacing: [2.4, 2.8, 5.0] };

// A volume that is not the phantom: a smooth field with noise and extremes,
// so wrap-around and rounding of every kernel show.
export function fieldVolume(w, h, s) {
  const v = new Int16Array(w * h * s);
  let seed = 12345;
  for (let k = 0, i = 0; k < s; ++k)
    for (let y = 0; y < h; ++y)
      for (let x = 0; x < w; ++x, ++i) {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        const noise = (seed >>> 16) % 64;
        v[i] = (x * 37 + y * 11 + k * 101 + noise) % 3000 - 1000;
        if ((seed & 0xfff) === 7) v[i] = seed & 1 ? 32767 : -32768;
      }
  return v;
}

