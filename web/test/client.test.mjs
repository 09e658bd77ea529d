// Rendering in the page: `tarvelin view --wasm PKG` sends the volume once and
// the page renders its frames with the WebAssembly module (the server's own
// frame code), with one thread, and with 4 (?threads=4 in the page's address:
// the threaded build; the server makes the page cross-origin isolated). In
// Debian's headless Chromium: the page says so, every answer carries the
// isolation headers, every view
// kind's frame (pixels and header) equals the server's frame for the same
// request byte for byte, the painted canvas equals the server's 8-bit frame;
// without --wasm the command finds the package installed beside it or in its
// build tree, and with --no-wasm (or no package) the page stays with server
// frames and says so.
//   TARVELIN_WASM_PKG=build/wasm-pkg node --test web/test/client.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, realpathSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, TARVELIN, launchBrowser, openSession, openViewer, pagePoint, paintedPixels, settle, startViewer } from './harness.mjs';


const PKG = path.resolve(process.env.TARVELIN_WASM_PKG || path.join(ROOT, 'build/wasm-pkg'));

// Headers agree exactly but for the last bits of the geometry's numbers (the
// planners' trigonometry comes from glibc in the server and from musl in the
// module); pixels are compared exactly.
function assertSameHeader(got, want, where) {
  const walk = (g, w, at) => {
    if (typeof w === 'number' && typeof g === 'number') {
      assert.ok(g === w || Math.abs(g - w) <= 1e-12 * Math.max(1, Math.abs(w)), `${where}: header ${at}: ${g}, server ${w}`);
    } else if (w !== null && typeof w === 'object') {
      assert.deepEqual(Object.keys(g).sort(), Object.keys(w).sort(), `${where}: header ${at} fields`);
      for (const k of Object.keys(w)) walk(g[k], w[k], `${at}.${k}`);
    } else {
      assert.equal(g, w, `${where}: header ${at}`);
    }
  };
  walk(got, want, 'meta');
}

async function hover(page, i) {
  const c = await page.evaluate((k) => { const r = document.querySelectorAll('.panel canvas.overlay')[k].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; }, i);
  await page.mouse.move(c[0], c[1]);
}

// In the page: the panel's request (as stored values, or as 8-bit in the
// page's window with u8) rendered here and by the server, compared.
async function compareWithServer(page, i, u8 = false) {
  return page.evaluate(async (k, asU8) => {
    const t = window.tarvelin, req = { ...t.frame(k).request };
    if (asU8) { req.fmt = 'u8'; req.win = [t.state.window.width, t.state.window.level]; }
    const local = await window.tarvelin.obtainFrame(req);
    const q = new URLSearchParams();
    for (const [name, v] of Object.entries(req)) if (v !== undefined && v !== null) q.set(name, Array.isArray(v) ? v.flat().join(',') : String(v));
    const res = await fetch('/api/frame?' + q.toString(), { cache: 'no-store' });
    if (!res.ok) return { error: `server ${res.status} ${await res.text()}` };
    const meta = JSON.parse(res.headers.get('X-Tarvelin-Frame'));
    const body = new Uint8Array(await res.arrayBuffer());
    const mine = new Uint8Array(local.pixels.buffer, local.pixels.byteOffset, local.pixels.byteLength);
    let diff = 0;
    for (let j = 0; j < Math.max(body.length, mine.length); ++j) if (body[j] !== mine[j]) ++diff;
    const strip = (m) => { const c = { ...m }; delete c.renderMs; delete c.timing; delete c.pixels; return c; };
    return { kind: req.kind, fmt: req.fmt, bytes: body.length, diff, server: strip(meta), local: strip(local) };
  }, i, u8);
}

// Panel i's painted pixels against the server's 8-bit frame of the same view
// in the page's window (the page renders stored values and windows them as
// it draws): the painted pixels and how many of them differ.
async function paintedAgainstServer(page, i, inverted = false) {
  const painted = await paintedPixels(page, i);
  if (inverted) painted.pixels = painted.pixels.map((g) => 255 - g);
  const server = await page.evaluate(async (k) => {
    const t = window.tarvelin, req = { ...t.frame(k).request, fmt: 'u8', win: [t.state.window.width, t.state.window.level] };
    const q = new URLSearchParams();
    for (const [name, v] of Object.entries(req)) if (v !== undefined && v !== null) q.set(name, Array.isArray(v) ? v.flat().join(',') : String(v));
    return Array.from(new Uint8Array(await (await fetch('/api/frame?' + q.toString())).arrayBuffer()));
  }, i);
  let diff = 0;
  for (let y = 0; y < painted.h; ++y)
    for (let x = 0; x < painted.w; ++x) if (server[y * painted.fw + x] !== painted.pixels[y * painted.w + x]) ++diff;
  return { painted, diff };
}

