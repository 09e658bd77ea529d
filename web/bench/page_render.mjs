// Render times in the page: the viewer's sagittal, coronal and oblique
// requests (as a click in the axial view sends them) rendered by the
// WebAssembly module in Chromium, single-threaded and with 1 to 4 threads
// of the threaded build: the module's own render time (the header's
// renderMs) and the whole renderFrameRequest call, per view. Not a test:
// run it on a quiet machine (docs/viewer.md).
//
//   node web/bench/page_render.mjs [--size 512,512,300] [--reps 80]
import { launchBrowser, openViewer, settle, startViewer } from '../test/harness.mjs';

const argv = process.argv.slice(2);
const opt = (name, def) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : def; };
const size = opt('--size', '512,512,300');
const reps = Number(opt('--reps', 80));

const viewer = await startViewer(['--phantom-size', size]);
const browser = await launchBrowser();
try {
  const page = await openViewer(browser, viewer, { width: 1600, height: 1000 });
  await page.waitForFunction(() => window.tarvelin.mode() === 'client', { timeout: 120000 });
  await page.evaluate(() => window.tarvelin.selectFourth('oblique'));
  await settle(page);
  const mode = await page.$eval('#mode', (e) => e.textContent);
  const rows = await page.evaluate(async (n) => {
    const mod = await import('/wasm/tarvelin.js');
    const t = window.tarvelin, info = t.state.info;
    const reqs = [1, 2, 3].map((i) => ({ ...t.frame(i).request }));
    const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))]; };
    const out = [];
    // Both builds loaded and warmed up first (the engine compiles its
    // optimized code while they run), then the configurations taken in turn,
    // round after round.
    const loaded = {};
    for (const build of ['simd128', 'simd128-threads']) {
      const tv = await mod.load({ level: build, baseUrl: '/wasm/', threads: build === 'simd128' ? undefined : 4 });
      const vol = tv.phantom({ size: info.size, spacing: info.spacing });
      for (let k = 0; k < 3 * n; ++k) for (const r of reqs) vol.renderFrameRequest(r);
      loaded[build] = { tv, vol };
    }
    const configs = [['simd128', 1], ['simd128-threads', 1], ['simd128-threads', 2], ['simd128-threads', 3], ['simd128-threads', 4]];
    const acc = configs.map(() => ({ times: reqs.map(() => ({ render: [], call: [] })), all: [] }));
    const rounds = 4;
    for (let round = 0; round < rounds; ++round) for (const [c, [build, threads]] of configs.entries()) {
      const { tv, vol } = loaded[build];
      tv.setThreads(threads);
      const { times, all } = acc[c];
      for (let k = 0; k < n / rounds; ++k) {
        const t0 = performance.now();
        reqs.forEach((r, j) => {
          const a = performance.now();
          const f = vol.renderFrameRequest(r);
          times[j].call.push(performance.now() - a);
          times[j].render.push(f.meta.renderMs);
        });
        all.push(performance.now() - t0);
      }
    }
    for (const [c, [build, threads]] of configs.entries()) {
      const { times, all } = acc[c];
      out.push({ build, threads, views: reqs.map((r, j) => ({ kind: r.kind, render: [pct(times[j].render, 50), pct(times[j].render, 95)], call: [pct(times[j].call, 50), pct(times[j].call, 95)] })), all: [pct(all, 50), pct(all, 95)] });
    }
    for (const { vol } of Object.values(loaded)) vol.free();
    return { out, hw: navigator.hardwareConcurrency, frames: [1, 2, 3].map((i) => `${t.frame(i).w}x${t.frame(i).h}`) };
  }, reps);
  const f = (v) => v.toFixed(2);
  console.log(`${mode}; phantom ${size}; ${reps} reps; hardwareConcurrency ${rows.hw}; frames ${rows.frames.join(', ')}; ms`);
  console.log('| build | threads | ' + rows.out[0].views.map((v) => `${v.kind} render p50 / call p50`).join(' | ') + ' | three views p50 | p95 |');
  console.log('|---|---|' + rows.out[0].views.map(() => '---|').join('') + '---|---|');
  for (const r of rows.out)
    console.log(`| ${r.build} | ${r.threads} | ` + r.views.map((v) => `${f(v.render[0])} / ${f(v.call[0])}`).join(' | ') + ` | ${f(r.all[0])} | ${f(r.all[1])} |`);
} finally {
  await browser.close();
  await viewer.stop();
}
