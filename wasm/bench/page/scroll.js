// Client-side scroll latency in the browser: a 512 x 512 x 300 CT-sized
// phantom in the module; for each view kind, one frame per scroll step
// (render, window to an ImageData, putImageData on a canvas), timed from the
// step to the pixels on the canvas. Posts p50/p95/max per kind and level.
import { load } from '/pkg/tarvelin.js';

const STEPS = 120;
const KINDS = {
  axial: (i) => ({ kind: 'axial', position: 60 + i, width: 512, height: 512 }),
  sagittal: (i) => ({ kind: 'sagittal', position: 100 + i * 0.7 }),
  coronal: (i) => ({ kind: 'coronal', position: 100 + i * 0.7 }),
  oblique: (i) => ({ kind: 'oblique', centerX: 120 + i * 0.5, centerY: 180, angle: 30 }),
  tilted: (i) => ({ kind: 'tilted', position: 90 + i, tilt: 30, angle: 20 }),
  'tilted-60': (i) => ({ kind: 'tilted', position: 90 + i, tilt: 60, angle: 90 }),
};

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

async function main() {
  const out = { results: [] };
  const ctx = document.getElementById('c').getContext('2d');
  for (const level of ['simd128', 'scalar']) {
    const tv = await load({ level });
    const t0 = performance.now();
    const vol = tv.phantom({ size: [512, 512, 300], spacing: [0.7, 0.7, 1.0] });
    out[`phantom-${level}-ms`] = performance.now() - t0;
    for (const [kind, view] of Object.entries(KINDS)) {
      let img = null;  // reused while the frame keeps its size
      const times = [];
      for (let i = -5; i < STEPS; ++i) {
        const s = performance.now();
        const v = view(Math.abs(i));
        try {
          img = img ? vol.renderImage(v, 'soft', { into: img }) : vol.renderImage(v, 'soft');
        } catch (e) {  // the frame changed size (an oblique line's length)
          img = vol.renderImage(v, 'soft');
        }
        ctx.putImageData(img, 0, 0);
        const e = performance.now();
        if (i >= 0) times.push(e - s);  // the first five warm up
      }
      times.sort((a, b) => a - b);
      out.results.push({ level, kind, frame: `${img.width} x ${img.height}`, p50: pct(times, 0.5), p95: pct(times, 0.95), max: times[times.length - 1] });
    }
    vol.free();
  }
  return out;
}

main().then((r) => fetch('/result', { method: 'POST', body: JSON.stringify(r) }),
  (e) => fetch('/result', { method: 'POST', body: JSON.stringify({ error: String(e && e.stack || e) }) }));