for (const threads of [1, 4]) describe(`tarvelin view rendering in the page (WebAssembly${threads > 1 ? `, ${threads} threads` : ''})`, () => {
  let session, viewer, browser, page;

  before(async () => {
    assert.ok(existsSync(path.join(PKG, 'tarvelin.js')), `the browser package is missing: ${PKG} (wasm/build.sh)`);
    ({ viewer, browser, page } = session = await openSession(['--wasm', PKG], { query: threads > 1 ? `&threads=${threads}` : '' }));
    await page.waitForFunction(() => window.tarvelin.mode() === 'client', { timeout: 60000 });
    await settle(page);
  });
  after(() => session?.close());

  it('says it renders in the page', async () => {
    const text = await page.$eval('#mode', (e) => e.textContent);
    assert.equal(text, `frames: in the page (WebAssembly simd128${threads > 1 ? `, ${threads} threads` : ''})`);
    assert.deepEqual(page.problems, []);
  });

  it('is cross-origin isolated: every answer says so', async () => {
    const r = await page.evaluate(async () => {
      const out = { isolated: crossOriginIsolated, answers: {} };
      for (const u of ['/', '/viewer.js', '/frames.js', '/frame_source.js', '/tools/index.js', '/wasm/tarvelin.js', '/wasm/tarvelin-simd128-threads.js',
        '/wasm/tarvelin-simd128-threads.worker.js', '/wasm/tarvelin-simd128-threads.wasm', '/api/info',
        '/api/frame?kind=axial&fmt=i16', '/api/frame?kind=axial&bogus=1', '/wasm/tarvelin-other.js', '/nothing']) {
        const res = await fetch(u, { cache: 'no-store' });
        await res.arrayBuffer();
        out.answers[u] = [res.status, ...['cross-origin-opener-policy', 'cross-origin-embedder-policy', 'cross-origin-resource-policy'].map((h) => res.headers.get(h))];
      }
      return out;
    });
    assert.equal(r.isolated, true);
    for (const [u, [status, ...headers]] of Object.entries(r.answers)) {
      assert.deepEqual(headers, ['same-origin', 'require-corp', 'same-origin'], `${u} (${status})`);
      assert.equal(status, /bogus/.test(u) ? 400 : /other|nothing/.test(u) ? 404 : 200, u);
    }
  });

  it('gives the server\'s frames for every view kind, pixels and header', async () => {
    const kinds = [];
    for (const fourth of ['tilted', 'oblique', 'curved']) {
      await page.select('#fourth', fourth);
      await settle(page);
      for (let i = 0; i < 4; ++i) {
        if (fourth !== 'tilted' && i < 3) continue;
        for (const u8 of [false, true]) {
          const r = await compareWithServer(page, i, u8);
          assert.equal(r.error, undefined, r.error);
          assert.equal(r.fmt, u8 ? 'u8' : 'i16', 'the page renders stored values');
          assert.equal(r.diff, 0, `${r.kind} ${r.fmt}: ${r.diff} of ${r.bytes} bytes differ from the server's frame`);
          assertSameHeader(r.local, r.server, r.kind);
          assert.ok(r.bytes > 1000);
          if (!u8) kinds.push(r.kind);
        }
      }
    }
    assert.deepEqual(kinds, ['axial', 'sagittal', 'coronal', 'tilted', 'oblique', 'curved']);
    // Stored values (the readouts' int16 twin) as well.
    await page.evaluate(() => window.tarvelin.setFormat('i16'));
    await settle(page);
    const r = await compareWithServer(page, 1);
    assert.equal(r.fmt, 'i16');
    assert.equal(r.diff, 0, `i16 sagittal: ${r.diff} bytes differ`);
    await page.evaluate(() => window.tarvelin.setFormat('u8'));
    await page.select('#fourth', 'tilted');
    await settle(page);
  });

  it('paints the server\'s 8-bit frame on the canvas', async () => {
    for (const i of [0, 1, 3]) {
      await hover(page, i);
      await page.keyboard.press('0');
      await settle(page);
      const { painted, diff } = await paintedAgainstServer(page, i);
      assert.equal(diff, 0, `panel ${i}: ${diff} painted pixels differ from the server's frame`);
      assert.ok(painted.w * painted.h > 1000);
    }
  });

  it('redraws a window drag from the stored values without rendering again', async () => {
    await hover(page, 0);
    await settle(page);
    const before = await page.evaluate(() => ({ n: window.tarvelin.stats.length, w: { ...window.tarvelin.state.window } }));
    const c = await page.evaluate(() => { const r = document.querySelectorAll('.panel canvas.overlay')[0].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
    await page.mouse.move(c[0], c[1]);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(c[0] + 40, c[1] - 15, { steps: 4 });
    await page.mouse.up({ button: 'right' });
    await settle(page);
    const after = await page.evaluate(() => ({ n: window.tarvelin.stats.length, w: { ...window.tarvelin.state.window } }));
    assert.deepEqual(after.w, { width: before.w.width + 80, level: before.w.level - 30 });
    assert.equal(after.n, before.n, 'no frame was rendered for the window');
    const { diff } = await paintedAgainstServer(page, 0);
    assert.equal(diff, 0, `${diff} painted pixels differ from the server's frame in the new window`);
  });

  it('measures a rectangle from the stored values rendered here, and inverts in the page', async () => {
    await page.click('#measure-button');
    await settle(page);
    await page.keyboard.press('b');
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    const a = [f.w * 0.35 + 0.3, f.h * 0.4 + 0.2], b = [f.w * 0.5 - 0.1, f.h * 0.55 + 0.4];
    const [x0, y0] = await pagePoint(page, 0, ...a), [x1, y1] = await pagePoint(page, 0, ...b);
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x1, y1, { steps: 4 });
    await page.mouse.up();
    await page.waitForFunction(() => { const l = window.tarvelin.annotations.list(); return l.length === 1 && l[0].values; });
    const m = await page.evaluate(() => window.tarvelin.annotations.list()[0].values);
    // The server's stored values of the same view.
    const server = await page.evaluate(async () => {
      const t = window.tarvelin, req = { ...t.frame(0).request, fmt: 'i16' };
      delete req.win;
      const q = new URLSearchParams();
      for (const [name, v] of Object.entries(req)) if (v !== undefined && v !== null) q.set(name, Array.isArray(v) ? v.flat().join(',') : String(v));
      return Array.from(new Int16Array(await (await fetch('/api/frame?' + q.toString())).arrayBuffer()));
    });
    const values = [];
    for (let v = Math.ceil(a[1]); v <= b[1]; ++v) for (let u = Math.ceil(a[0]); u <= b[0]; ++u) values.push(server[v * f.w + u]);
    const mean = values.reduce((s, x) => s + x, 0) / values.length;
    assert.equal(m.count, values.length);
    assert.equal(m.min, Math.min(...values));
    assert.equal(m.max, Math.max(...values));
    assert.ok(Math.abs(m.mean - mean) < 1e-9, `mean ${m.mean} against ${mean}`);
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.tarvelin.annotations.clear());
    await page.click('#measure-button');
    await settle(page);
    // Inverted: the module's windowed pixels turned over.
    await page.keyboard.press('i');
    await hover(page, 0);
    await page.keyboard.press('0');
    await settle(page);
    const { diff } = await paintedAgainstServer(page, 0, true);
    assert.equal(diff, 0, `${diff} painted pixels are not 255 less the server's`);
    await page.keyboard.press('i');
    await page.keyboard.press('f');
    await settle(page);
  });

  it('paints the view under the mouse in the frame of its wheel event, the views it moves after', async () => {
    // A wheel step on the axial view moves the tilted fourth view too: the
    // axial frame is rendered and painted in the handler, in the frame the
    // event came in; the fourth view's render starts in a task after that
    // frame, also when the input came between frames (a key, or a wheel
    // event the page dispatched itself), where a task posted at once would
    // run before the frame and hold it back.
    await hover(page, 0);
    await settle(page);
    const pageWheel = (dy) => page.evaluate((d) => {
      const c = document.querySelectorAll('.panel canvas.overlay')[0], r = c.getBoundingClientRect();
      c.dispatchEvent(new WheelEvent('wheel', { deltaY: d, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true }));
    }, dy);
    const inputs = [(dy) => page.mouse.wheel({ deltaY: dy }), pageWheel, (dy) => page.keyboard.press(dy > 0 ? 'ArrowUp' : 'ArrowDown')];
    for (let k = 0; k < 12; ++k) {
      const n0 = await page.evaluate(() => window.tarvelin.stats.length);
      await inputs[k % 3](Math.floor(k / 3) % 2 ? -100 : 100);
      await page.waitForFunction((n) => { const s = window.tarvelin.stats.slice(n); return s.some((r) => r.panel === 0) && s.some((r) => r.panel === 3); }, {}, n0);
      await settle(page);
      const recs = await page.evaluate((n) => window.tarvelin.stats.slice(n), n0);
      const axial = recs.find((r) => r.panel === 0), fourth = recs.find((r) => r.panel === 3);
      assert.ok(axial.request - axial.handled < 1, `the axial frame renders in the handler (${(axial.request - axial.handled).toFixed(2)} ms after it)`);
      assert.ok(axial.drawn <= fourth.request, 'the axial frame is drawn before the fourth view renders');
      assert.ok(fourth.request >= axial.painted, `the fourth view renders after the frame that shows the axial step (${(fourth.request - axial.painted).toFixed(2)} ms)`);
    }
    // A click in the axial view moves the point in the other three: they
    // render together in the click's task, before any of them is painted.
    const f = await page.evaluate(() => window.tarvelin.frame(0));
    const n0 = await page.evaluate(() => window.tarvelin.stats.length);
    const [x, y] = await page.evaluate((w, h) => { const c = document.querySelectorAll('.panel canvas.overlay')[0].getBoundingClientRect(); return [c.left + 0.4 * c.width, c.top + 0.45 * c.height]; }, f.w, f.h);
    await page.mouse.click(x, y);
    await page.waitForFunction((n) => [1, 2, 3].every((i) => window.tarvelin.stats.slice(n).some((r) => r.panel === i)), {}, n0);
    await settle(page);
    const recs = await page.evaluate((n) => window.tarvelin.stats.slice(n), n0);
    const firstPaint = Math.min(...recs.map((r) => r.painted));
    assert.deepEqual([...new Set(recs.map((r) => r.panel))].sort(), [1, 2, 3]);
    for (const r of recs) assert.ok(r.body <= firstPaint, `panel ${r.panel} rendered before the first paint`);
  });

  it('paints a frame narrower than the one before it without what was left of that one', async () => {
    // The oblique view's width follows the point; the panel keeps its image
    // buffers while frames fit in them.
    await page.select('#fourth', 'oblique');
    await hover(page, 3);
    await page.keyboard.press('0');
    const widths = [];
    // Along the 45 degree line the chord through the volume shortens as the point leaves the diagonal.
    for (const [x, y] of [[0.5, 0.5], [0.6, 0.3], [0.8, 0.1]]) {
      await page.evaluate((fx, fy) => { const t = window.tarvelin, i = t.state.info; t.setPoint([fx * (i.size[0] - 1) * i.spacing[0], fy * (i.size[1] - 1) * i.spacing[1], t.state.point[2]]); }, x, y);
      await settle(page);
      const { painted, diff } = await paintedAgainstServer(page, 3);
      assert.equal(diff, 0, `oblique ${painted.fw}x${painted.fh}: ${diff} painted pixels differ from the server's frame`);
      // Beside the frame the canvas is black, not the wider frame before it.
      const beside = await page.evaluate(() => {
        const f = window.tarvelin.frame(3), d = f.display, c = document.querySelectorAll('.panel canvas.image')[3];
        const x = d.ox + f.w;
        if (x >= c.width) return null;
        const data = c.getContext('2d').getImageData(x, Math.max(0, d.oy), Math.min(4, c.width - x), Math.min(f.h, c.height - Math.max(0, d.oy))).data;
        let lit = 0;
        for (let k = 0; k < data.length; k += 4) if (data[k] || data[k + 1] || data[k + 2]) ++lit;
        return lit;
      });
      if (beside !== null) assert.equal(beside, 0, 'pixels right of the frame are black');
      widths.push(painted.fw);
    }
    assert.ok(widths[0] > widths[1] && widths[1] > widths[2], `the frames narrow as the point moves out: ${widths}`);
    await page.select('#fourth', 'tilted');
    await settle(page);
  });
});

