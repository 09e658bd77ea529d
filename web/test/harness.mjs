// What the viewer tests and the latency benchmark share: starting
// `tarvelin view`, Debian's Chromium through puppeteer-core, raw HTTP
// requests, `tarvelin render` PNGs and reading them.
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import puppeteer from 'puppeteer-core';

export const ROOT = path.resolve(new URL('../..', import.meta.url).pathname);
export const TARVELIN = process.env.TARVELIN || path.join(ROOT, 'build/release/cli/tarvelin');
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// Starts `tarvelin view ARGS` (the command `exe`) on a free loopback port;
// resolves when it printed its URL.
export async function startViewer(args = [], { env = process.env, exe = TARVELIN } = {}) {
  const child = spawn(exe, ['view', ...args], { stdio: ['ignore', 'pipe', 'pipe'], env });
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('tarvelin view printed no URL: ' + err)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/(http:\/\/\S+\?token=([0-9a-f]+))/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => reject(new Error(`tarvelin view exited with ${code}: ${err}`)));
  });
  const u = new URL(url);
  return {
    child, url, port: Number(u.port), token: u.searchParams.get('token'),
    stderr: () => err,
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      child.kill('SIGINT');
      return new Promise((r) => child.on('exit', (code) => r(code)));
    },
  };
}

// Extra Chromium switches (space separated) from TARVELIN_CHROMIUM_FLAGS or the caller.
export async function launchBrowser(extra = (process.env.TARVELIN_CHROMIUM_FLAGS || '').split(/\s+/).filter(Boolean)) {
  const args = [...extra, '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-extensions', '--mute-audio', '--force-color-profile=srgb'];
  // Chromium's sandbox needs an unprivileged user; as root it cannot start.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const userDataDir = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-chromium-'));
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args, userDataDir, protocolTimeout: 120000 });
  const close = browser.close.bind(browser);
  browser.close = async () => { await close(); rmSync(userDataDir, { recursive: true, force: true }); };
  return browser;
}

// Opens the viewer page and waits until every visible panel painted.
export async function openViewer(browser, viewer, { width = 1200, height = 900 } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height, deviceScaleFactor: 1 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  await page.goto(viewer.url);
  await page.waitForFunction(() => window.tarvelin && window.tarvelin.state.info && window.tarvelin.frame(0));
  await settle(page);
  page.problems = problems;
  return page;
}

// Writes a DICOM series into the folder `dir` with web/test/SCRIPT (a
// fixture script on dicom_fixture.py, run by Debian's python3).
export function writeSeries(script, dir) {
  const py = spawnSync('/usr/bin/python3', ['-B', path.join(ROOT, 'web/test', script), dir], { encoding: 'utf8' });
  if (py.status !== 0) throw new Error(`${script} failed: ${py.stderr}`);
}

// What a describe block of browser tests opens in `before` and closes in
// `after`: `tarvelin view ARGS`, Chromium and a page of the viewer (its URL
// with `query` added). With `series` (a script for writeSeries) the series
// is written into a fresh folder first (`dir`), which the viewer opens
// (--input) and close() removes. close() also checks that the viewer stops
// cleanly; a failure while opening closes what was opened.
export async function openSession(args, { series, query = '' } = {}) {
  const s = { viewer: null, browser: null, page: null, dir: null };
  s.close = async () => {
    try {
      if (s.browser) await s.browser.close();
      if (s.viewer) assert.equal(await s.viewer.stop(), 0, `tarvelin view stops cleanly on SIGINT: ${s.viewer.stderr()}`);
    } finally {
      if (s.dir) rmSync(s.dir, { recursive: true, force: true });
    }
  };
  try {
    if (series) {
      s.dir = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-series-'));
      writeSeries(series, s.dir);
      args = [...args, '--input', s.dir];
    }
    s.viewer = await startViewer(args);
    s.browser = await launchBrowser();
    s.page = await openViewer(s.browser, query ? { ...s.viewer, url: s.viewer.url + query } : s.viewer);
  } catch (e) {
    await s.close().catch(() => {});
    throw e;
  }
  return s;
}

