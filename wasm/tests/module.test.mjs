// The browser module under node: frames of both levels equal the native
// library's byte for byte (int16 and windowed), errors carry the toolkit's
// messages, and the API owns and frees its memory as documented.
//
//   TARVELIN_WASM_PKG=build/wasm-pkg \
//   TARVELIN_WASM_REFERENCE=build/wasm-native/wasm/tarvelin_wasm_reference \
//   node --test wasm/tests/module.test.mjs
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { test, describe, after } from 'node:test';
import { CASES, PHANTOM, WINDOW, FIELD, fieldVolume, nativeFrames } from './cases.mjs';

const pkg = resolve(process.env.TARVELIN_WASM_PKG ?? 'build/wasm-pkg');
const reference = process.env.TARVELIN_WASM_REFERENCE ?? 'build/wasm-native/wasm/tarvelin_wasm_reference';
const tarvelin = await import(pathToFileURL(join(pkg, 'tarvelin.js')).href);
const { load, TarvelinError, encodeView, parseWindow, simd128Supported } = tarvelin;

const work = mkdtempSync(join(tmpdir(), 'tarvelin-wasm-'));
after(() => rmSync(work, { recursive: true, force: true }));

function compareWithNative(tv, volume, native) {
  for (const [name, view] of CASES) {
    const want = native.get(name);
    if (want.error !== undefined) {
      assert.throws(() => volume.render(view), (e) => e instanceof TarvelinError && e.message === want.error,
        `${name}: expected the native message '${want.error}'`);
      continue;
    }
    const frame = volume.render(view, { geometry: true });
    assert.deepEqual(frame.geometry, want.geometry, `${name}: geometry differs from the native one`);
    assert.equal(frame.width, want.width, `${name}: width`);
    assert.equal(frame.height, want.height, `${name}: height`);
    assert.deepEqual(frame.pixels, want.pixels, `${name}: int16 pixels differ from the native library's`);
    assert.deepEqual(tv.applyWindow(frame, WINDOW), want.gray, `${name}: windowed pixels differ`);
    const img = volume.renderImage(view, WINDOW);
    assert.equal(img.data.length, 4 * want.width * want.height);
    for (let i = 0; i < want.gray.length; ++i) {
      const p = img.data.subarray(4 * i, 4 * i + 4);
      if (p[0] !== want.gray[i] || p[1] !== want.gray[i] || p[2] !== want.gray[i] || p[3] !== 255)
        assert.fail(`${name}: ImageData pixel ${i} is ${Array.from(p)}, want grey ${want.gray[i]}`);
    }
  }
}

const levels = simd128Supported() ? ['simd128', 'scalar'] : ['scalar'];
test('node has SIMD128, so both levels are tested', () => assert.ok(simd128Supported()));

const phantomNative = nativeFrames(reference, work, encodeView, ['phantom', ...PHANTOM.size, ...PHANTOM.spacing]);
const field = FIELD;
const fieldVoxels = fieldVolume(...field.size);
const fieldFile = join(work, 'field.raw');
writeFileSync(fieldFile, fieldVoxels);
const fieldNative = nativeFrames(reference, work, encodeView, ['raw', fieldFile, ...field.size, ...field.spacing]);

for (const level of levels) {
  describe(`level ${level}`, async () => {
    const tv = await load({ level });

    test('runs the level it was asked for', () => assert.equal(tv.level, level));

    test('phantom frames equal the native ones byte for byte', () => {
      const v = tv.phantom(PHANTOM);
      try {
        compareWithNative(tv, v, phantomNative);
      } finally {
        v.free();
      }
    });

    test('frames of a volume from an Int16Array equal the native ones', () => {
      const v = tv.createVolume(fieldVoxels, field);
      try {
        compareWithNative(tv, v, fieldNative);
      } finally {
        v.free();
      }
    });
  });
}

