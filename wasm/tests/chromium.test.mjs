// The browser module in Debian's Chromium (headless): the page
// (browser/identity.js) renders the request table at both levels and in the
// threaded build and compares every frame with the native library's byte for
// byte, through a real ImageData and canvas too. Served from a loopback HTTP
// server here, cross-origin isolated (the threaded build's shared memory
// needs it); the page posts its findings back.
//
//   TARVELIN_WASM_PKG=build/wasm-pkg TARVELIN_WASM_REFERENCE=... \
//   [CHROMIUM=/usr/bin/chromium] node --test wasm/tests/chromium.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve, normalize, extname, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { test, after } from 'node:test';
import { CASES, PHANTOM, WINDOW, FIELD, fieldVolume, nativeFrames } from './cases.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const pkg = resolve(process.env.TARVELIN_WASM_PKG ?? 'build/wasm-pkg');
const reference = process.env.TARVELIN_WASM_REFERENCE ?? 'build/wasm-native/wasm/tarvelin_wasm_reference';
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const { encodeView } = await import(pathToFileURL(join(pkg, 'tarvelin.js')).href);

const work = mkdtempSync(join(tmpdir(), 'tarvelin-wasm-chromium-'));
after(() => rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 }));

const fieldFile = join(work, 'field.raw');
writeFileSync(fieldFile, fieldVolume(...FIELD.size));
const native = {
  phantom: nativeFrames(reference, work, encodeView, ['phantom', ...PHANTOM.size, ...PHANTOM.spacing]),
  field: nativeFrames(reference, work, encodeView, ['raw', fieldFile, ...FIELD.size, ...FIELD.spacing]),
};
const plan = {
  phantom: PHANTOM, field: FIELD, window: WINDOW, cases: CASES,
  native: Object.fromEntries(Object.entries(native).map(([v, m]) => [v, Object.fromEntries(
    CASES.map(([name]) => {
      const f = m.get(name);
      return [name, f.error !== undefined ? { error: f.error } : { width: f.width, height: f.height }];
    }))])),
};

// Every answer: the page and its workers are cross-origin isolated.
const ISOLATED = {
  'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp',
  'Cross-Origin-Resource-Policy': 'same-origin',
};
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm', '.json': 'application/json' };

// Files under root only (no .. escapes).
function serveFile(res, root, rel) {
  const path = normalize(join(root, rel));
  if (!path.startsWith(root + '/') || !existsSync(path)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream', 'Cache-Control': 'no-store', ...ISOLATED });
  res.end(readFileSync(path));
}

test('frames rendered in Chromium equal the native frames at both levels and with threads', { timeout: 180000 }, async () => {
  assert.ok(existsSync(chromium), `Chromium missing: ${chromium} (scripts/install-deps.sh installs it)`);
  let resolveResult;
  const result = new Promise((r) => { resolveResult = r; });
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const p = decodeURIComponent(url.pathname);
    if (req.method === 'POST' && p === '/result') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { res.writeHead(204).end(); resolveResult(JSON.parse(body)); });
    } else if (p === '/cases.json') {
      res.writeHead(200, { 'Content-Type': 'application/json', ...ISOLATED }).end(JSON.stringify(plan));
    } else if (p === '/field.raw') {
      serveFile(res, work, 'field.raw');
    } else if (p.startsWith('/pkg/')) {
      serveFile(res, pkg, p.slice(5));
    } else if (p.startsWith('/native/phantom/')) {
      serveFile(res, native.phantom.dir, p.slice(16));
    } else if (p.startsWith('/native/field/')) {
      serveFile(res, native.field.dir, p.slice(14));
    } else {
      serveFile(res, join(here, 'browser'), p.slice(1));
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  const profile = mkdtempSync(join(work, 'profile-'));
  // Chromium will not start as root with its sandbox; other users keep it.
  const sandbox = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  const browser = spawn(chromium, ['--headless=new', ...sandbox, '--disable-gpu', '--no-first-run',
    '--no-default-browser-check', '--disable-extensions', '--disable-dev-shm-usage', `--user-data-dir=${profile}`,
    `http://127.0.0.1:${port}/identity.html`], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let stderr = '';
  browser.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => browser.on('exit', (code) => r(code)));
  let timer;
  let done = false;
  try {
    const r = await Promise.race([
      result,
      exited.then((code) => {
        if (!done) throw new Error(`Chromium exited (${code}) before the page reported:\n${stderr.slice(-2000)}`);
      }),
      new Promise((_, rej) => { timer = setTimeout(() => rej(new Error('the page did not report within 150 s')), 150000); }),
    ]);
    done = true;
    assert.deepEqual(r.failures, [], r.failures.join('\n'));
    assert.equal(r.simd128, true, 'Chromium runs SIMD128');
    assert.equal(r.isolated, true, 'the page is cross-origin isolated');
    assert.equal(r.threads, true, 'the page can run the threaded build');
    assert.deepEqual(r.levels, ['simd128', 'scalar', 'simd128-threads', 'simd128-threads']);
    const expected = 4 * CASES.filter(([n]) => !n.startsWith('err-')).length * 2;
    assert.equal(r.frames, expected, 'every frame was compared');
  } finally {
    done = true;
    clearTimeout(timer);
    // Chromium's helpers (renderer, crash handler) outlive a killed browser
    // process and keep writing its profile: the whole process group goes.
    try { process.kill(-browser.pid, 'SIGKILL'); } catch { browser.kill('SIGKILL'); }
    await exited;
    server.close();
  }
});
