// Tarvelin in the browser and in node: the library's kernels, the toolkit's
// planners and checked calls, compiled to WebAssembly. The pixels are the
// native library's, to the bit.
//
//   import { load } from './tarvelin.js';
//   const tv = await load();                         // SIMD128 where the engine has it
//   const vol = tv.createVolume(int16Voxels, { size: [512, 512, 300], spacing: [0.7, 0.7, 1] });
//   const frame = vol.render({ kind: 'sagittal', position: 80 });   // Int16Array pixels
//   ctx.putImageData(vol.renderImage({ kind: 'axial' }, 'soft'), 0, 0);
//   vol.free();
//
// Three builds sit beside this file: tarvelin-simd128.{js,wasm} (the SSE2
// forms compiled to SIMD128), tarvelin-scalar.{js,wasm} (the reference
// forms, for engines without SIMD128) and tarvelin-simd128-threads.{js,wasm,
// worker.js} (SIMD128 over shared memory: every render split into bands over
// Web Workers, as the native toolkit's band threads; for cross-origin
// isolated pages). load() picks one by feature detection.
// Memory in the module is owned explicitly: free() every volume. Errors are
// TarvelinError with the toolkit's one-line messages.

// (func (result v128) i32.const 0 i8x16.splat): validates only where the
// engine has SIMD128.
const SIMD128_PROBE = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 8, 1, 6, 0, 65, 0, 253, 15, 11,
]);

export const LEVELS = Object.freeze(['simd128', 'scalar']);
// The builds load() can take: a kernel level, or SIMD128 with threads.
export const BUILDS = Object.freeze(['simd128-threads', 'simd128', 'scalar']);
export const VIEW_KINDS = Object.freeze([
  'axial', 'sagittal', 'coronal', 'oblique', 'tilted', 'curved', 'curved-sagittal', 'curved-coronal',
]);
export const SLAB_MODES = Object.freeze(['mip', 'minip', 'mean']);
// Width/level in HU, as the toolkit's presets.
export const WINDOW_PRESETS = Object.freeze({
  brain: Object.freeze({ width: 80, level: 40 }),
  bone: Object.freeze({ width: 1800, level: 400 }),
  lung: Object.freeze({ width: 1500, level: -600 }),
  soft: Object.freeze({ width: 400, level: 40 }),
});

export class TarvelinError extends Error {
  constructor(message) {
    super(message);
    this.name = 'TarvelinError';
  }
}

export function simd128Supported() {
  return typeof WebAssembly === 'object' && WebAssembly.validate(SIMD128_PROBE);
}

const isNode = typeof process === 'object' && process.versions != null && process.versions.node != null;

// Whether this page can run the threaded build: shared WebAssembly memory
// needs a cross-origin isolated page (COOP same-origin + COEP require-corp)
// and Web Workers; the build is SIMD128 too. Not under node.
export function threadsSupported() {
  return !isNode && globalThis.crossOriginIsolated === true && typeof SharedArrayBuffer === 'function' &&
    typeof Worker === 'function' && simd128Supported();
}

// The threads a threaded render takes by default: up to 4, no more than the
// machine's logical processors.
export function defaultThreads() {
  const n = Number(globalThis.navigator?.hardwareConcurrency);
  return Math.max(1, Math.min(4, Number.isInteger(n) && n > 0 ? n : 1));
}

// The module's memory views as they are now. In the threaded build a worker
// may grow the memory, which leaves this thread's views of it short.
function heap(m) {
  const memory = m.wasmMemory;
  if (memory != null && m.HEAPU8.byteLength !== memory.buffer.byteLength) {
    const b = memory.buffer;
    Object.assign(m, {
      HEAP8: new Int8Array(b), HEAPU8: new Uint8Array(b), HEAP16: new Int16Array(b), HEAPU16: new Uint16Array(b),
      HEAP32: new Int32Array(b), HEAPU32: new Uint32Array(b), HEAPF32: new Float32Array(b), HEAPF64: new Float64Array(b),
    });
  }
  return m;
}

