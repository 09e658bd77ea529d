// `tarvelin view` against slow, idle and oversized clients, over plain
// TCP (no browser): the token holder gets through whatever other
// connections do, heads are read within a deadline and a size, no request
// carries a body, and the URL and the Host check follow the bound address.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { rawRequest, startViewer } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const SMALL = ['--no-wasm', '--phantom-size', '32,32,16'];

// Peak resident memory of a process in kB.
const peakKb = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+) kB/)[1]);

// A connection that records when the server closed it and what it answered.
function hold(port, { address = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, address);
    s.answer = '';
    s.on('data', (d) => { s.answer += d.toString('latin1'); });
    s.on('error', () => {});
    s.on('close', () => { s.closedAt = Date.now(); });
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

// Writes `head`, then `line()` again and again (minding back-pressure)
// until the server answers or `most` bytes went out; then ends the head.
// Resolves to { status, sent }.
function flood(port, head, line, most) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let sent = 0, answer = '', answered = false;
    s.on('error', (e) => { if (!answered) reject(e); });
    s.on('data', (d) => { answer += d.toString('latin1'); if (!answered && answer.includes('\r\n')) { answered = true; resolve({ status: Number(answer.split(' ')[1]), sent }); s.destroy(); } });
    s.on('end', () => { if (!answered) reject(new Error(`closed without an answer after ${sent} bytes`)); });
    s.once('connect', () => {
      s.write(head);
      // Back to the event loop every 64 kB: the answer is seen as it comes.
      const pump = () => {
        for (let burst = 0; !answered && sent < most; ) {
          const l = line();
          sent += l.length;
          burst += l.length;
          if (!s.write(l)) return s.once('drain', pump);
          if (burst >= 65536) return setImmediate(pump);
        }
        if (!answered) s.write('\r\n');
      };
      pump();
    });
  });
}