// Waits until no panel has a request in flight or waiting and each painted its last.
export async function settle(page) {
  await page.waitForFunction(() => window.tarvelin.idle(), { polling: 10, timeout: 30000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The pixels painted on a panel's image canvas where its frame lies (the red
// channel: the page paints grey), read back from the canvas.
export async function paintedPixels(page, panel) {
  return page.evaluate((i) => {
    const f = window.tarvelin.frame(i);
    const c = document.querySelectorAll('.panel canvas.image')[i];
    const d = f.display;
    if (d.s !== 1 || !Number.isInteger(d.ox) || !Number.isInteger(d.oy)) throw new Error(`panel ${i} is not at actual pixels (${JSON.stringify(d)})`);
    const x0 = Math.max(0, d.ox), y0 = Math.max(0, d.oy);
    const w = Math.min(f.w, c.width - d.ox), h = Math.min(f.h, c.height - d.oy);
    const data = c.getContext('2d').getImageData(x0, y0, w, h).data;
    const out = new Array(w * h);
    for (let k = 0; k < w * h; ++k) out[k] = data[4 * k];
    return { w, h, fw: f.w, fh: f.h, pixels: out };
  }, panel);
}

// `tarvelin render` options for the request a panel sent and the page's window.
export function renderArgs(req, win) {
  // The page draws letters and scale bar over the image, not into it.
  const a = [`--view=${req.kind}`, `--window=${win.width},${win.level}`, '--no-annotations'];
  const centre = () => a.push(`--center=${req.x},${req.y}`);
  if (req.kind === 'axial') { a.push(`--position=${req.z}`, `--zoom=${req.zoom}`, `--size=${req.w},${req.h}`); centre(); }
  if (req.kind === 'sagittal') a.push(`--position=${req.x}`);
  if (req.kind === 'coronal') a.push(`--position=${req.y}`);
  if (req.kind === 'oblique') { centre(); a.push(`--angle=${req.angle}`); }
  if (req.kind === 'tilted') {
    centre();
    a.push(`--position=${req.z}`);
    if (req.n) a.push(`--normal=${req.n.join(',')}`); else a.push(`--angle=${req.angle}`, `--tilt=${req.tilt}`);
  }
  if (req.kind === 'curved') a.push(`--curve=${req.curve.flat().join(',')}`);
  if (req.slab) a.push(`--slab=${req.slab}`, `--slab-mode=${req.mode}`);
  return a;
}

// `tarvelin render ARGS` to a PNG, decoded.
export function renderPng(inputArgs, args) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-render-'));
  try {
    const file = path.join(dir, 'v.png');
    execFileSync(TARVELIN, ['render', ...inputArgs, ...args, '-o', file], { stdio: ['ignore', 'ignore', 'inherit'] });
    return readPng(readFileSync(file));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// 8-bit grey, non-interlaced PNG (what the toolkit writes).
export function readPng(buf) {
  if (buf.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
  let off = 8, w = 0, h = 0;
  const idat = [];
  while (off < buf.length) {
    const len = buf.readUInt32BE(off), type = buf.toString('latin1', off + 4, off + 8);
    const data = buf.subarray(off + 8, off + 8 + len);
    if (type === 'IHDR') {
      w = data.readUInt32BE(0); h = data.readUInt32BE(4);
      if (data[8] !== 8 || data[9] !== 0 || data[12] !== 0) throw new Error('only 8-bit grey non-interlaced PNGs');
    } else if (type === 'IDAT') idat.push(data);
    off += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const px = new Uint8Array(w * h);
  for (let y = 0; y < h; ++y) {
    const f = raw[y * (w + 1)], row = raw.subarray(y * (w + 1) + 1, (y + 1) * (w + 1));
    for (let x = 0; x < w; ++x) {
      const a = x ? px[y * w + x - 1] : 0, b = y ? px[(y - 1) * w + x] : 0, c = x && y ? px[(y - 1) * w + x - 1] : 0;
      let v = row[x];
      if (f === 1) v += a; else if (f === 2) v += b; else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) { const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c); v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      px[y * w + x] = v & 255;
    }
  }
  return { w, h, pixels: px };
}

// One HTTP/1.1 request written by hand (so that Host and paths go out as
// given) to `address`. Resolves to { status, headers, body } or rejects on a reset.
export function rawRequest(port, target, { address = '127.0.0.1', host = `${address}:${port}`, headers = {}, method = 'GET', timeout = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, address);
    const chunks = [];
    s.setTimeout(timeout, () => { s.destroy(); reject(new Error('timeout')); });
    s.on('connect', () => {
      let head = `${method} ${target} HTTP/1.1\r\n`;
      if (host !== null) head += `Host: ${host}\r\n`;
      for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`;
      s.write(head + 'Connection: close\r\n\r\n');
    });
    s.on('data', (d) => chunks.push(d));
    s.on('error', reject);
    s.on('end', () => {
      const all = Buffer.concat(chunks);
      const sep = all.indexOf('\r\n\r\n');
      if (sep < 0) return reject(new Error('no HTTP response'));
      const lines = all.subarray(0, sep).toString('latin1').split('\r\n');
      const status = Number(lines[0].split(' ')[1]);
      const hdrs = {};
      for (const l of lines.slice(1)) { const k = l.indexOf(':'); hdrs[l.slice(0, k).toLowerCase()] = l.slice(k + 1).trim(); }
      resolve({ status, headers: hdrs, body: all.subarray(sep + 4) });
    });
  });
}

// Resident memory of a process in kB.
export function rssKb(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return Number(m[1]);
}

// Where a panel's frame pixel (u, v) lies on the page, in CSS pixels.
export async function pagePoint(page, panel, u, v) {
  return page.evaluate((i, u, v) => {
    const f = window.tarvelin.frame(i), d = f.display;
    const c = document.querySelectorAll('.panel canvas.overlay')[i].getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    return [c.left + (d.ox + d.s * (u + 0.5)) / dpr, c.top + (d.oy + d.s * (v + 0.5)) / dpr];
  }, panel, u, v);
}
