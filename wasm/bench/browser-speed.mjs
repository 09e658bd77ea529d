// The speed program of both WebAssembly builds in Debian's Chromium
// (headless, one page per build, single thread), for wasm/bench/speed.sh.
//   node wasm/bench/browser-speed.mjs SIMD128_JS SCALAR_JS OUTDIR [ms] [reps] [case]
// Writes OUTDIR/chromium-simd128.txt and OUTDIR/chromium-scalar.txt in the
// program's own line format.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [simdJs, scalarJs, outDir, ms = '200', reps = '5', only = ''] = process.argv.slice(2);
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';

async function run(level, js) {
  let resolveLines;
  const lines = new Promise((r) => { resolveLines = r; });
  const page = `<!doctype html><meta charset="utf-8"><script>
    const speedLines = [];
    var Module = {
      arguments: [${JSON.stringify(ms)}, ${JSON.stringify(reps)}, ${JSON.stringify(only)}],
      print: (l) => speedLines.push(l), printErr: (l) => speedLines.push('# ' + l),
      postRun: [() => fetch('/result', { method: 'POST', body: speedLines.join('\\n') })],
      onAbort: (what) => fetch('/result', { method: 'POST', body: speedLines.concat(['# abort ' + what]).join('\\n') }),
    };
    window.onerror = (m) => { fetch('/result', { method: 'POST', body: '# error ' + m }); };
    </script><script src="/speed.js"></script>`;
  const server = createServer((req, res) => {
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { res.writeHead(204).end(); resolveLines(body); });
    } else if (req.url === '/speed.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(readFileSync(js));
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html' }).end(page);
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const profile = mkdtempSync(join(tmpdir(), 'tarvelin-speed-'));
  const browser = spawn(chromium, ['--headless=new', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--no-first-run',
    '--disable-extensions', '--disable-dev-shm-usage', `--user-data-dir=${profile}`,
    `http://127.0.0.1:${server.address().port}/`], { stdio: 'ignore', detached: true });
  const text = await lines;
  if (/^# (error|abort)/m.test(text)) throw new Error(`the ${level} speed program failed in Chromium:\n${text}`);
  const gone = new Promise((r) => browser.on('exit', r));
  // The browser leads its own process group: its helpers go with it, and
  // none is left writing into the profile that is removed next.
  process.kill(-browser.pid, 'SIGKILL');
  await gone;
  server.close();
  rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  const kept = text.split('\n').filter((l) => l && !l.startsWith('#'))
    .map((l) => l.replace(' wasm-', ' chromium-'))
    .filter((l) => level === 'scalar' || !l.includes(' chromium-scalar '));
  writeFileSync(join(outDir, `chromium-${level}.txt`), kept.join('\n') + '\n');
}

await run('simd128', simdJs);
await run('scalar', scalarJs);