describe('tarvelin view under slow and hostile clients', () => {
  let v;
  before(async () => { v = await startViewer(SMALL); });
  after(async () => { if (v) assert.equal(await v.stop(), 0); });
  const token = () => ({ 'X-Tarvelin-Token': v.token });

  it('answers the token holder at once while 16 slow and 200 idle connections are open, and closes them by its deadline', async () => {
    const opened = Date.now();
    const idle = await Promise.all(Array.from({ length: 200 }, () => hold(v.port)));
    // A partial request, then one byte a second: never a complete head.
    const slow = await Promise.all(Array.from({ length: 16 }, () => hold(v.port)));
    const timers = slow.map((s) => {
      s.write(`GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:${v.port}\r\nX-Slow: `);
      return setInterval(() => { if (!s.destroyed) s.write('a'); }, 1000);
    });
    try {
      await sleep(1500);  // the slow ones have sent bytes since; every worker would be taken by now
      for (const [target, headers] of [[`/?token=${v.token}`, {}], ['/api/info', token()], ['/api/frame?kind=axial&w=32&h=32', token()]]) {
        const t0 = Date.now();
        const r = await rawRequest(v.port, target, { headers, timeout: 10000 });
        const ms = Date.now() - t0;
        console.log(`# ${target.slice(0, 12)}: ${r.status} in ${ms} ms beside 216 open connections`);
        assert.equal(r.status, 200, target);
        assert.ok(ms < 2000, `${target}: answered after ${ms} ms`);
      }
      // The head deadline (5 s from the connection) closes them all,
      // however they trickle, the slow ones answered 408 first; those over
      // the per-address cap go first, 503.
      const all = [...idle, ...slow];
      for (let k = 0; k < 100 && all.some((s) => !s.closedAt); ++k) await sleep(100);
      const open = all.filter((s) => !s.closedAt).length;
      assert.equal(open, 0, `${open} connections still open ${Date.now() - opened} ms after they were made`);
      const latest = Math.max(...all.map((s) => s.closedAt)) - opened;
      console.log(`# all 216 closed by the server within ${latest} ms; ${all.filter((s) => s.answer.startsWith('HTTP/1.1 503')).length} gave way with 503`);
      for (const s of idle) assert.ok(s.answer === '' || s.answer.startsWith('HTTP/1.1 503 '), s.answer.slice(0, 60));
      for (const s of slow) assert.ok(/^HTTP\/1\.1 (408 Request Timeout|503 )/.test(s.answer), s.answer.slice(0, 60));
      assert.ok(slow.some((s) => s.answer.startsWith('HTTP/1.1 408 ')), 'the slow ones are told why');
    } finally {
      for (const t of timers) clearInterval(t);
      for (const s of [...idle, ...slow]) s.destroy();
    }
    assert.equal((await rawRequest(v.port, '/api/info', { headers: token() })).status, 200);
  });

  it('makes the oldest idle connections of a client address give way (503) past 128', async () => {
    const first = await Promise.all(Array.from({ length: 150 }, () => hold(v.port)));
    await sleep(1000);  // older than a burst now (200 ms), however busy the machine
    const second = await Promise.all(Array.from({ length: 100 }, () => hold(v.port)));
    try {
      for (let k = 0; k < 100 && first.filter((s) => s.closedAt).length < 100; ++k) await sleep(50);
      const gaveWay = first.filter((s) => s.closedAt && s.answer.startsWith('HTTP/1.1 503 ')).length;
      console.log(`# ${gaveWay} of the first 150 idle connections gave way to 100 newer ones`);
      assert.ok(gaveWay >= 100, `${gaveWay} gave way`);
      assert.ok(first.every((s) => s.answer === '' || /^HTTP\/1\.1 503 [^]*\r\nRetry-After: 1\r\n/.test(s.answer)));
      assert.equal(second.filter((s) => s.closedAt).length, 0, 'the newer ones wait');
      assert.equal((await rawRequest(v.port, '/api/info', { headers: token(), timeout: 5000 })).status, 200);
    } finally {
      for (const s of [...first, ...second]) s.destroy();
    }
  });

  it('refuses oversized heads at once (414, 431) without holding them', async () => {
    const peak0 = peakKb(v.child.pid);
    const host = `Host: 127.0.0.1:${v.port}\r\n`;
    let n = 0;
    const cases = [
      // 256 MB of short, valid header lines: the old server held every byte.
      ['many header lines', `GET /api/info HTTP/1.1\r\n${host}`, () => `X-Fill-${++n}: ${'a'.repeat(200)}\r\n`, 431],
      ['one endless header line', `GET /api/info HTTP/1.1\r\n${host}X-Long: `, () => 'b'.repeat(65536), 431],
      ['one endless request line', 'GET /api/info?x=', () => 'c'.repeat(65536), 414],
    ];
    const statuses = [];
    for (const [what, head, line] of cases) {
      const r = await flood(v.port, head, line, 256 << 20);
      console.log(`# ${what}: ${r.status} after ${r.sent} bytes sent`);
      statuses.push(r.status);
    }
    const grown = peakKb(v.child.pid) - peak0;
    console.log(`# peak resident memory grew ${grown} kB`);
    assert.ok(grown < 32 * 1024, `peak resident memory grew ${grown} kB`);
    assert.deepEqual(statuses, cases.map((c) => c[3]));
    // Just under the limits: answered.
    const line = 'x'.repeat(8000);
    const r = await rawRequest(v.port, '/api/info', { headers: { ...token(), 'X-A': line, 'X-B': line, 'X-C': line } });
    assert.equal(r.status, 200);
    assert.equal((await rawRequest(v.port, '/api/info', { headers: { ...token(), 'X-A': line + line } })).status, 431);
  });

  it('refuses requests with a body (413) and answers each request of a kept-alive connection', async () => {
    const body = 'z'.repeat(1 << 20);
    for (const [what, headers, tail] of [
      ['1 MB body', { 'Content-Length': body.length }, body],
      ['chunked body', { 'Transfer-Encoding': 'chunked' }, '5\r\nhello\r\n0\r\n\r\n'],
      ['small body', { 'Content-Length': '5' }, 'hello'],
    ]) {
      const s = await hold(v.port);
      let head = `GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:${v.port}\r\nX-Tarvelin-Token: ${v.token}\r\n`;
      for (const [k, val] of Object.entries(headers)) head += `${k}: ${val}\r\n`;
      s.write(head + '\r\n' + tail);
      for (let k = 0; k < 100 && !s.closedAt; ++k) await sleep(50);
      assert.ok(s.closedAt, `${what}: the connection is closed`);
      assert.ok(s.answer.startsWith('HTTP/1.1 413 '), `${what}: ${s.answer.slice(0, 40)}`);
      assert.equal(s.answer.match(/HTTP\/1\.1/g).length, 1, `${what}: one answer (the body is not read as a request)`);
      assert.match(s.answer, /\r\nX-Frame-Options: DENY\r\n/);
    }
    assert.equal((await rawRequest(v.port, '/api/info', { headers: { ...token(), 'Content-Length': '0' } })).status, 200);
    // Two requests in one write, then a third: three answers on one connection.
    const s = await hold(v.port);
    const get = (p) => `GET ${p} HTTP/1.1\r\nHost: 127.0.0.1:${v.port}\r\nX-Tarvelin-Token: ${v.token}\r\n\r\n`;
    s.write(get('/api/info') + get('/nothing-here'));
    for (let k = 0; k < 100 && (s.answer.match(/HTTP\/1\.1 /g) || []).length < 2; ++k) await sleep(20);
    s.write(get('/api/info'));
    for (let k = 0; k < 100 && (s.answer.match(/HTTP\/1\.1 /g) || []).length < 3; ++k) await sleep(20);
    assert.deepEqual(s.answer.match(/HTTP\/1\.1 \d+/g), ['HTTP/1.1 200', 'HTTP/1.1 404', 'HTTP/1.1 200']);
    assert.equal(s.closedAt, undefined, 'kept alive');
    s.destroy();
  });
});

