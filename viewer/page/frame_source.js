// Where frames come from: the server (through the worker frames.js, or
// straight from here where no worker runs) or the browser module rendering
// in the page (`tarvelin view --wasm`). obtainFrame is the one function that
// turns a view request into a frame.
import { $, panels } from './state.js';

// This page among the server's clients: a newer request of the same client
// and panel supersedes an older one (409).
const client = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');

// ------------------------------------------------------- frame requests
// The one function that obtains a frame for a view request: the server
// renders it; a local renderer can take its place. Resolves to null when a
// newer request of the same panel superseded this one.
export async function obtainFrame(req) {
  const q = frameQuery(req);
  if (rendersHere(req)) return localFrame(q);
  const t0 = performance.now();
  if (fetcher.worker) {
    const m = await fetchInWorker('/api/frame?' + q.toString());
    const t2 = performance.now();
    if (m.superseded) return null;
    if (m.error !== undefined) throw new Error(m.error);
    const meta = JSON.parse(m.meta);
    const pixels = meta.fmt === 'u8' ? new Uint8Array(m.buf) : new Int16Array(m.buf);
    if (pixels.length !== meta.w * meta.h) throw new Error('frame size does not match its header');
    return { ...meta, pixels, timing: { request: t0, headers: m.headers, body: t2, net: m.net } };
  }
  const res = await fetch('/api/frame?' + q.toString(), { cache: 'no-store', credentials: 'same-origin' });
  const t1 = performance.now();
  if (res.status === 409) return null;
  if (!res.ok) throw new Error((await res.text()).trim() || res.statusText);
  const meta = JSON.parse(res.headers.get('X-Tarvelin-Frame'));
  const buf = await res.arrayBuffer();
  const t2 = performance.now();
  const pixels = meta.fmt === 'u8' ? new Uint8Array(buf) : new Int16Array(buf);
  if (pixels.length !== meta.w * meta.h) throw new Error('frame size does not match its header');
  const rt = performance.getEntriesByName(res.url).pop();
  if (performance.getEntriesByType('resource').length > 200) performance.clearResourceTimings();
  return { ...meta, pixels, timing: { request: t0, headers: t1, body: t2, net: rt ? [rt.requestStart, rt.responseStart, rt.responseEnd] : null } };
}

// Rendered here by the server's own frame code (WebAssembly): the same
// parameters, header and pixels; errors carry the server's messages. It
// returns the frame at once (no promise), so that an input handler can
// paint it before the browser draws its next frame.
export function localFrame(q) {
  const t0 = performance.now();
  let f;
  try {
    f = local.vol.renderFrameRequest(q);
  } catch (e) {
    throw new Error(e.message);
  }
  const t1 = performance.now();
  return { ...f.meta, pixels: f.pixels, timing: { request: t0, headers: t1, body: t1 } };
}
// Slabs stay with the server even when the page renders: a slab reduces
// tens of planes, which the server's band threads do several times faster
// than the page's one thread (10 mm MIP: 10 against 28 ms, docs/viewer.md).
export function rendersHere(req) { return local !== null && !(req.slab > 0); }
export function frameQuery(req) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(req)) if (v !== undefined && v !== null) q.set(k, Array.isArray(v) ? v.flat().join(',') : String(v));
  q.set('client', client);
  return q;
}

// Frames come through a worker (viewer/page/frames.js) where the page can
// start one, else straight from here; each answer finds its request by id.
const fetcher = { worker: null, waiting: new Map(), next: 0 };
try {
  fetcher.worker = new Worker('/frames.js');
  fetcher.worker.onmessage = (e) => { const w = fetcher.waiting.get(e.data.id); fetcher.waiting.delete(e.data.id); if (w) w(e.data); };
  fetcher.worker.onerror = () => {
    // A worker that cannot run: its requests fail once, later ones go straight.
    fetcher.worker = null;
    for (const w of fetcher.waiting.values()) w({ error: 'the frame worker stopped' });
    fetcher.waiting.clear();
  };
} catch (e) {
  fetcher.worker = null;
}
function fetchInWorker(url) {
  return new Promise((resolve) => {
    const id = ++fetcher.next;
    fetcher.waiting.set(id, resolve);
    fetcher.worker.postMessage({ id, url, timeOrigin: performance.timeOrigin });
  });
}

// ------------------------------------------------ rendering in the page
// With `tarvelin view --wasm`, a volume within the page's budget, and an
// engine with WebAssembly SIMD128, the page fetches the volume once and
// renders every frame itself; otherwise (or when anything fails) the
// server renders them. #mode says which.
export let local = null;  // { tv, vol, series }
// Threads of the page's renders (the address's ?threads=, read before the
// token is dropped from it): waking the workers after a pause costs more
// than they save on a click, so one thread unless asked (docs/viewer.md).
const pageThreads = Math.min(16, Math.floor(Number(new URLSearchParams(location.search).get('threads'))) || 1);
let localSetup = 0;  // generation: a newer volume cancels an older set-up

function showMode(text) { $('mode').textContent = 'frames: ' + text; $('mode').title = 'where the frames are rendered: ' + text; }

// Sets up the renderer for the volume of `info`; `ready` runs once the page
// renders (the views then ask for their frames again).
export async function setupLocal(info, ready) {
  const generation = ++localSetup;
  if (local) { local.vol.free(); local = null; }
  showMode('server');
  if (!info.client || !info.client.available)
    return showMode(info.client && info.client.bytes > info.client.budget ? 'server (volume above the page budget)' : 'server');
  try {
    const mod = await import('/wasm/tarvelin.js');
    if (!mod.simd128Supported()) return showMode('server (no WebAssembly SIMD128 here)');
    // One thread unless the page's address asks for more (?threads=N) and
    // the page is cross-origin isolated (the server's headers make it so):
    // then each render is split over N threads of the threaded build.
    const threaded = pageThreads > 1 && mod.threadsSupported && mod.threadsSupported();
    const [tv, res] = await Promise.all([
      mod.load(threaded ? { threads: pageThreads, baseUrl: '/wasm/' } : { level: 'simd128', baseUrl: '/wasm/' }),
      fetch('/api/volume', { cache: 'no-store' })]);
    if (!res.ok) throw new Error((await res.text()).trim());
    if (Number(res.headers.get('X-Tarvelin-Series')) !== info.seriesIndex) throw new Error('the series changed');
    if (Number(res.headers.get('X-Tarvelin-Volume-Index')) !== (info.volumeIndex || 0)) throw new Error('the volume changed');
    const voxels = new Int16Array(await res.arrayBuffer());
    if (generation !== localSetup) return;
    const vol = tv.allocateVolume({ size: info.size, spacing: info.spacing, origin: info.origin,
      direction: info.direction.flat(), slicePositions: info.slicePositions });
    vol.voxels().set(voxels);
    local = { tv, vol, series: info.seriesIndex };
    showMode(`in the page (WebAssembly ${tv.level}${tv.maxThreads > 1 ? `, ${tv.threads} threads` : ''})`);
    for (const p of panels) { p.asked = null; }
    ready();
  } catch (e) {
    if (generation === localSetup) showMode('server (' + e.message + ')');
  }
}
