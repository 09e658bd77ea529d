// Putting a frame on its panel's canvas: windowing stored values, the
// display transform (fit, zoom, pan, actual pixels), the scratch canvas,
// then the overlay. Each painted frame leaves a record of its times in
// `stats` (the latency benchmark reads them).
import { clamp, panels, state, ui } from './state.js';
import { local } from './frame_source.js';
import { drawOverlay, readout } from './overlays.js';

// Per painted frame: input, handler, request, answer, drawn and on screen.
export const stats = [];

let lut = null, lutKey = '';
function windowLut() {
  const { width, level } = state.window;
  const key = width + '/' + level;
  if (key !== lutKey) {
    // As the toolkit's ApplyWindow: floor((v - lo) * 255 / width + 0.5), clamped.
    lut = new Uint8Array(65536);
    const lo = level - width / 2;
    for (let v = -32768; v < 32768; ++v) lut[v + 32768] = clamp(Math.floor((v - lo) * 255.0 / width + 0.5), 0, 255);
    lutKey = key;
  }
  return lut;
}

export function paint(i, f, req, input, handled) {
  const p = panels[i];
  p.frame = f;
  p.req = req;
  drawFrame(i);
  if (ui.hovered === i && p.mouse) readout(i, ...p.mouse);
  const rec = { panel: i, kind: req.kind, seq: req.seq, input, handled, request: f.timing.request, headers: f.timing.headers, body: f.timing.body, drawn: performance.now(), renderMs: f.renderMs, net: f.timing.net };
  p.paints++;
  requestAnimationFrame(() => {
    rec.painted = performance.now();
    stats.push(rec);
    if (stats.length > 5000) stats.splice(0, stats.length - 5000);
    p.painted = req.seq;
  });
}

// Grey RGBA of a frame (windowed here when it holds stored values) in the
// top left of the panel's ImageData, which is kept while the frames fit in
// it: a new one per frame is a fresh 1.5 MB to clear and collect (2 ms for
// the oblique view, whose size changes with the point).
const GREY_UP = Uint32Array.from({ length: 256 }, (_, g) => (0xff000000 | (g << 16) | (g << 8) | g) >>> 0);
// Inverted: grey g shows as 255 - g.
const GREY_INV = GREY_UP.slice().reverse();
function frameImage(p, f) {
  let img = p.img;
  if (!img || img.width < f.w || img.height < f.h) img = new ImageData(Math.max(f.w, img ? img.width : 0), Math.max(f.h, img ? img.height : 0));
  // Where the page renders, its module windows stored values in half the
  // time of the loop below (the same table).
  if (local !== null && f.fmt !== 'u8') {
    local.tv.windowIntoImage({ width: f.w, height: f.h, pixels: f.pixels }, state.window, img);
    if (state.invert) {
      const px = new Uint32Array(img.data.buffer);
      for (let y = 0; y < f.h; ++y) for (let x = y * img.width, e = x + f.w; x < e; ++x) px[x] ^= 0x00ffffff;
    }
    return img;
  }
  const px = new Uint32Array(img.data.buffer), src = f.pixels, L = f.fmt === 'u8' ? null : windowLut();
  const GREY = state.invert ? GREY_INV : GREY_UP;
  for (let y = 0, stride = img.width; y < f.h; ++y) {
    const o = y * stride, r = y * f.w;
    if (L === null) for (let x = 0; x < f.w; ++x) px[o + x] = GREY[src[r + x]];
    else for (let x = 0; x < f.w; ++x) px[o + x] = GREY[L[src[r + x] + 32768]];
  }
  return img;
}

export function drawFrame(i) {
  const p = panels[i], f = p.frame;
  if (!f) return;
  const key = (f.fmt === 'u8' ? 'u8' : state.window.width + '/' + state.window.level) + (state.invert ? '/inv' : '');
  if (p.built !== f || p.builtKey !== key) {
    p.img = frameImage(p, f);
    p.built = f;
    p.builtKey = key;
    p.offStale = true;
    p.shown = null;
  }
  const W = p.image.width, H = p.image.height, v = state.views[i];
  let s, ox, oy;
  if (f.w === W && f.h === H && p.req.kind === 'axial') {
    s = 1; ox = 0; oy = 0;          // the server zoomed it to this canvas
  } else {
    const fit = Math.min(W / f.w, H / f.h);
    s = v.actual ? 1 : fit * v.zoom;
    ox = (W - s * f.w) / 2 + v.pan[0];
    oy = (H - s * f.h) / 2 + v.pan[1];
    if (v.actual) { ox = Math.round(ox); oy = Math.round(oy); }
  }
  p.display = { s, ox, oy };
  const ctx = p.image.getContext('2d');
  if (s === 1 && ox === 0 && oy === 0 && f.w === W && f.h === H) {
    // The frame covers the canvas pixel for pixel: straight onto it.
    if (p.shown !== p.img) ctx.putImageData(p.img, 0, 0, 0, 0, f.w, f.h);
    p.shown = p.img;
  } else {
    if (p.offStale) {
      // The scratch canvas only grows (resizing one reallocates it: 1 to
      // 2 ms for the oblique view, whose width changes with the point); a
      // smaller frame fills its top left, bordered by one clear column
      // and row so that smoothing has nothing stale to blend in.
      const oc = p.off.getContext('2d');
      if (p.off.width < f.w || p.off.height < f.h) {
        p.off.width = Math.max(p.off.width, f.w + 1);
        p.off.height = Math.max(p.off.height, f.h + 1);
      } else {
        oc.clearRect(f.w, 0, 1, f.h + 1);
        oc.clearRect(0, f.h, f.w + 1, 1);
      }
      oc.putImageData(p.img, 0, 0, 0, 0, f.w, f.h);
      p.offStale = false;
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, W, H);
    ctx.imageSmoothingEnabled = s !== 1 && !v.actual;
    ctx.drawImage(p.off, 0, 0, f.w, f.h, ox, oy, s * f.w, s * f.h);
    p.shown = null;
  }
  drawOverlay(i);
}

export function clearPanel(i) {
  const p = panels[i];
  p.frame = null;
  p.shown = null;
  const ctx = p.image.getContext('2d');
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, p.image.width, p.image.height);
  drawOverlay(i);
}