describe('tarvelin view --bind', () => {
  it('prints the bound loopback address and lets its name through the Host check', async () => {
    const v = await startViewer([...SMALL, '--bind', '127.1.2.3']);
    try {
      assert.equal(new URL(v.url).hostname, '127.1.2.3');
      const at = { address: '127.1.2.3', headers: { 'X-Tarvelin-Token': v.token } };
      assert.equal((await rawRequest(v.port, '/api/info', at)).status, 200);
      assert.equal((await rawRequest(v.port, new URL(v.url).pathname + new URL(v.url).search, { address: '127.1.2.3' })).status, 200);
      assert.equal((await rawRequest(v.port, '/api/info', { ...at, host: `127.1.2.4:${v.port}` })).status, 403);
      assert.equal((await rawRequest(v.port, '/api/info', { ...at, host: `127.1.2.3:${v.port + 1}` })).status, 403);
    } finally {
      assert.equal(await v.stop(), 0);
    }
  });
});

describe('tarvelin view /api/volume', () => {
  it('streams the volume from the volume itself: the peak memory grows by a block, not by the volume', async () => {
    // --wasm needs a folder only for /api/volume to answer (no module is loaded here).
    const wasm = mkdtempSync(path.join(os.tmpdir(), 'tarvelin-nowasm-'));
    const v = await startViewer(['--wasm', wasm, '--phantom-size', '256,256,200']);
    try {
      const h = { headers: { 'X-Tarvelin-Token': v.token } };
      while (JSON.parse((await rawRequest(v.port, '/api/info', h)).body).state === 'loading') await sleep(50);
      const peak0 = peakKb(v.child.pid);
      const r = await rawRequest(v.port, '/api/volume', h);
      const grown = peakKb(v.child.pid) - peak0;
      console.log(`# /api/volume of ${r.body.length >> 10} kB: peak resident memory grew ${grown} kB`);
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-length'], String(256 * 256 * 200 * 2));
      assert.equal(r.body.length, 256 * 256 * 200 * 2);
      // The whole body made at once grew it by the volume's 25 MiB and more.
      assert.ok(grown < 4 * 1024, `peak resident memory grew ${grown} kB`);
    } finally {
      assert.equal(await v.stop(), 0);
      rmSync(wasm, { recursive: true, force: true });
    }
  });
});