describe('API', async () => {
  const tv = await load();

  test('auto picks SIMD128 where the engine has it', () => assert.equal(tv.level, 'simd128'));

  test('unknown level and SIMD-less engines are refused clearly', async () => {
    await assert.rejects(load({ level: 'avx2' }), /unknown level 'avx2' \(auto, simd128-threads, simd128, scalar\)/);
    // The threaded build needs a browser's workers and a cross-origin isolated page.
    await assert.rejects(load({ level: 'simd128-threads' }), /the threaded build runs in browsers only/);
    const auto = await load();
    assert.equal(auto.build, auto.level, 'auto under node: the single-threaded build');
    assert.equal(auto.threads, 1);
    assert.equal(auto.maxThreads, 1);
    assert.throws(() => auto.setThreads(2), /threads must be a whole number from 1 to 1/);
  });

  // The window a volume opens with is the toolkit's one choice, the same
  // function as the command's: its automatic window equals `tarvelin info`'s
  // on the same voxels, a CT in Hounsfield units without a window of its own
  // opens at brain, and a file window that would saturate the body gives way.
  test('defaultWindow is the command\'s window', () => {
    const cli = process.env.TARVELIN_CLI;
    assert.ok(cli, 'TARVELIN_CLI names the native command');
    const [w, h, s] = FIELD.size;
    const voxels = fieldVolume(w, h, s);
    const raw = join(work, 'field.raw');
    writeFileSync(raw, Buffer.from(voxels.buffer, voxels.byteOffset, voxels.byteLength));
    const info = JSON.parse(execFileSync(cli, ['info', '--json', '--raw-size', FIELD.size.join(','),
      '--raw-spacing', FIELD.spacing.join(','), '--input', raw], { encoding: 'utf8' }));
    const volume = tv.createVolume(voxels, FIELD);
    try {
      const auto = volume.defaultWindow();
      assert.deepEqual([auto.width, auto.level], [info.window.width, info.window.level]);
      assert.equal(auto.source, info.window.source);
      assert.deepEqual(volume.defaultWindow({ modality: 'CT', hounsfield: true }), { width: 80, level: 40, source: 'brain preset: CT in Hounsfield units' });
      const kept = volume.defaultWindow({ modality: 'MR', window: [auto.width, auto.level] });
      assert.equal(kept.source, "the file's own window");
      const narrow = volume.defaultWindow({ modality: 'MR', window: [11, 22] });
      assert.deepEqual([narrow.width, narrow.level], [auto.width, auto.level]);
      assert.match(narrow.source, /would show \d+ % of the body at full white or black/);
      assert.throws(() => volume.defaultWindow({ window: [1] }), /window must be \[width, level\]/);
    } finally {
      volume.free();
    }
  });

  test('render into a caller Int16Array, and refuse one too small', () => {
    const v = tv.phantom(PHANTOM);
    const plain = v.render({ kind: 'coronal' });
    const big = new Int16Array(plain.pixels.length + 100).fill(7);
    const f = v.render({ kind: 'coronal' }, { into: big });
    assert.equal(f.pixels.buffer, big.buffer);
    assert.deepEqual(f.pixels, plain.pixels);
    assert.equal(big[plain.pixels.length], 7, 'nothing written past the frame');
    assert.throws(() => v.render({ kind: 'coronal' }, { into: new Int16Array(10) }),
      /output Int16Array of 10 voxels is smaller than the 128 x 110 frame/);
    assert.throws(() => v.renderImage({ kind: 'coronal' }, 'soft', { into: { width: 1, height: 1 } }),
      /ImageData of 1 x 1 given for a 128 x 110 frame/);
    v.free();
  });

  test('a volume filled in place through voxels() renders what was written', () => {
    const g = { size: [16, 12, 5], spacing: [1, 1, 1] };
    const v = tv.allocateVolume(g);
    const vox = v.voxels();
    for (let i = 0; i < vox.length; ++i) vox[i] = i % 1000;
    const w = tv.createVolume(Int16Array.from(vox), g);
    for (const kind of ['axial', 'sagittal', 'tilted'])
      assert.deepEqual(v.render({ kind }).pixels, w.render({ kind }).pixels, kind);
    v.free();
    w.free();
  });

  test('uneven slice positions change the through-slice rows', () => {
    const g = { size: [8, 8, 4], spacing: [1, 1, 2] };
    const vox = Int16Array.from({ length: 256 }, (_, i) => (i >> 6) * 100);
    const even = tv.createVolume(vox, g);
    const uneven = tv.createVolume(vox, { ...g, slicePositions: [0, 1, 2, 9] });
    const a = even.render({ kind: 'sagittal' }), b = uneven.render({ kind: 'sagittal' });
    assert.notDeepEqual(a.pixels, b.pixels);
    assert.throws(() => uneven.setSlicePositions([0, 2, 1, 3]), /strictly increasing/);
    assert.throws(() => tv.createVolume(vox, { ...g, slicePositions: [0, 1] }), /2 given for 4 slices/);
    even.free();
    uneven.free();
  });

  test('bad volumes and views get one-line messages', () => {
    const g = { size: [4, 4, 2], spacing: [1, 1, 1] };
    const cases = [
      [() => tv.createVolume(new Int16Array(5), g), /voxels: 5 given for a volume of 4 x 4 x 2 = 32/],
      [() => tv.createVolume(new Uint16Array(32), g), /voxels must be an Int16Array/],
      [() => tv.allocateVolume({ size: [4, 0, 2], spacing: [1, 1, 1] }), /volume size must be three whole numbers of at least 1/],
      [() => tv.allocateVolume({ size: [4, 4.5, 2], spacing: [1, 1, 1] }), /volume size/],
      [() => tv.allocateVolume({ size: [4, 4, 2], spacing: [1, -1, 1] }), /voxel spacing must be three positive numbers/],
      [() => tv.allocateVolume({ size: [40000, 40000, 2], spacing: [1, 1, 1] }), /too large for WebAssembly memory/],
      [() => tv.phantom({ size: [1, 8, 8] }), /phantom size/],
    ];
    for (const [f, re] of cases) assert.throws(f, (e) => e instanceof TarvelinError && re.test(e.message) && !e.message.includes('\n'));
    const v = tv.allocateVolume(g);
    const views = [
      [{ kind: 'diagonal' }, /unknown view kind 'diagonal'/],
      [{ kind: 'axial', zom: 2 }, /unknown view option 'zom'/],
      [{ kind: 'axial', zoom: '2' }, /view option 'zoom' must be a number/],
      [{ kind: 'axial', mirrorX: 1 }, /view option 'mirrorX' must be true or false/],
      [{ kind: 'axial', width: 2.5 }, /width must be a whole number from 0 to 65536/],
      [{ kind: 'axial', fill: 40000 }, /fill must be a whole number from -32768 to 32767/],
      [{ kind: 'tilted', normal: [0, 0] }, /'normal' must be three numbers/],
      [{ kind: 'curved', curve: [[1, 2, 3]] }, /'curve' must be a list of \[x, y\] points/],
      [{ kind: 'sagittal', slabMode: 'max' }, /unknown slab mode 'max'/],
      [{ kind: 'axial', frame: 'xyz' }, /unknown coordinate frame 'xyz' \(lps, ras, voxel-mm\)/],
      [{ kind: 'axial', at: [1, 2] }, /view option 'at' must be three numbers/],
    ];
    for (const [view, re] of views)
      assert.throws(() => v.render(view), (e) => e instanceof TarvelinError && re.test(e.message), JSON.stringify(view));
    v.free();
  });

  test('windows: presets, WIDTH,LEVEL, objects; the toolkit message otherwise', () => {
    assert.deepEqual(parseWindow('bone'), { width: 1800, level: 400 });
    assert.deepEqual(parseWindow('350,-20.5'), { width: 350, level: -20.5 });
    assert.deepEqual(parseWindow({ width: 10, level: 3 }), { width: 10, level: 3 });
    for (const bad of ['0,40', 'abc', '40', '1,2,3', '-5,3'])
      assert.throws(() => parseWindow(bad), { message: `unknown window '${bad}' (brain, bone, lung, soft, or WIDTH,LEVEL with WIDTH > 0)` });
    assert.throws(() => parseWindow({ width: 0, level: 1 }), TarvelinError);
    // The mapping's ends and rounding: level 0, width 255 puts -127.5 at 0.
    const frame = { width: 5, height: 1, pixels: Int16Array.from([-32768, -128, -127, 0, 32767]) };
    assert.deepEqual(Array.from(tv.applyWindow(frame, '255,0')), [0, 0, 1, 128, 255]);
  });

  test('windows a frame into the top left of a larger image, rows at its stride', () => {
    const v = tv.phantom(PHANTOM);
    const f = v.render({ kind: 'sagittal' });
    const want = tv.toImageData(f, WINDOW);
    const W = f.width + 7, H = f.height + 3;
    const big = { width: W, height: H, data: new Uint8ClampedArray(W * H * 4).fill(7) };
    assert.equal(tv.windowIntoImage(f, WINDOW, big), big);
    for (let y = 0; y < H; ++y)
      for (let x = 0; x < W; ++x)
        for (let c = 0; c < 4; ++c) {
          const got = big.data[4 * (y * W + x) + c];
          if (x < f.width && y < f.height) assert.equal(got, want.data[4 * (y * f.width + x) + c], `pixel ${x},${y}`);
          else assert.equal(got, 7, `pixel ${x},${y} outside the frame`);
        }
    const same = { width: f.width, height: f.height, data: new Uint8ClampedArray(f.width * f.height * 4) };
    assert.deepEqual(tv.windowIntoImage(f, WINDOW, same).data, want.data);
    assert.throws(() => tv.windowIntoImage(f, WINDOW, { width: f.width - 1, height: H, data: new Uint8ClampedArray((f.width - 1) * H * 4) }), /smaller than/);
    v.free();
  });

  test('the eleven exports are callable through raw', () => {
    const m = tv.raw;
    for (const name of ['MprMagZ', 'MprSagiCoro', 'MprOblAxial', 'MprOblSagiCoro', 'CurveMprAxial',
      'CurveMprSaCo', 'MprMag', 'MprMagA', 'MemClear', 'MemToMem', 'MemToMemT'])
      assert.equal(typeof m[`_${name}`], 'function', name);
    // A 2x zoom of a constant 4 x 4 slice of 100 gives 101 everywhere (the
    // whole unit added before the shift), and the guard rows are written.
    const src = m._malloc(6 * 4 * 2), dst = m._malloc(8 * 8 * 2), p = m._malloc(10 * 4);
    assert.equal(m._MemClear(src, 0, 4, 6, 4, 0), 0);
    assert.equal(m._MemClear(src, 0, 4, 4, 4, 100), 0);
    m.HEAP32.set([0, 0, 4, 4, 0, 0, 8, 8, 2048, 2048], p >> 2);
    assert.equal(m._MprMag(dst, src, p), 0);
    assert.deepEqual(Array.from(m.HEAP16.subarray(dst >> 1, (dst >> 1) + 64)), new Array(64).fill(101));
    assert.deepEqual(Array.from(m.HEAP16.subarray((src >> 1) + 16, (src >> 1) + 24)), new Array(8).fill(100));
    [src, dst, p].forEach((x) => m._free(x));
  });

  test('a freed volume refuses every call; free twice is harmless', () => {
    const v = tv.phantom(PHANTOM);
    v.free();
    v.free();
    assert.ok(v.freed);
    assert.throws(() => v.render({ kind: 'axial' }), /the volume has been freed/);
    assert.throws(() => v.voxels(), /the volume has been freed/);
  });

  test('memory is returned: creating and freeing volumes does not grow the heap', () => {
    const g = { size: [512, 512, 40], spacing: [0.7, 0.7, 1] };  // 20 MiB
    const v0 = tv.allocateVolume(g);
    v0.render({ kind: 'sagittal' });
    v0.free();
    const heap = tv.raw.HEAP8.length;
    for (let i = 0; i < 20; ++i) {
      const v = tv.allocateVolume(g);
      v.render({ kind: 'sagittal' });
      v.free();
    }
    assert.equal(tv.raw.HEAP8.length, heap);
  });
});