async function compileModule(url) {
  if (isNode && url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return WebAssembly.compile(await readFile(url));
  }
  if (typeof WebAssembly.compileStreaming === 'function') {
    try {
      return await WebAssembly.compileStreaming(fetch(url));
    } catch (e) {
      // A server without the application/wasm type: compile from the bytes.
    }
  }
  const response = await fetch(url);
  if (!response.ok) throw new TarvelinError(`cannot load ${url}: HTTP ${response.status}`);
  return WebAssembly.compile(await response.arrayBuffer());
}

// Loads the module. level: 'auto' (SIMD128 with threads in a cross-origin
// isolated page that allows them, else SIMD128 when the engine has it, else
// scalar), 'simd128-threads', 'simd128' or 'scalar'. baseUrl: where the
// builds are (default: beside this file). threads (the threaded build): the
// most threads a render may take, this one included (default
// defaultThreads()); the module starts threads - 1 workers (at least one)
// before it resolves, and renders with them all until setThreads().
export async function load({ level = 'auto', baseUrl, threads } = {}) {
  const base = baseUrl != null ? new URL(baseUrl, import.meta.url) : new URL('./', import.meta.url);
  if (level === 'auto') {
    if (threadsSupported() && (threads ?? defaultThreads()) > 1) {
      try {
        return await loadBuild('simd128-threads', base, threads);
      } catch (e) {
        // A package without the threaded build: the single-threaded one.
      }
    }
    level = simd128Supported() ? 'simd128' : 'scalar';
  }
  if (!BUILDS.includes(level))
    throw new TarvelinError(`unknown level '${level}' (auto, simd128-threads, simd128, scalar)`);
  if (level !== 'scalar' && !simd128Supported())
    throw new TarvelinError('this WebAssembly engine has no SIMD128; load the scalar level');
  if (level === 'simd128-threads' && !threadsSupported())
    throw new TarvelinError(isNode ? 'the threaded build runs in browsers only'
      : 'threads need a cross-origin isolated page (Cross-Origin-Opener-Policy: same-origin, Cross-Origin-Embedder-Policy: require-corp)');
  return loadBuild(level, base, threads);
}

async function loadBuild(build, base, threads) {
  const threaded = build.endsWith('-threads');
  const max = threaded ? threads ?? defaultThreads() : 1;
  if (!Number.isInteger(max) || max < 1 || max > 64)
    throw new TarvelinError('threads must be a whole number from 1 to 64');
  const script = new URL(`tarvelin-${build}.js`, base).href;
  const [{ default: factory }, compiled] = await Promise.all([
    import(script),
    compileModule(new URL(`tarvelin-${build}.wasm`, base)),
  ]);
  const m = await factory({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(compiled, imports).then((instance) => done(instance, compiled));
      return {};
    },
    // The threaded build's workers: loaded before the factory resolves (a
    // render cannot wait for one to start), and what they import.
    tarvelinWorkers: Math.max(1, max - 1),
    mainScriptUrlOrBlob: script,
    // This thread waits for the workers' last bands by polling (a browser's
    // main thread cannot sleep): Emscripten's warning about blocking it
    // is not for that.
    printErr(text) {
      if (!/^Blocking on the main thread/.test(text)) console.warn(text);
    },
  });
  return new Tarvelin(m, build, max);
}

// Request slots, in the order of tarvelin_wasm.cc.
const SLOTS = [
  'position', 'centerX', 'centerY', 'angle', 'tilt', 'hasNormal', 'normalX', 'normalY', 'normalZ',
  'zoom', 'width', 'height', 'mirrorX', 'mirrorY', 'fill', 'unbounded', 'slabThickness', 'slabMode',
  'phantom', 'checked', 'frame', 'hasAt', 'atX', 'atY', 'atZ',
];
// Coordinate frames of positions, centres, normals, curves and `at`, in the
// order of the toolkit's Frame.
export const FRAMES = Object.freeze(['lps', 'ras', 'voxel-mm']);
const NUMBER_OPTIONS = ['position', 'centerX', 'centerY', 'angle', 'tilt', 'zoom', 'width', 'height',
  'fill', 'slabThickness'];
