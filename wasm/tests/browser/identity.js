// In the browser: every request of the table, at both levels and in the
// threaded build (the page is cross-origin isolated; 4 threads, then 3), on
// the phantom and on a volume from an Int16Array, must give the native
// frames byte for byte (int16, windowed, and an ImageData drawn on a canvas
// and read back). The result goes back to the test as JSON (POST /result).
import { defaultThreads, load, simd128Supported, threadsSupported } from '/pkg/tarvelin.js';

const failures = [];
const levels = [];
let frames = 0;

function equalBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

async function bytes(url) {
  const r = await fetch(url);
  if (!r.ok) throw new Error(`${url}: HTTP ${r.status}`);
  return new Uint8Array(await r.arrayBuffer());
}

async function check(tv, volName, vol, plan) {
  const ctx = document.getElementById('c').getContext('2d', { willReadFrequently: true });
  for (const [name, view] of plan.cases) {
    const want = plan.native[volName][name];
    const where = `${tv.build} (${tv.threads} threads) ${volName} ${name}`;
    if (want.error !== undefined) {
      try {
        vol.render(view);
        failures.push(`${where}: rendered, native says '${want.error}'`);
      } catch (e) {
        if (e.name !== 'TarvelinError' || e.message !== want.error)
          failures.push(`${where}: '${e.message}', native '${want.error}'`);
      }
      continue;
    }
    const nat = await bytes(`/native/${volName}/${name}.bin`);
    const n = want.width * want.height;
    const f = vol.render(view);
    if (f.width !== want.width || f.height !== want.height) {
      failures.push(`${where}: ${f.width} x ${f.height}, native ${want.width} x ${want.height}`);
      continue;
    }
    // x86 and WebAssembly are both little-endian, as the .bin files.
    if (!equalBytes(new Uint8Array(f.pixels.buffer, f.pixels.byteOffset, 2 * n), nat.subarray(8, 8 + 2 * n)))
      failures.push(`${where}: int16 pixels differ`);
    const gray = nat.subarray(8 + 2 * n, 8 + 3 * n);
    const img = vol.renderImage(view, plan.window);
    if (!(img instanceof ImageData)) failures.push(`${where}: not an ImageData`);
    const canvas = ctx.canvas;
    canvas.width = img.width;
    canvas.height = img.height;
    ctx.putImageData(img, 0, 0);
    const back = ctx.getImageData(0, 0, img.width, img.height).data;
    let bad = -1;
    for (let i = 0; i < n && bad < 0; ++i)
      if (back[4 * i] !== gray[i] || back[4 * i + 1] !== gray[i] || back[4 * i + 2] !== gray[i] || back[4 * i + 3] !== 255) bad = i;
    if (bad >= 0) failures.push(`${where}: canvas pixel ${bad} is ${Array.from(back.subarray(4 * bad, 4 * bad + 4))}, native grey ${gray[bad]}`);
    ++frames;
  }
}

async function main() {
  const plan = await (await fetch('/cases.json')).json();
  const field = new Int16Array((await bytes('/field.raw')).buffer);
  const auto = await load();
  if (auto.build !== (threadsSupported() && defaultThreads() > 1 ? 'simd128-threads' : simd128Supported() ? 'simd128' : 'scalar'))
    failures.push(`auto loaded ${auto.build}`);
  for (const [level, threads] of [['simd128', 1], ['scalar', 1], ['simd128-threads', 4], ['simd128-threads', 3]]) {
    const tv = await load({ level, threads: 4 });
    tv.setThreads(threads);
    if (tv.threads !== threads) failures.push(`${level}: ${tv.threads} threads, set ${threads}`);
    levels.push(tv.build);
    for (const [volName, make] of [['phantom', () => tv.phantom(plan.phantom)], ['field', () => tv.createVolume(field, plan.field)]]) {
      const vol = make();
      try {
        await check(tv, volName, vol, plan);
      } finally {
        vol.free();
      }
    }
  }
}

main()
  .catch((e) => failures.push(`page error: ${e && e.stack ? e.stack : e}`))
  .finally(() => fetch('/result', {
    method: 'POST',
    body: JSON.stringify({ failures, levels, frames, simd128: simd128Supported(), isolated: crossOriginIsolated,
      threads: threadsSupported(), userAgent: navigator.userAgent }),
  }));