// The mode a page of `tarvelin view ARGS` (the command `exe`) settles in, and
// what /api/volume answers.
async function modeOf(args, exe = TARVELIN) {
  const viewer = await startViewer(['--phantom-size', '64,64,40', ...args], { exe });
  const browser = await launchBrowser();
  try {
    const page = await openViewer(browser, viewer);
    const info = await page.evaluate(() => window.tarvelin.state.info);
    if (info.client.available) await page.waitForFunction(() => window.tarvelin.mode() === 'client', { timeout: 60000 });
    else await new Promise((r) => setTimeout(r, 300));
    return {
      mode: await page.evaluate(() => window.tarvelin.mode()),
      text: await page.$eval('#mode', (e) => e.textContent),
      volume: await page.evaluate(async () => (await fetch('/api/volume')).status),
    };
  } finally {
    await browser.close();
    assert.equal(await viewer.stop(), 0);
  }
}

describe('which frames tarvelin view serves', () => {
  const SERVER = { mode: 'server', text: 'frames: server', volume: 404 };
  const CLIENT = { mode: 'client', text: 'frames: in the page (WebAssembly simd128)', volume: 200 };
  let work;
  before(() => { work = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-wasm-default-')); });
  after(() => rmSync(work, { recursive: true, force: true }));

  it('--no-wasm renders on the server and says so', async () => {
    assert.deepEqual(await modeOf(['--no-wasm']), SERVER);
  });

  it('without --wasm, run from its build tree: the package wasm/build.sh made there', async () => {
    assert.equal(realpathSync(PKG), realpathSync(path.join(ROOT, 'build/wasm-pkg')), 'this case needs the package in the default place (wasm/build.sh)');
    assert.deepEqual(await modeOf([]), CLIENT);
  });

  it('without --wasm, installed: share/tarvelin/wasm beside bin/, else the server', async () => {
    // A copy of the command (it finds its library through its build tree's run path).
    const bin = path.join(work, 'prefix/bin'), share = path.join(work, 'prefix/share/tarvelin/wasm');
    mkdirSync(bin, { recursive: true });
    copyFileSync(TARVELIN, path.join(bin, 'tarvelin'));
    chmodSync(path.join(bin, 'tarvelin'), 0o755);
    assert.deepEqual(await modeOf([], path.join(bin, 'tarvelin')), SERVER, 'no package: a copy does not reach into the build tree');
    mkdirSync(share, { recursive: true });
    for (const f of readdirSync(PKG).filter((n) => /^tarvelin(-simd128|-scalar)?\.(js|wasm)$/.test(n))) copyFileSync(path.join(PKG, f), path.join(share, f));
    assert.deepEqual(await modeOf([], path.join(bin, 'tarvelin')), CLIENT);
  });
});

describe('tarvelin view --wasm in an engine without SIMD128', () => {
  it('falls back to server frames and says why', async () => {
    const viewer = await startViewer(['--wasm', PKG, '--phantom-size', '64,64,40']);
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      // An engine without SIMD128 refuses every module with a SIMD instruction
      // (prefix byte 0xfd); the page's feature probe is one.
      await page.evaluateOnNewDocument(() => {
        const validate = WebAssembly.validate.bind(WebAssembly);
        WebAssembly.validate = (bytes) => (new Uint8Array(bytes.buffer || bytes).includes(0xfd) ? false : validate(bytes));
      });
      await page.goto(viewer.url);
      await page.waitForFunction(() => window.tarvelin && window.tarvelin.frame(0), { timeout: 30000 });
      await page.waitForFunction(() => document.getElementById('mode').textContent !== 'frames: server', { timeout: 30000 });
      assert.equal(await page.$eval('#mode', (e) => e.textContent), 'frames: server (no WebAssembly SIMD128 here)');
      assert.equal(await page.evaluate(() => window.tarvelin.mode()), 'server');
      await settle(page);
      assert.ok(await page.evaluate(() => window.tarvelin.frame(1) && window.tarvelin.frame(1).w > 0), 'server frames painted');
    } finally {
      await browser.close();
      await viewer.stop();
    }
  });
});