const BOOLEAN_OPTIONS = ['mirrorX', 'mirrorY', 'unbounded', 'phantom', 'checked'];
const VIEW_OPTIONS = new Set(['kind', ...NUMBER_OPTIONS, ...BOOLEAN_OPTIONS, 'normal', 'curve', 'slabMode', 'frame', 'at']);

function isVec(v, n) {
  return (Array.isArray(v) || ArrayBuffer.isView(v)) && v.length === n &&
    Array.prototype.every.call(v, (x) => typeof x === 'number');
}

// The window as {width, level}: a preset name, "WIDTH,LEVEL" or an object.
export function parseWindow(window) {
  if (typeof window === 'string') {
    if (Object.hasOwn(WINDOW_PRESETS, window)) return WINDOW_PRESETS[window];
    const m = /^\s*([^,]+),([^,]+)$/.exec(window);
    const number = /^\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;
    if (m && number.test(m[1]) && number.test(m[2])) {
      const w = { width: Number(m[1]), level: Number(m[2]) };
      if (w.width > 0 && Number.isFinite(w.width) && Number.isFinite(w.level)) return w;
    }
    throw new TarvelinError(
      `unknown window '${window}' (brain, bone, lung, soft, or WIDTH,LEVEL with WIDTH > 0)`);
  }
  if (window != null && typeof window === 'object' && typeof window.width === 'number' &&
      typeof window.level === 'number' && window.width > 0 && Number.isFinite(window.width) &&
      Number.isFinite(window.level))
    return { width: window.width, level: window.level };
  throw new TarvelinError('window must be a preset name, "WIDTH,LEVEL" or {width, level} with width > 0');
}

// A view as the flat numbers the module reads: { kind, slots: Float64Array
// (NaN for unset), curve: [x, y, ...] }. Throws TarvelinError for options
// that are not a view's.
export function encodeView(view) {
  if (view == null || typeof view !== 'object') throw new TarvelinError('view must be an object');
  for (const k of Object.keys(view))
    if (!VIEW_OPTIONS.has(k)) throw new TarvelinError(`unknown view option '${k}'`);
  const kind = view.kind ?? 'axial';
  if (typeof kind !== 'string' || !VIEW_KINDS.includes(kind))
    throw new TarvelinError(`unknown view kind '${kind}'`);
  const s = new Float64Array(SLOTS.length).fill(NaN);
  for (const k of NUMBER_OPTIONS) {
    const v = view[k];
    if (v === undefined || v === null) continue;
    if (typeof v !== 'number') throw new TarvelinError(`view option '${k}' must be a number`);
    s[SLOTS.indexOf(k)] = v;
  }
  for (const k of BOOLEAN_OPTIONS) {
    const v = view[k];
    if (v !== undefined && typeof v !== 'boolean') throw new TarvelinError(`view option '${k}' must be true or false`);
    s[SLOTS.indexOf(k)] = v === undefined ? (k === 'checked' ? 1 : 0) : Number(v);
  }
  s[SLOTS.indexOf('hasNormal')] = 0;
  if (view.normal != null) {
    if (!isVec(view.normal, 3)) throw new TarvelinError("view option 'normal' must be three numbers");
    s.set([1, ...view.normal], SLOTS.indexOf('hasNormal'));
  }
  const mode = view.slabMode ?? 'mip';
  if (!SLAB_MODES.includes(mode)) throw new TarvelinError(`unknown slab mode '${mode}' (mip, minip, mean)`);
  s[SLOTS.indexOf('slabMode')] = SLAB_MODES.indexOf(mode);
  const frame = view.frame ?? 'voxel-mm';
  if (!FRAMES.includes(frame)) throw new TarvelinError(`unknown coordinate frame '${frame}' (lps, ras, voxel-mm)`);
  s[SLOTS.indexOf('frame')] = FRAMES.indexOf(frame);
  s[SLOTS.indexOf('hasAt')] = 0;
  if (view.at != null) {
    if (!isVec(view.at, 3)) throw new TarvelinError("view option 'at' must be three numbers");
    s.set([1, ...view.at], SLOTS.indexOf('hasAt'));
  }
  const curve = view.curve ?? [];
  if (!Array.isArray(curve) || !curve.every((p) => isVec(p, 2)))
    throw new TarvelinError("view option 'curve' must be a list of [x, y] points in mm");
  return { kind, slots: s, curve: curve.flat() };
}

