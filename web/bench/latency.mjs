// Latency of `tarvelin view` in Chromium: time from an input event (wheel,
// key, click, drag) to the painted frame, over 100 positions per view, on a
// 512x512x300 phantom; beside it the server's render time and the transfer.
// Not a test: run it on a quiet machine (see docs/viewer.md).
//
//   node web/bench/latency.mjs [--positions 100] [--size 512,512,300] [--input FILE ...]
//                              [--wasm build/wasm-pkg | --server]   (the page renders
//                              where the command finds the package; --server: --no-wasm)
//                              [--chromium-flags "..."] [--only REGEX]
//                              [--measurements N]  (N distances on the axial, sagittal
//                              and coronal planes the runs start from, drawn on every paint there)
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { launchBrowser, openViewer, pagePoint, settle, startViewer, TARVELIN } from '../test/harness.mjs';

const argv = process.argv.slice(2);
const opt = (name, def) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : def; };
const positions = Number(opt('--positions', 100));
const size = opt('--size', '512,512,300');
const input = opt('--input', null);
const wasm = opt('--wasm', null);
// Extra Chromium switches, e.g. --chromium-flags "--disable-frame-rate-limit"; rows by name: --only REGEX.
const chromiumFlags = opt('--chromium-flags', '').split(/\s+/).filter(Boolean);
const only = new RegExp(opt('--only', '.'));
const server = argv.includes('--server');
const measurements = Number(opt('--measurements', 0));
const viewerArgs = [...(input ? ['--input', input] : ['--phantom-size', size]), ...(wasm ? ['--wasm', wasm] : []), ...(server ? ['--no-wasm'] : [])];

// Half the steps go forward, then back, so that a run stays inside the volume.
const back = (k) => Math.floor(k / Math.max(1, Math.floor(positions / 2))) % 2 === 1;
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))]; };

async function measure(page, panel, count, act) {
  const rows = [];
  for (let k = 0; k < count; ++k) {
    const n0 = await page.evaluate(() => window.tarvelin.stats.length);
    await act(k);
    await page.waitForFunction((i, n) => window.tarvelin.stats.slice(n).some((r) => r.panel === i), { polling: 'raf', timeout: 20000 }, panel, n0);
    await settle(page);
    const recs = await page.evaluate((i, n) => window.tarvelin.stats.slice(n).filter((r) => r.panel === i), panel, n0);
    rows.push(row(recs[recs.length - 1]));
  }
  return rows;
}

// One input's times from the page's record of the frame that showed it.
function row(r) {
  return {
    total: r.painted - r.input,
    dispatch: r.handled - r.input,
    render: r.renderMs,
    // Request sent to last byte received, less the render: queueing, HTTP and the copy.
    transfer: r.body - r.request - r.renderMs,
    paint: r.painted - r.body,
    // Resource timing splits the transfer: the server and the browser's
    // network stack up to the last byte, then handing the body to the page.
    network: r.net ? r.net[2] - r.request - r.renderMs : NaN,
    delivery: r.net ? r.body - r.net[2] : NaN,
  };
}

function summary(name, rows, frame) {
  const col = (k) => rows.map((r) => r[k]);
  const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-').padStart(6);
  return `| ${name.padEnd(26)} | ${`${frame.w}x${frame.h}`.padEnd(9)} | ${f(pct(col('total'), 50))} | ${f(pct(col('total'), 95))} | ${f(pct(col('render'), 50))} | ${f(pct(col('render'), 95))} | ${f(pct(col('dispatch'), 50))} | ${f(pct(col('transfer'), 50))} | ${f(pct(col('network'), 50))} | ${f(pct(col('delivery'), 50))} | ${f(pct(col('paint'), 50))} |`;
}

