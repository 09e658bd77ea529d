// Client-side scroll latency of the browser module in Debian's Chromium
// (headless, a benchmark, not a test): 512 x 512 x 300 phantom, per view kind
// the time from a scroll step to the frame on a canvas, both levels.
//   node wasm/bench/scroll.mjs [build/wasm-pkg]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve, normalize, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const pkg = resolve(process.argv[2] ?? 'build/wasm-pkg');
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm' };

function serve(res, root, rel) {
  const path = normalize(join(root, rel));
  if (!path.startsWith(root + '/') || !existsSync(path)) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream' }).end(readFileSync(path));
}

let done;
const result = new Promise((r) => { done = r; });
const server = createServer((req, res) => {
  const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (req.method === 'POST') {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => { res.writeHead(204).end(); done(JSON.parse(body)); });
  } else if (p.startsWith('/pkg/')) serve(res, pkg, p.slice(5));
  else serve(res, join(here, 'page'), p.slice(1));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const profile = mkdtempSync(join(tmpdir(), 'tarvelin-scroll-'));
const browser = spawn(chromium, ['--headless=new', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--no-first-run',
  '--disable-extensions', '--disable-dev-shm-usage', `--user-data-dir=${profile}`,
  `http://127.0.0.1:${server.address().port}/scroll.html`], { stdio: 'ignore', detached: true });
const r = await result;
const gone = new Promise((r) => browser.on('exit', r));
// The browser leads its own process group: its helpers go with it, and
// none is left writing into the profile that is removed next.
process.kill(-browser.pid, 'SIGKILL');
await gone;
server.close();
rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
if (r.error) {
  console.error(r.error);
  process.exit(1);
}
console.log(`Chromium, single thread, 512 x 512 x 300 phantom; ms from scroll step to canvas (phantom built in ${r['phantom-simd128-ms'].toFixed(0)} ms):\n`);
console.log('| view | frame | SIMD128 p50 | SIMD128 p95 | SIMD128 max | scalar p50 | scalar p95 |');
console.log('|---|---|---:|---:|---:|---:|---:|');
for (const s of r.results.filter((x) => x.level === 'simd128')) {
  const c = r.results.find((x) => x.level === 'scalar' && x.kind === s.kind);
  console.log(`| ${s.kind} | ${s.frame} | ${s.p50.toFixed(2)} | ${s.p95.toFixed(2)} | ${s.max.toFixed(2)} | ${c.p50.toFixed(2)} | ${c.p95.toFixed(2)} |`);
}
