// The browser module renders the viewer's frames: for a table of /api/frame
// requests, the native `tarvelin view` server's answer (status, X-Tarvelin-
// Frame header, pixels) equals what renderFrameRequest gives at both levels,
// byte for byte (the header's render time aside).
//
//   TARVELIN_WASM_PKG=build/wasm-pkg TARVELIN_CLI=build/release/cli/tarvelin \
//   node --test wasm/tests/server_frames.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { test, after } from 'node:test';

const pkg = resolve(process.env.TARVELIN_WASM_PKG ?? 'build/wasm-pkg');
const cli = resolve(process.env.TARVELIN_CLI ?? 'build/release/cli/tarvelin');
const { load, TarvelinError } = await import(pathToFileURL(join(pkg, 'tarvelin.js')).href);
const work = mkdtempSync(join(tmpdir(), 'tarvelin-wasm-viewer-'));
after(() => rmSync(work, { recursive: true, force: true }));

const W = [400, 40];
// The page's requests (viewer/page/requests.js viewRequest) and a few it could send.
const REQUESTS = [
  { kind: 'axial', z: 60, x: 100, y: 110, zoom: 2.25, w: 300, h: 260, fmt: 'u8', win: W },
  { kind: 'axial', z: 33.3, fmt: 'i16' },
  { kind: 'sagittal', x: 70.5, fmt: 'u8', win: W },
  { kind: 'coronal', y: 120, fmt: 'i16' },
  { kind: 'oblique', x: 100, y: 100, angle: 30, fmt: 'u8', win: [1800, 400] },
  { kind: 'tilted', x: 110, y: 100, z: 80, angle: 20, tilt: 40, fmt: 'i16' },
  { kind: 'tilted', x: 110, y: 100, z: 100, n: [0.2, 0.9, 0.3], w: 200, h: 60, fmt: 'u8', win: W },
  { kind: 'curved', curve: [[40, 150], [80, 60], [150, 50], [190, 150]], fmt: 'i16' },
  { kind: 'sagittal', x: 90, slab: 10, mode: 'mip', fmt: 'i16' },
  { kind: 'axial', z: 70, slab: 6, mode: 'mean', fmt: 'u8', win: W },
  { kind: 'sagittal', x: 1e6, fmt: 'i16' },             // 422: outside the volume
  { kind: 'curved', curve: [[40, 150]], fmt: 'i16' },    // 422: one point
  { kind: 'axial', zoom: 100, fmt: 'i16' },             // 400: out of range
  { kind: 'axial', bogus: 1 },                          // 400: unknown parameter
  { kind: 'axial', x: '1e5x' },                         // 400: not a number
];

// Headers agree exactly but for the last bits of the geometry's numbers: the
// planners' trigonometry and hypot come from glibc natively and from musl in
// WebAssembly, which may round the last bit differently (the Fixed12
// parameters, and so the pixels, are compared exactly).
function assertSameHeader(got, want, where) {
  const walk = (g, w, at) => {
    if (typeof w === 'number' && typeof g === 'number') {
      assert.ok(g === w || Math.abs(g - w) <= 1e-12 * Math.max(1, Math.abs(w)), `${where}: header ${at}: ${g}, server ${w}`);
    } else if (w !== null && typeof w === 'object') {
      assert.equal(typeof g, 'object', `${where}: header ${at}`);
      assert.deepEqual(Object.keys(g).sort(), Object.keys(w).sort(), `${where}: header ${at} fields`);
      for (const k of Object.keys(w)) walk(g[k], w[k], `${at}.${k}`);
    } else {
      assert.equal(g, w, `${where}: header ${at}`);
    }
  };
  walk(got, want, 'meta');
}

function query(req) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(req)) q.set(k, Array.isArray(v) ? v.flat().join(',') : String(v));
  return q;
}

test('renderFrameRequest gives the native server\'s frames at both levels', { timeout: 120000 }, async () => {
  assert.ok(existsSync(cli), `the native command is missing: ${cli}`);
  const urlFile = join(work, 'url');
  const server = spawn(cli, ['view', '--phantom-size', '128,128,80', '--url-file', urlFile, '--threads', '2'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  server.stderr.on('data', (d) => { stderr += d; });
  try {
    let url = null;
    for (let i = 0; i < 200 && !url; ++i) {
      if (existsSync(urlFile) && readFileSync(urlFile, 'utf8').includes('token=')) url = new URL(readFileSync(urlFile, 'utf8').trim());
      else await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(url, `the server wrote no URL: ${stderr}`);
    const headers = { 'X-Tarvelin-Token': url.searchParams.get('token') };
    const base = `${url.protocol}//${url.host}`;
    let info;
    for (let i = 0; i < 400; ++i) {
      info = await (await fetch(`${base}/api/info`, { headers })).json();
      if (info.state !== 'loading') break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(info.state, 'ready', JSON.stringify(info));
    const native = [];
    for (const req of REQUESTS) {
      const res = await fetch(`${base}/api/frame?${query(req)}`, { headers });
      const body = new Uint8Array(await res.arrayBuffer());
      native.push({ status: res.status, meta: res.headers.get('X-Tarvelin-Frame'), body });
    }
    let compared = 0;
    for (const level of ['simd128', 'scalar']) {
      const tv = await load({ level });
      const vol = tv.phantom({ size: info.size, spacing: info.spacing });
      try {
        REQUESTS.forEach((req, i) => {
          const want = native[i], where = `${level} ${JSON.stringify(req)}`;
          if (want.status !== 200) {
            const message = new TextDecoder().decode(want.body).trim();
            assert.throws(() => vol.renderFrameRequest(req), (e) => e instanceof TarvelinError && e.message === message,
              `${where}: want ${want.status} '${message}'`);
            return;
          }
          const got = vol.renderFrameRequest(req);
          const wantMeta = JSON.parse(want.meta);
          delete wantMeta.renderMs;
          delete got.meta.renderMs;
          assertSameHeader(got.meta, wantMeta, where);
          const bytes = new Uint8Array(got.pixels.buffer, got.pixels.byteOffset, got.pixels.byteLength);
          assert.ok(Buffer.from(bytes).equals(Buffer.from(want.body)), `${where}: pixels differ from the server's`);
          ++compared;
        });
      } finally {
        vol.free();
      }
    }
    assert.equal(compared, 2 * native.filter((n) => n.status === 200).length);
    assert.ok(native.filter((n) => n.status === 200).length >= 10,
      `most requests give frames: ${native.map((n) => n.status + ' ' + (n.status === 200 ? '' : new TextDecoder().decode(n.body).trim())).join('; ')}`);
  } finally {
    server.kill('SIGTERM');
  }
});