const viewer = await startViewer(viewerArgs);
const browser = await launchBrowser(chromiumFlags.length ? chromiumFlags : undefined);
const lines = [];
try {
  const page = await openViewer(browser, viewer, { width: 1600, height: 1000 });
  // The page renders itself where the command serves the package: measured once it does.
  if (await page.evaluate(() => window.tarvelin.state.info.client.available)) {
    await page.waitForFunction(() => window.tarvelin.mode() === 'client', { timeout: 120000 });
    await settle(page);
  }
  const mode = await page.$eval('#mode', (e) => e.textContent);
  if (measurements > 0) {
    // Distances laid in patient LPS on the planes the views show, a third on each.
    await page.evaluate((n) => {
      const t = window.tarvelin, unit = (a) => { const l = Math.hypot(...a); return a.map((x) => x / l); };
      for (let k = 0; k < n; ++k) {
        const f = t.frame(k % 3), g = f.lps, col = unit(g.col), row = unit(g.row);
        const at = (u, v) => g.origin.map((o, j) => o + u * g.col[j] + v * g.row[j]);
        const normal = unit([col[1] * row[2] - col[2] * row[1], col[2] * row[0] - col[0] * row[2], col[0] * row[1] - col[1] * row[0]]);
        const a = at(f.w * (0.2 + 0.05 * k), f.h * 0.3), b = at(f.w * (0.4 + 0.05 * k), f.h * 0.6);
        t.annotations.add({ tool: 'distance', label: '', points: [a, b], plane: { origin: g.origin, col, row, normal }, view: null, values: { length: Math.hypot(...a.map((x, j) => x - b[j])) } });
      }
    }, measurements);
    await settle(page);
  }
  // The mouse rests on the view (moved there once per view).
  const centre = (i) => page.evaluate((j) => { const r = document.querySelectorAll('.panel canvas.overlay')[j].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; }, i);
  let rested = -1;
  const rest = async (i) => { if (rested !== i) { const c = await centre(i); await page.mouse.move(c[0], c[1]); rested = i; } };
  const wheelOver = (i) => async (k) => {
    await rest(i);
    await page.mouse.wheel({ deltaY: back(k) ? -100 : 100 });
  };
  // The same wheel step made by the page itself: a WheelEvent dispatched on
  // the view, stamped when it is made, so the browser's own delivery of
  // input (through the DevTools protocol here) is left out.
  const pageWheelOver = (i) => async (k) => {
    await rest(i);
    await page.evaluate((j, dy) => {
      const c = document.querySelectorAll('.panel canvas.overlay')[j], r = c.getBoundingClientRect();
      c.dispatchEvent(new WheelEvent('wheel', { deltaY: dy, deltaMode: 0, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true }));
    }, i, back(k) ? -100 : 100);
  };
  const frame = (i) => page.evaluate((j) => window.tarvelin.frame(j), i);
  const results = [];
  const run = async (name, panel, act, count = positions) => {
    if (!only.test(name)) return;
    await settle(page);
    // The page keeps its last 5000 records: a row starts from none.
    await page.evaluate(() => window.tarvelin.stats.splice(0));
    const rows = await measure(page, panel, count, act);
    results.push(summary(name, rows, await frame(panel)));
    console.error(results[results.length - 1]);
  };

  // A wheel turned steadily, one step every `period` ms, as a hand turns
  // it: the steps go through the browser's input path one after the other
  // with no call of the harness between them (the rows above wait for each
  // frame through the DevTools protocol before the next step, and the
  // browser then holds the next wheel event back for up to two frames).
  const steady = async (name, i, period = 50) => {
    if (!only.test(name)) return;
    await rest(i);
    await settle(page);
    await page.evaluate(() => window.tarvelin.stats.splice(0));
    const n0 = 0;
    const t0 = performance.now();
    for (let k = 0; k < positions; ++k) {
      const wait = t0 + k * period - performance.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      await page.mouse.wheel({ deltaY: back(k) ? -100 : 100 });
    }
    await settle(page);
    const recs = await page.evaluate((j, n) => window.tarvelin.stats.slice(n).filter((r) => r.panel === j), i, n0);
    results.push(summary(`${name}`, recs.map(row), await frame(i)) + (recs.length < positions ? ` ${recs.length} frames for ${positions} steps` : ''));
    console.error(results[results.length - 1]);
  };

  // Arrow keys step like the wheel; the browser hands key events to the page
  // at once, wheel events only some 30 ms after their time stamp.
  const keyOver = (i) => async (k) => {
    await rest(i);
    await page.keyboard.press(back(k) ? 'ArrowDown' : 'ArrowUp');
  };
  await run('axial (wheel)', 0, wheelOver(0));
  await run('axial (page wheel)', 0, pageWheelOver(0));
  await run('axial (arrow keys)', 0, keyOver(0));
  await steady('axial (wheel, 20/s)', 0);
  await steady('sagittal (wheel, 20/s)', 1);
  await steady('coronal (wheel, 20/s)', 2);
  await run('sagittal (wheel)', 1, wheelOver(1));
  await run('sagittal (page wheel)', 1, pageWheelOver(1));
  await run('coronal (wheel)', 2, wheelOver(2));
  await run('coronal (page wheel)', 2, pageWheelOver(2));
  await run('sagittal (arrow keys)', 1, keyOver(1));
  await run('coronal (arrow keys)', 2, keyOver(2));
  // A double-oblique plane: the sagittal plane turned 30 degrees about z and 15 about y.
  await page.evaluate(() => {
    const t = window.tarvelin.state, a = 30 * Math.PI / 180, b = 15 * Math.PI / 180;
    t.normals.sagittal = [Math.cos(a) * Math.cos(b), Math.sin(a) * Math.cos(b), Math.sin(b)];
    window.tarvelin.setPoint(t.point);
  });
  await run('tilted, double oblique (wheel)', 1, wheelOver(1));
  await run('tilted (page wheel)', 1, pageWheelOver(1));
  await steady('tilted (wheel, 20/s)', 1);
  await page.evaluate(() => window.tarvelin.resetPlanes());
  await page.evaluate(() => { window.tarvelin.state.views[1].slab = 10; window.tarvelin.state.views[1].mode = 'mip'; });
  await run('sagittal 10 mm MIP (wheel)', 1, wheelOver(1));
  await run('10 mm MIP (page wheel)', 1, pageWheelOver(1));
  await steady('10 mm MIP (wheel, 20/s)', 1);
  await page.evaluate(() => { window.tarvelin.state.views[1].slab = 0; });
  await page.evaluate(() => window.tarvelin.resetPlanes());
  await page.evaluate(() => window.tarvelin.selectFourth('oblique'));
  // The oblique view scrolled along its normal (the other views follow the point).
  await run('oblique (wheel)', 3, wheelOver(3));
  await run('oblique (page wheel)', 3, pageWheelOver(3));
  await run('oblique (arrow keys)', 3, keyOver(3));
  await steady('oblique (wheel, 20/s)', 3);
  const axial = await frame(0);
  await run('oblique (click in axial)', 3, async (k) => {
    // A diagonal path: each click lands off both crosshair lines (a click on a line away from its centre would rotate it).
    const t = (k % 50) / 50;
    const [x, y] = await pagePoint(page, 0, axial.w * (0.35 + 0.3 * t), axial.h * (0.3 + 0.4 * t));
    await page.mouse.click(x, y);
    rested = -1;
  });
  await page.evaluate(() => window.tarvelin.selectFourth('curved'));
  await settle(page);
  const curveHas = await page.evaluate(() => window.tarvelin.state.curve.length);
  if (curveHas >= 2) {
    await page.keyboard.press('c');
    const q = await page.evaluate(() => window.tarvelin.state.curve[Math.floor(window.tarvelin.state.curve.length / 2)]);
    const [px, py] = await pagePoint(page, 0, (q[0] - axial.origin[0]) / axial.col[0], (q[1] - axial.origin[1]) / axial.row[1]);
    await page.mouse.move(px, py);
    await page.mouse.down();
    await run('curved (drag a point)', 3, async (k) => { await page.mouse.move(px, py + 2 * (k % 20) - 20); });
    await page.mouse.up();
    await page.keyboard.press('Escape');
  }
  await page.evaluate(() => { window.tarvelin.selectFourth('tilted'); window.tarvelin.setFormat('i16'); });
  await run('axial (wheel), int16 frames', 0, wheelOver(0));
  await page.evaluate(() => window.tarvelin.setFormat('u8'));
  // Frame formats: the same 1:1 axial frame as int16 (windowed in the page)
  // and as 8-bit (windowed by the server), fetched back to back.
  const formats = await page.evaluate(async (n) => {
    const t = window.tarvelin, f = t.frame(0).request, out = {};
    for (const fmt of ['i16', 'u8']) {
      const times = [];
      for (let k = 0; k < n; ++k) {
        const req = { ...f, fmt, seq: 1e9 + k, panel: 9 };
        if (fmt === 'u8') req.win = [80, 40];
        const t0 = performance.now();
        await t.obtainFrame(req);
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      out[fmt] = [times[Math.floor(n / 2)], times[Math.floor(n * 0.95)]];
    }
    return out;
  }, positions);
  const cpu = os.cpus()[0].model.replace(/\s+/g, ' ');
  const version = execFileSync(TARVELIN, ['--help'], { encoding: 'utf8' }).split('\n')[0];
  lines.push(`${positions} positions per view, ${input || `phantom ${size.replace(/,/g, 'x')}`}, Chromium headless ${await browser.version()}${chromiumFlags.length ? ' ' + chromiumFlags.join(' ') : ''}, ${os.cpus().length} x ${cpu}; load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}; page 1600x1000 (2x2 layout), ${mode}${measurements ? `, ${measurements} measurements on screen` : ""}; times in ms.`);
  lines.push('');
  lines.push('| view (input) | frame | input to paint p50 | p95 | render p50 | p95 | input dispatch p50 | transfer p50 | of which network p50 | delivery p50 | paint p50 |');
  lines.push('|---|---|---|---|---|---|---|---|---|---|---|');
  lines.push(...results);
  lines.push('');
  lines.push(`Frame fetch alone (axial ${axial.w}x${axial.h}): int16 p50 ${formats.i16[0].toFixed(1)} / p95 ${formats.i16[1].toFixed(1)} ms; 8-bit p50 ${formats.u8[0].toFixed(1)} / p95 ${formats.u8[1].toFixed(1)} ms.`);
  void version;
} finally {
  await browser.close();
  await viewer.stop();
}
console.log(lines.join('\n'));