function makeImageData(width, height, into) {
  if (into != null) {
    if (into.width !== width || into.height !== height)
      throw new TarvelinError(`ImageData of ${into.width} x ${into.height} given for a ${width} x ${height} frame`);
    return into;
  }
  if (typeof ImageData === 'function') return new ImageData(width, height);
  // node: the same shape as the DOM's ImageData.
  return { width, height, colorSpace: 'srgb', data: new Uint8ClampedArray(width * height * 4) };
}

export class Tarvelin {
  #m;
  #slots;  // kSlotCount doubles, reused by every render

  constructor(m, build, maxThreads) {
    this.#m = m;
    this.#slots = m._malloc(SLOTS.length * 8);
    // The kernel level the module runs: 'simd128' or 'scalar'.
    this.level = m.UTF8ToString(m._tv_level());
    // The build: 'simd128-threads', 'simd128' or 'scalar'.
    this.build = build;
    // The most threads a render can take (1 without threads).
    this.maxThreads = maxThreads;
    Object.freeze(this);
    this.setThreads(maxThreads);
  }

  // The threads each render takes, this one included.
  get threads() {
    return this.#m._tv_threads();
  }

  // Renders with n threads from now on (1 to maxThreads): the results are
  // the same for every n, to the bit.
  setThreads(n) {
    if (!Number.isInteger(n) || n < 1 || n > this.maxThreads)
      throw new TarvelinError(`threads must be a whole number from 1 to ${this.maxThreads}`);
    if (!this.#m._tv_set_threads(n, this.maxThreads)) throw this.#error();
  }

  // The module's exports, for the caller that wants the raw eleven
  // (m._MprMag(dst, src, params), pointers into m.HEAP16).
  get raw() {
    return heap(this.#m);
  }

  #error() {
    return new TarvelinError(this.#m.UTF8ToString(this.#m._tv_last_error()));
  }

  // A zero-filled volume of geometry.size voxels, to fill through voxels().
  // geometry: { size: [columns, rows, slices], spacing: [x, y, z] mm,
  //             origin?: [x, y, z], direction?: 9 numbers (row-major, columns
  //             are the axes), slicePositions?: mm of each slice from slice 0 }
  allocateVolume(geometry) {
    if (geometry == null || typeof geometry !== 'object') throw new TarvelinError('geometry must be an object');
    const { size, spacing, origin = [0, 0, 0], direction = [1, 0, 0, 0, 1, 0, 0, 0, 1] } = geometry;
    if (!isVec(size, 3)) throw new TarvelinError('volume size must be three whole numbers of at least 1');
    if (!isVec(spacing, 3)) throw new TarvelinError('voxel spacing must be three positive numbers');
    if (!isVec(origin, 3) || !isVec(direction, 9))
      throw new TarvelinError('volume origin must be 3 numbers and direction 9');
    const m = this.#m;
    const g = m._malloc(15 * 8);
    heap(m).HEAPF64.set([...spacing, ...origin, ...direction], g >> 3);
    const handle = m._tv_volume_new(size[0], size[1], size[2], g);
    m._free(g);
    if (!handle) throw this.#error();
    const v = new Volume(this, m, handle, geometry);
    if (geometry.slicePositions != null) {
      try {
        v.setSlicePositions(geometry.slicePositions);
      } catch (e) {
        v.free();
        throw e;
      }
    }
    return v;
  }

  // A volume holding a copy of voxels (Int16Array of columns x rows x slices,
  // slice after slice, row after row).
  createVolume(voxels, geometry) {
    if (!(voxels instanceof Int16Array)) throw new TarvelinError('voxels must be an Int16Array');
    const v = this.allocateVolume(geometry);
    const n = v.size[0] * v.size[1] * v.size[2];
    if (voxels.length !== n) {
      v.free();
      throw new TarvelinError(`voxels: ${voxels.length} given for a volume of ${v.size.join(' x ')} = ${n}`);
    }
    v.voxels().set(voxels);
    return v;
  }

  // The built-in phantom of the tarvelin command (default 256 x 256 x 160 at
  // 0.9 x 0.9 x 1.5 mm).
  phantom({ size = [256, 256, 160], spacing = [0.9, 0.9, 1.5] } = {}) {
    if (!isVec(size, 3)) throw new TarvelinError('phantom size must be three whole numbers from 2 to 4096');
    if (!isVec(spacing, 3)) throw new TarvelinError('voxel spacing must be three positive numbers');
    const handle = this.#m._tv_phantom(size[0], size[1], size[2], spacing[0], spacing[1], spacing[2]);
    if (!handle) throw this.#error();
    return new Volume(this, this.#m, handle, { size, spacing });
  }

  // Window/level of a frame to 8-bit grey (Uint8Array, one byte a pixel),
  // exactly as the toolkit's ApplyWindow.
  applyWindow(frame, window, into) {
    return this.#windowFrame(frame, parseWindow(window), 1, into);
  }

  // The same as an ImageData (grey in R, G and B, alpha 255).
  toImageData(frame, window, into) {
    return this.#windowFrame(frame, parseWindow(window), 4, into);
  }

  // The same into the top left of image, an ImageData at least as large
  // as the frame (its other pixels are left as they are): for a caller that
  // keeps one image for frames whose size changes.
  windowIntoImage(frame, window, image) {
    const w = parseWindow(window);
    if (image == null || !(image.data instanceof Uint8ClampedArray) || image.width < frame.width || image.height < frame.height ||
        image.data.length < image.width * image.height * 4)
      throw new TarvelinError(`ImageData of ${image?.width} x ${image?.height} is smaller than the ${frame.width} x ${frame.height} frame`);
    return this.#windowFrame(frame, w, 4, image, true);
  }

  #windowFrame(frame, w, channels, into, topLeft = false) {
    const n = frame.width * frame.height;
    if (!(frame.pixels instanceof Int16Array) || frame.pixels.length < n)
      throw new TarvelinError('frame must have width, height and Int16Array pixels');
    const m = this.#m;
    const src = m._malloc(Math.max(1, n * 2));
    const dst = m._malloc(Math.max(1, n * channels));
    try {
      heap(m).HEAP16.set(frame.pixels.subarray(0, n), src >> 1);
      return this._windowAt(src, n, frame.width, frame.height, w, channels, into, dst, topLeft);
    } finally {
      m._free(src);
      m._free(dst);
    }
  }

  // Windows n pixels at src into dst (module memory) and copies them out;
  // topLeft: into the top left of into, an image at least as large.
  _windowAt(src, n, width, height, w, channels, into, dst, topLeft = false) {
    const m = this.#m;
    if (!m._tv_window(src, n, w.width, w.level, dst, channels)) throw this.#error();
    const bytes = heap(m).HEAPU8.subarray(dst, dst + n * channels);
    if (topLeft) {
      const row = width * 4;
      if (into.width === width) into.data.set(bytes);
      else for (let y = 0; y < height; ++y) into.data.set(bytes.subarray(y * row, y * row + row), y * into.width * 4);
      return into;
    }
    if (channels === 4) {
      const img = makeImageData(width, height, into);
      img.data.set(bytes);
      return img;
    }
    if (into != null) {
      if (!(into instanceof Uint8Array) || into.length < n)
        throw new TarvelinError(`output Uint8Array of ${into?.length} bytes is smaller than the ${width} x ${height} frame`);
      into.set(bytes);
      return into.subarray(0, n);
    }
    return bytes.slice();
  }

  _renderRaw(handle, view, geometry = false) {
    const { kind, slots: s, curve } = encodeView(view);
    const m = this.#m;
    heap(m).HEAPF64.set(s, this.#slots >> 3);
    const kindBytes = m.lengthBytesUTF8(kind) + 1;
    const kindPtr = m._malloc(kindBytes);
    m.stringToUTF8(kind, kindPtr, kindBytes);
    const curvePtr = m._malloc(Math.max(1, curve.length * 8));
    heap(m).HEAPF64.set(curve, curvePtr >> 3);
    const image = m._tv_render(handle, kindPtr, this.#slots, curvePtr, curve.length / 2, geometry ? 1 : 0);
    m._free(kindPtr);
    m._free(curvePtr);
    if (!image) throw this.#error();
    return image;
  }

  _frame(image, into) {
    const m = this.#m;
    const width = m._tv_image_width(image), height = m._tv_image_height(image);
    const n = width * height;
    const ptr = m._tv_image_pixels(image);
    const src = heap(m).HEAP16.subarray(ptr >> 1, (ptr >> 1) + n);
    let pixels;
    if (into != null) {
      if (!(into instanceof Int16Array)) throw new TarvelinError('into must be an Int16Array');
      if (into.length < n)
        throw new TarvelinError(`output Int16Array of ${into.length} voxels is smaller than the ${width} x ${height} frame`);
      pixels = into.subarray(0, n);
      pixels.set(src);
    } else {
      pixels = src.slice();
    }
    const frame = { width, height, spacingX: m._tv_image_spacing_x(image), spacingY: m._tv_image_spacing_y(image), pixels };
    const geometry = m.UTF8ToString(m._tv_image_geometry(image));
    if (geometry) frame.geometry = JSON.parse(geometry);
    return frame;
  }
}

export class Volume {
  #tv;
  #m;
  #handle;

  constructor(tv, m, handle, geometry) {
    this.#tv = tv;
    this.#m = m;
    this.#handle = handle;
    this.size = Object.freeze(Array.from(geometry.size));
    this.spacing = Object.freeze(Array.from(geometry.spacing));
  }

  #live() {
    if (!this.#handle) throw new TarvelinError('the volume has been freed');
    return this.#handle;
  }

  get freed() {
    return !this.#handle;
  }

  // The voxels in module memory, to read or fill in place. The view is valid
  // until the module's memory next grows (any later allocation): take a new
  // one after each render.
  voxels() {
    const h = this.#live();
    const p = this.#m._tv_volume_voxels(h) >> 1;
    return heap(this.#m).HEAP16.subarray(p, p + this.size[0] * this.size[1] * this.size[2]);
  }

  // Uneven slice gaps: the position (mm along the stack axis, from slice 0)
  // of every slice; [] for even spacing.
  setSlicePositions(positions) {
    const h = this.#live();
    if (!(Array.isArray(positions) || ArrayBuffer.isView(positions)))
      throw new TarvelinError('slice positions must be a list of numbers');
    const m = this.#m;
    const p = m._malloc(Math.max(1, positions.length * 8));
    heap(m).HEAPF64.set(positions, p >> 3);
    const ok = m._tv_volume_set_slice_positions(h, p, positions.length);
    m._free(p);
    if (!ok) throw new TarvelinError(m.UTF8ToString(m._tv_last_error()));
  }

  // Renders a view into a frame { width, height, spacingX, spacingY,
  // pixels: Int16Array }. view: { kind, position, centerX, centerY, angle,
  // tilt, normal, curve, zoom, width, height, mirrorX, mirrorY, fill,
  // unbounded, slabThickness, slabMode, phantom, checked, frame, at } as the
  // toolkit's ViewRequest (mm and degrees; unset fields take its defaults).
  // options.into: an Int16Array to write the pixels to (its first
  // width * height voxels); options.geometry: also give frame.geometry,
  // where the view lies in the patient (the toolkit's GeometryJson: origin,
  // row_direction, column_direction ... in LPS mm).
  render(view, { into, geometry = false } = {}) {
    const image = this.#tv._renderRaw(this.#live(), view, geometry);
    try {
      return this.#tv._frame(image, into);
    } finally {
      this.#m._tv_image_free(image);
    }
  }

  // The window the volume opens with when none is asked for, as the command,
  // the viewer and Python pick it (the toolkit's DefaultWindow): the file's
  // own window [width, level] unless it would show most of the body at full
  // white or black, the brain preset for CT in Hounsfield units, else the
  // automatic window (0.5th to 99.5th percentile inside the body). Returns
  // { width, level, source }.
  defaultWindow({ modality = '', hounsfield = false, window = null } = {}) {
    const h = this.#live();
    if (window !== null && !isVec(window, 2))
      throw new TarvelinError('window must be [width, level]');
    const m = this.#m;
    const out = m._malloc(16);
    const name = m._malloc(m.lengthBytesUTF8(String(modality)) + 1);
    m.stringToUTF8(String(modality), name, m.lengthBytesUTF8(String(modality)) + 1);
    try {
      const why = m._tv_default_window(h, name, hounsfield ? 1 : 0, window ? window[0] : 0, window ? window[1] : 0, out);
      if (!why) throw new TarvelinError(m.UTF8ToString(m._tv_last_error()));
      const [width, level] = heap(m).HEAPF64.subarray(out >> 3, (out >> 3) + 2);
      return { width, level, source: m.UTF8ToString(why) };
    } finally {
      m._free(out);
      m._free(name);
    }
  }

  // Renders a view windowed to an ImageData (into: one of the same size to
  // reuse).
  renderImage(view, window = 'soft', { into } = {}) {
    const w = parseWindow(window);
    const m = this.#m;
    const image = this.#tv._renderRaw(this.#live(), view);
    let dst = 0;
    try {
      const width = m._tv_image_width(image), height = m._tv_image_height(image);
      const n = width * height;
      dst = m._malloc(Math.max(1, n * 4));
      return this.#tv._windowAt(m._tv_image_pixels(image), n, width, height, w, 4, into, dst);
    } finally {
      if (dst) m._free(dst);
      m._tv_image_free(image);
    }
  }

  // A frame of the viewer (`tarvelin view`), rendered here by the server's
  // own code: params are the /api/frame query parameters (an object, arrays
  // joined with commas as the page sends them, or URLSearchParams). Returns
  // { meta, pixels }: meta is the server's X-Tarvelin-Frame header, pixels a
  // Uint8Array (fmt u8) or Int16Array (fmt i16) of meta.w x meta.h. Errors
  // are the server's messages (400 and 422 alike).
  renderFrameRequest(params) {
    const h = this.#live();
    const entries = params instanceof URLSearchParams ? [...params.entries()]
      : Object.entries(params).filter(([, v]) => v !== undefined && v !== null)
        .map(([k, v]) => [k, Array.isArray(v) ? v.flat().join(',') : String(v)]);
    const text = entries.map(([k, v]) => `${k}\n${v}\n`).join('');
    const m = this.#m;
    const bytes = m.lengthBytesUTF8(text) + 1;
    const q = m._malloc(bytes);
    m.stringToUTF8(text, q, bytes);
    const image = m._tv_view_frame(h, q);
    m._free(q);
    if (!image) throw new TarvelinError(m.UTF8ToString(m._tv_last_error()));
    try {
      const meta = JSON.parse(m.UTF8ToString(m._tv_image_geometry(image)));
      const n = meta.w * meta.h;
      const gray = m._tv_image_gray(image);
      const pixels = gray ? heap(m).HEAPU8.slice(gray, gray + n)
        : heap(m).HEAP16.slice(m._tv_image_pixels(image) >> 1, (m._tv_image_pixels(image) >> 1) + n);
      return { meta, pixels };
    } finally {
      m._tv_image_free(image);
    }
  }

  // Releases the module memory of the volume; later calls throw.
  free() {
    if (this.#handle) this.#m._tv_volume_free(this.#handle);
    this.#handle = 0;
  }
}
