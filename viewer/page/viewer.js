// Tarvelin viewer page: linked axial, sagittal and coronal views and a
// fourth (tilted, oblique or curved) view of the volume that `tarvelin view`
// serves. Positions are mm along the volume's axes from the centre of voxel
// (0, 0, 0), z on the slice-position scale, as everywhere in Tarvelin.
'use strict';
(() => {
  const MAIN = ['axial', 'sagittal', 'coronal'];
  const PANELS = ['axial', 'sagittal', 'coronal', 'fourth'];
  const AXIS = { axial: [0, 0, 1], sagittal: [1, 0, 0], coronal: [0, 1, 0] };
  const COLOUR = { axial: '#e04848', sagittal: '#e8c020', coronal: '#48a0ff' };
  const WL_PER_PIXEL = 2;     // HU of width or level per CSS pixel of a right-button drag
  const LINE_GRAB = 6;        // CSS pixels: how close to a crosshair line a drag rotates it
  const CENTRE_GRAB = 24;     // CSS pixels: inside this radius a drag moves the point
  const PRESETS = ['brain', 'bone', 'lung', 'soft'];
  const client = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');

  const $ = (id) => document.getElementById(id);
  const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const add = (a, b, k = 1) => [a[0] + k * b[0], a[1] + k * b[1], a[2] + k * b[2]];
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  const norm = (a) => { const l = Math.hypot(a[0], a[1], a[2]); return [a[0] / l, a[1] / l, a[2] / l]; };
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const sameAxis = (n, a) => n[0] === a[0] && n[1] === a[1] && n[2] === a[2];
  const fmt = (v, d = 1) => (Math.abs(v) < 1e-9 ? 0 : v).toFixed(d);

  // ------------------------------------------------------------------ state
  const state = {
    info: null,
    point: [0, 0, 0],
    normals: { axial: AXIS.axial, sagittal: AXIS.sagittal, coronal: AXIS.coronal },
    anchors: { axial: null, sagittal: null, coronal: null },  // centres of rotated planes
    window: { width: 80, level: 40 },
    // Frames from the server: u8, windowed by the server (half the bytes of
    // int16, which Chromium moves measurably faster; see docs/viewer.md), or
    // i16, stored values windowed here. Frames rendered in the page are
    // always i16. Readouts always use stored values.
    format: 'u8',
    layout: '2x2',
    shown: 0,            // the panel of the 1x1 layout
    maximised: -1,
    fourth: 'tilted',
    tilted: { angle: 0, tilt: 30 },
    obliqueAngle: 45,
    curve: [],
    curveMode: false,
    views: PANELS.map(() => ({ zoom: 1, actual: false, pan: [0, 0], center: null, slab: 0, mode: 'mip' })),
  };

  const panels = [];     // per panel: DOM, last frame, display transform, loop
  let lut = null, lutKey = '';
  let hovered = 0;

  // ------------------------------------------------------- frame requests
  // The one function that obtains a frame for a view request: the server
  // renders it; a local renderer can take its place. Resolves to null when a
  // newer request of the same panel superseded this one.
  async function obtainFrame(req) {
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
  function localFrame(q) {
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
  function rendersHere(req) { return local !== null && !(req.slab > 0); }
  function frameQuery(req) {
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
  let local = null;  // { tv, vol, series }
  // Threads of the page's renders (the address's ?threads=, read before the
  // token is dropped from it): waking the workers after a pause costs more
  // than they save on a click, so one thread unless asked (docs/viewer.md).
  const pageThreads = Math.min(16, Math.floor(Number(new URLSearchParams(location.search).get('threads'))) || 1);
  let localSetup = 0;  // generation: a newer volume cancels an older set-up

  function showMode(text) { $('mode').textContent = 'frames: ' + text; }

  async function setupLocal(info) {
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
      const voxels = new Int16Array(await res.arrayBuffer());
      if (generation !== localSetup) return;
      const vol = tv.allocateVolume({ size: info.size, spacing: info.spacing, origin: info.origin,
        direction: info.direction.flat(), slicePositions: info.slicePositions });
      vol.voxels().set(voxels);
      local = { tv, vol, series: info.seriesIndex };
      showMode(`in the page (WebAssembly ${tv.level}${tv.maxThreads > 1 ? `, ${tv.threads} threads` : ''})`);
      for (const p of panels) { p.asked = null; }
      refreshAll();
    } catch (e) {
      if (generation === localSetup) showMode('server (' + e.message + ')');
    }
  }

  // What each panel shows, as the request that obtainFrame sends.
  function viewRequest(i) {
    const name = PANELS[i], P = state.point, v = state.views[i], p = panels[i];
    // Frames rendered here come as stored values and are windowed while
    // they are drawn: no windowing pass in the module, a window drag only
    // redraws, and the readouts have their values at once.
    const fmt = local !== null && !(v.slab > 0) ? 'i16' : state.format;
    const req = { panel: i, seq: ++p.seq, fmt };
    if (fmt === 'u8') req.win = [state.window.width, state.window.level];
    if (v.slab > 0) { req.slab = v.slab; req.mode = v.mode; }
    if (name === 'fourth') {
      if (state.fourth === 'curved') {
        if (state.curve.length < 2) return null;
        return { ...req, kind: 'curved', curve: state.curve.map((c) => [c[0], c[1]]) };
      }
      if (state.fourth === 'oblique') return { ...req, kind: 'oblique', x: P[0], y: P[1], angle: state.obliqueAngle };
      return { ...req, kind: 'tilted', x: P[0], y: P[1], z: P[2], angle: state.tilted.angle, tilt: state.tilted.tilt };
    }
    const n = state.normals[name];
    if (!sameAxis(n, AXIS[name])) {
      const c = planeCentre(name);
      return { ...req, kind: 'tilted', x: c[0], y: c[1], z: c[2], n };
    }
    if (name === 'axial') {
      const info = state.info, sp = info.spacing, ms = Math.min(sp[0], sp[1]);
      const W = p.image.width, H = p.image.height;
      const ext = [info.size[0] * sp[0], info.size[1] * sp[1]];
      const fit = ms * Math.min(W / ext[0], H / ext[1]);
      const zoom = clamp(v.actual ? 1 : fit * v.zoom, 1 / 64, 64);
      const c = v.center || [(info.size[0] - 1) * sp[0] / 2, (info.size[1] - 1) * sp[1] / 2];
      return { ...req, kind: 'axial', z: P[2], x: c[0], y: c[1], zoom, w: W, h: H };
    }
    if (name === 'sagittal') return { ...req, kind: 'sagittal', x: P[0] };
    return { ...req, kind: 'coronal', y: P[1] };
  }

  // A rotated plane keeps its own centre while the point moves within it, so
  // that the picture does not slide under the mouse; the centre follows the
  // plane when the plane moves.
  function planeCentre(name) {
    const n = norm(state.normals[name]), P = state.point;
    let a = state.anchors[name] || P;
    a = add(a, n, -dot(add(a, P, -1), n));
    if (!inside(a)) a = P;
    state.anchors[name] = a;
    return a;
  }

  function bounds() {
    const { size, spacing, slicePositions } = state.info;
    const zs = slicePositions;
    return [[0, (size[0] - 1) * spacing[0]], [0, (size[1] - 1) * spacing[1]], [Math.min(zs[0], zs[zs.length - 1]), Math.max(zs[0], zs[zs.length - 1])]];
  }
  function inside(P) { const b = bounds(); return P.every((x, k) => x >= b[k][0] && x <= b[k][1]); }
  function clampPoint(P) { const b = bounds(); return P.map((x, k) => clamp(x, b[k][0], b[k][1])); }

  // One request in flight per panel; input that arrives meanwhile is folded
  // into the next request, so a fast scroll never queues a backlog and the
  // frame painted last is the one asked for last.
  //
  // When the page renders, frames are rendered and painted right inside the
  // input handler, so the next frame the browser draws shows them (Chromium
  // hands wheel events and pointer moves to the page at the start of a
  // frame, before its animation callbacks). Work done in the handler holds
  // that frame back, so when the input changed the view under the mouse
  // (a scroll, a key, a drag there) that view renders at once and every
  // other view in a task of its own (a message to ourselves, posted from
  // the next animation callback, so that it runs once the browser has drawn
  // that frame). When the view under the
  // mouse keeps its frame (a click that moves the point in the others),
  // those render at once together: a task after the input would wait for
  // the next frame.
  function refresh(i, inputTime = performance.now()) {
    const p = panels[i];
    if (!p || !state.info) return;
    if (p.inputTime === null) { p.inputTime = inputTime; p.handled = performance.now(); }
    p.dirty = true;
    if (p.busy) return;
    if (local) {
      if (!later.open) {
        later.open = true;
        later.first = i;
        queueMicrotask(() => { later.open = false; });
      } else if (later.first === hovered) {
        return defer(i);
      }
    }
    run(i);
  }
  const later = { open: false, first: -1, queue: [], armed: false, posted: 0, channel: new MessageChannel() };
  function defer(i) {
    const p = panels[i];
    if (p.deferred) return;
    p.deferred = true;
    later.queue.push(i);
    if (later.armed) return;
    // Posted from the next animation callback, so that the tasks run once
    // that frame is drawn: an input that came between frames (a key, an
    // event the page made) would otherwise have them run at once and hold
    // back the frame that shows the view under the mouse.
    later.armed = true;
    requestAnimationFrame(() => {
      later.armed = false;
      for (; later.posted < later.queue.length; ++later.posted) later.channel.port2.postMessage(0);
    });
  }
  later.channel.port1.onmessage = () => {
    --later.posted;
    const i = later.queue.shift(), p = panels[i];
    p.deferred = false;
    if (p.dirty && !p.busy) run(i);
  };
  // Zoom or pan changed: the frame is drawn again at once (a view the server
  // zooms also asks for a new frame).
  function redisplay(i, t) { drawFrame(i); refresh(i, t); }
  // The view under the mouse asks first: its frame is the one the user
  // watches, and the server starts it first.
  function focusFirst() { return [hovered, ...PANELS.keys()].filter((i, k, a) => a.indexOf(i) === k); }
  function refreshAll(t) { for (const i of focusFirst()) refresh(i, t); }
  async function run(i) {
    const p = panels[i];
    p.busy = true;
    while (p.dirty) {
      p.dirty = false;
      const input = p.inputTime, handled = p.handled;
      p.inputTime = null;
      if (p.image.width < 2 || p.image.height < 2 || !visible(i)) continue;
      const req = viewRequest(i);
      if (!req) { clearPanel(i); continue; }
      // A view whose plane did not change (the point moved within it) keeps
      // its frame; only its crosshair moves.
      if (p.frame && p.asked && sameView(req, p.asked)) { p.asked.seq = req.seq; p.painted = req.seq; drawOverlay(i); continue; }
      p.asked = req;
      try {
        const f = rendersHere(req) ? localFrame(frameQuery(req)) : await obtainFrame(req);
        if (f) paint(i, f, req, input, handled);
        p.err.textContent = '';
      } catch (e) {
        p.err.textContent = String(e.message || e);
      }
    }
    p.busy = false;
  }
  function sameView(a, b) {
    const ka = Object.keys(a).filter((k) => k !== 'seq'), kb = Object.keys(b).filter((k) => k !== 'seq');
    return ka.length === kb.length && ka.every((k) => JSON.stringify(a[k]) === JSON.stringify(b[k]));
  }
  // From the layout, as applyLayout and the style sheet place the panels
  // (asking the DOM, offsetParent, would lay the page out again after every
  // change an input made to it: 1.3 ms of a click).
  function visible(i) {
    const single = singlePanel();
    return single >= 0 ? i === single : !(state.layout === '1x3' && i === 3);
  }

  // ---------------------------------------------------------------- painting
  function windowLut() {
    const { width, level } = state.window;
    const key = width + '/' + level;
    if (key !== lutKey) {
      // As the toolkit's ApplyWindow: floor((v - lo) * 255 / width + 0.5), clamped.
      lut = new Uint8Array(65536);
      const lo = level - width / 2;
      for (let v = -32768; v < 32768; ++v) lut[v + 32768] = clamp(Math.floor((v - lo) * 255.0 / width + 0.5), 0, 255);
      lutKey = key;
    }
    return lut;
  }

  function paint(i, f, req, input, handled) {
    const p = panels[i];
    p.frame = f;
    p.req = req;
    drawFrame(i);
    if (hovered === i && p.mouse) readout(i, ...p.mouse);
    const rec = { panel: i, kind: req.kind, seq: req.seq, input, handled, request: f.timing.request, headers: f.timing.headers, body: f.timing.body, drawn: performance.now(), renderMs: f.renderMs, net: f.timing.net };
    p.paints++;
    requestAnimationFrame(() => {
      rec.painted = performance.now();
      stats.push(rec);
      if (stats.length > 5000) stats.splice(0, stats.length - 5000);
      p.painted = req.seq;
    });
  }

  // Grey RGBA of a frame (windowed here when it holds stored values) in the
  // top left of the panel's ImageData, which is kept while the frames fit in
  // it: a new one per frame is a fresh 1.5 MB to clear and collect (2 ms for
  // the oblique view, whose size changes with the point).
  const GREY = Uint32Array.from({ length: 256 }, (_, g) => (0xff000000 | (g << 16) | (g << 8) | g) >>> 0);
  function frameImage(p, f) {
    let img = p.img;
    if (!img || img.width < f.w || img.height < f.h) img = new ImageData(Math.max(f.w, img ? img.width : 0), Math.max(f.h, img ? img.height : 0));
    // Where the page renders, its module windows stored values in half the
    // time of the loop below (the same table).
    if (local !== null && f.fmt !== 'u8') return local.tv.windowIntoImage({ width: f.w, height: f.h, pixels: f.pixels }, state.window, img);
    const px = new Uint32Array(img.data.buffer), src = f.pixels, L = f.fmt === 'u8' ? null : windowLut();
    for (let y = 0, stride = img.width; y < f.h; ++y) {
      const o = y * stride, r = y * f.w;
      if (L === null) for (let x = 0; x < f.w; ++x) px[o + x] = GREY[src[r + x]];
      else for (let x = 0; x < f.w; ++x) px[o + x] = GREY[L[src[r + x] + 32768]];
    }
    return img;
  }

  function drawFrame(i) {
    const p = panels[i], f = p.frame;
    if (!f) return;
    const key = f.fmt === 'u8' ? 'u8' : state.window.width + '/' + state.window.level;
    if (p.built !== f || p.builtKey !== key) {
      p.img = frameImage(p, f);
      p.built = f;
      p.builtKey = key;
      p.offStale = true;
      p.shown = null;
    }
    const W = p.image.width, H = p.image.height, v = state.views[i];
    let s, ox, oy;
    if (f.w === W && f.h === H && p.req.kind === 'axial') {
      s = 1; ox = 0; oy = 0;          // the server zoomed it to this canvas
    } else {
      const fit = Math.min(W / f.w, H / f.h);
      s = v.actual ? 1 : fit * v.zoom;
      ox = (W - s * f.w) / 2 + v.pan[0];
      oy = (H - s * f.h) / 2 + v.pan[1];
      if (v.actual) { ox = Math.round(ox); oy = Math.round(oy); }
    }
    p.display = { s, ox, oy };
    const ctx = p.image.getContext('2d');
    if (s === 1 && ox === 0 && oy === 0 && f.w === W && f.h === H) {
      // The frame covers the canvas pixel for pixel: straight onto it.
      if (p.shown !== p.img) ctx.putImageData(p.img, 0, 0, 0, 0, f.w, f.h);
      p.shown = p.img;
    } else {
      if (p.offStale) {
        // The scratch canvas only grows (resizing one reallocates it: 1 to
        // 2 ms for the oblique view, whose width changes with the point); a
        // smaller frame fills its top left, bordered by one clear column
        // and row so that smoothing has nothing stale to blend in.
        const oc = p.off.getContext('2d');
        if (p.off.width < f.w || p.off.height < f.h) {
          p.off.width = Math.max(p.off.width, f.w + 1);
          p.off.height = Math.max(p.off.height, f.h + 1);
        } else {
          oc.clearRect(f.w, 0, 1, f.h + 1);
          oc.clearRect(0, f.h, f.w + 1, 1);
        }
        oc.putImageData(p.img, 0, 0, 0, 0, f.w, f.h);
        p.offStale = false;
      }
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, W, H);
      ctx.imageSmoothingEnabled = s !== 1 && !v.actual;
      ctx.drawImage(p.off, 0, 0, f.w, f.h, ox, oy, s * f.w, s * f.h);
      p.shown = null;
    }
    drawOverlay(i);
  }

  function clearPanel(i) {
    const p = panels[i];
    p.frame = null;
    p.shown = null;
    const ctx = p.image.getContext('2d');
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, p.image.width, p.image.height);
    drawOverlay(i);
  }

  function repaintAll() { for (let i = 0; i < panels.length; ++i) drawFrame(i); showWindow(); }

  // ---------------------------------------------------------------- geometry
  // Frame pixel (u, v) (centres at integers) <-> canvas pixel <-> mm.
  function toFrame(p, x, y) { const d = p.display; return [(x - d.ox) / d.s - 0.5, (y - d.oy) / d.s - 0.5]; }
  function toCanvas(p, u, v) { const d = p.display; return [d.ox + d.s * (u + 0.5), d.oy + d.s * (v + 0.5)]; }
  function toWorld(f, u, v) { return add(add(f.origin, f.col, u), f.row, v); }
  function fromWorld(f, P) {
    const d = add(P, f.origin, -1);
    const a = dot(f.col, f.col), b = dot(f.col, f.row), c = dot(f.row, f.row);
    const e = dot(f.col, d), g = dot(f.row, d), det = a * c - b * b;
    return [(c * e - b * g) / det, (a * g - b * e) / det];
  }
  function viewNormal(f) { return norm(cross(f.col, f.row)); }

  // Patient LPS position of a point (mm along the volume's axes).
  function patient(P) {
    const { origin, direction, spacing, slicePositions: zs } = state.info;
    let k = 0;
    const n = zs.length, up = zs[n - 1] >= zs[0];
    for (let j = 0; j + 1 < n; ++j) {
      const a = zs[j], b = zs[j + 1];
      if ((up && P[2] >= a && P[2] <= b) || (!up && P[2] <= a && P[2] >= b)) { k = j + (P[2] - a) / (b - a); break; }
      if (j + 2 === n) k = (P[2] - zs[0]) / (zs[n - 1] - zs[0]) * (n - 1);
    }
    const idx = [P[0] / spacing[0], P[1] / spacing[1], k];
    return [0, 1, 2].map((r) => origin[r] + direction[r][0] * spacing[0] * idx[0] + direction[r][1] * spacing[1] * idx[1] + direction[r][2] * spacing[2] * idx[2]);
  }
  function patientDir(d) {
    const D = state.info.direction;
    return [0, 1, 2].map((r) => D[r][0] * d[0] + D[r][1] * d[1] + D[r][2] * d[2]);
  }
  // Orientation letters of a patient direction: the dominant axes, largest first.
  function letters(d) {
    const names = [['R', 'L'], ['A', 'P'], ['I', 'S']];
    const m = Math.max(Math.abs(d[0]), Math.abs(d[1]), Math.abs(d[2]));
    return [0, 1, 2].filter((k) => Math.abs(d[k]) > 0.3 * m).sort((a, b) => Math.abs(d[b]) - Math.abs(d[a])).slice(0, 2).map((k) => names[k][d[k] > 0 ? 1 : 0]).join('');
  }

  // ----------------------------------------------------------------- overlay
  function drawOverlay(i) {
    const p = panels[i], f = p.frame, ctx = p.overlay.getContext('2d');
    const dpr = window.devicePixelRatio || 1;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, p.overlay.width, p.overlay.height);
    const name = PANELS[i];
    if (!f) { p.tl.textContent = name; p.br.textContent = ''; for (const o of p.o) o.textContent = ''; return; }
    // Crosshair lines of the other main planes through the point.
    if (!f.curved && name !== 'fourth') {
      const c = toCanvas(p, ...fromWorld(f, state.point));
      p.lines = [];
      for (const other of MAIN) {
        if (other === name) continue;
        const n = state.normals[other];
        const a = dot(n, f.col), b = dot(n, f.row);
        if (Math.hypot(a, b) < 1e-9) continue;
        const dir = norm([-b, a, 0]);
        const L = 4 * Math.max(p.overlay.width, p.overlay.height), gap = 14 * dpr;
        ctx.strokeStyle = COLOUR[other];
        ctx.lineWidth = 1.5 * dpr;
        ctx.beginPath();
        for (const sgn of [-1, 1]) {
          ctx.moveTo(c[0] + sgn * gap * dir[0], c[1] + sgn * gap * dir[1]);
          ctx.lineTo(c[0] + sgn * L * dir[0], c[1] + sgn * L * dir[1]);
        }
        ctx.stroke();
        // Handles where a drag rotates the line.
        const r = Math.min(p.overlay.width, p.overlay.height) * 0.3;
        ctx.fillStyle = COLOUR[other];
        for (const sgn of [-1, 1]) ctx.fillRect(c[0] + sgn * r * dir[0] - 3 * dpr, c[1] + sgn * r * dir[1] - 3 * dpr, 6 * dpr, 6 * dpr);
        p.lines.push({ other, c, dir });
      }
    }
    // The curve being laid, on the axial view.
    if (name === 'axial' && state.curve.length && (state.fourth === 'curved' || state.curveMode)) {
      ctx.strokeStyle = '#6f6';
      ctx.fillStyle = '#6f6';
      ctx.lineWidth = 1.5 * dpr;
      ctx.beginPath();
      state.curve.forEach((q, k) => {
        const c = toCanvas(p, ...fromWorld(f, [q[0], q[1], state.point[2]]));
        if (k) ctx.lineTo(c[0], c[1]); else ctx.moveTo(c[0], c[1]);
      });
      ctx.stroke();
      for (const q of state.curve) {
        const c = toCanvas(p, ...fromWorld(f, [q[0], q[1], state.point[2]]));
        ctx.fillRect(c[0] - 3 * dpr, c[1] - 3 * dpr, 6 * dpr, 6 * dpr);
      }
    }
    // Scale bar: a round length near a fifth of the width.
    const pxPerMm = p.display.s / Math.hypot(...f.col);
    const target = p.overlay.width / 5 / pxPerMm;
    const len = [1, 2, 5, 10, 20, 50, 100, 200, 500].find((x) => x >= target) || 500;
    const x0 = 8 * dpr, y0 = p.overlay.height - 24 * dpr;
    ctx.strokeStyle = '#ddd';
    ctx.lineWidth = 2 * dpr;
    ctx.beginPath();
    ctx.moveTo(x0, y0 - 4 * dpr); ctx.lineTo(x0, y0); ctx.lineTo(x0 + len * pxPerMm, y0); ctx.lineTo(x0 + len * pxPerMm, y0 - 4 * dpr);
    ctx.stroke();
    ctx.fillStyle = '#ddd';
    ctx.font = `${11 * dpr}px system-ui, sans-serif`;
    ctx.fillText(`${len} mm`, x0 + 4 * dpr, y0 - 6 * dpr);
    // Orientation letters from the view's directions in patient space.
    if (!f.curved) {
      const pc = patientDir(f.col), pr = patientDir(f.row);
      p.o[0].textContent = letters(pr.map((x) => -x));
      p.o[1].textContent = letters(pr);
      p.o[2].textContent = letters(pc.map((x) => -x));
      p.o[3].textContent = letters(pc);
    } else {
      for (const o of p.o) o.textContent = '';
    }
    p.tl.textContent = label(i);
  }

  function label(i) {
    const name = PANELS[i], P = state.point, f = panels[i].frame;
    const title = name === 'fourth' ? state.fourth : name;
    let pos = '';
    if (f && !f.curved) {
      const n = viewNormal(f);
      if (name === 'axial' && sameAxis(state.normals.axial, AXIS.axial)) pos = `z ${fmt(P[2])} mm`;
      else if (name === 'sagittal' && sameAxis(state.normals.sagittal, AXIS.sagittal)) pos = `x ${fmt(P[0])} mm`;
      else if (name === 'coronal' && sameAxis(state.normals.coronal, AXIS.coronal)) pos = `y ${fmt(P[1])} mm`;
      else pos = `normal ${n.map((x) => fmt(x, 3)).join(', ')}`;
    }
    return `${title}  ${pos}\n${f ? f.plane : ''}${f && f.slab ? '\n' + f.slab : ''}`;
  }

  function showWindow() {
    $('wl').textContent = `W ${fmt(state.window.width, 0)}  L ${fmt(state.window.level, 0)}`;
    for (const p of panels) p.bl.textContent = `W ${fmt(state.window.width, 0)} L ${fmt(state.window.level, 0)}`;
  }

  function readout(i, x, y) {
    const p = panels[i], f = p.frame;
    if (!f || !p.display) return;
    const [u, v] = toFrame(p, x, y).map(Math.round);
    if (u < 0 || v < 0 || u >= f.w || v >= f.h) { p.br.textContent = ''; return; }
    p.mouse = [x, y];
    let values = f.fmt === 'i16' ? f.pixels : p.values && p.values.frame === f ? p.values.pixels : null;
    if (!values) {
      // Asked for once the view rests, so that a scroll under a resting
      // mouse does not fetch every frame twice.
      clearTimeout(p.valuesTimer);
      p.valuesTimer = setTimeout(() => { if (p.frame === f) storedValues(i); }, 150);
    }
    const value = values ? `${values[v * f.w + u]} HU` : '… HU';
    if (f.curved) { p.br.textContent = `${value}  (curved row ${v}, sample ${u})`; return; }
    const lps = f.lps ? add(add(f.lps.origin, f.lps.col, u), f.lps.row, v) : patient(toWorld(f, u, v));
    p.br.textContent = `${value}\nLPS ${lps.map((c) => fmt(c)).join(', ')} mm`;
  }

  // ------------------------------------------------------------- navigation
  function step(i, count, t) {
    const name = PANELS[i];
    const { spacing, slicePositions: zs } = state.info;
    const P = state.point.slice();
    if (name === 'fourth') {
      // The tilted and oblique views pass through the point: it moves along
      // the plane's normal (as drawn) and the plane with it. A curved view
      // has no normal.
      const f = panels[i].frame;
      if (!f || f.curved || state.fourth === 'curved') return;
      const Q = add(P, viewNormal(f), count * Math.min(spacing[0], spacing[1], spacing[2]));
      if (inside(Q)) setPoint(Q, t, -1);
      return;
    }
    const n = state.normals[name];
    if (name === 'axial' && sameAxis(n, AXIS.axial)) {
      let k = 0;
      for (let j = 1; j < zs.length; ++j) if (Math.abs(zs[j] - P[2]) < Math.abs(zs[k] - P[2])) k = j;
      P[2] = zs[clamp(k + count, 0, zs.length - 1)];
    } else if (name === 'sagittal' && sameAxis(n, AXIS.sagittal)) {
      P[0] = clamp(Math.round(P[0] / spacing[0]) + count, 0, state.info.size[0] - 1) * spacing[0];
    } else if (name === 'coronal' && sameAxis(n, AXIS.coronal)) {
      P[1] = clamp(Math.round(P[1] / spacing[1]) + count, 0, state.info.size[1] - 1) * spacing[1];
    } else {
      const ms = Math.min(spacing[0], spacing[1], spacing[2]);
      const Q = add(P, norm(n), count * ms);
      if (!inside(Q)) return;
      P.splice(0, 3, ...Q);
    }
    setPoint(P, t, -1);
  }

  function setPoint(P, t, from) {
    state.point = clampPoint(P);
    for (const i of focusFirst()) {
      if (i === from && PANELS[i] === 'axial' && sameAxis(state.normals.axial, AXIS.axial)) { drawOverlay(i); continue; }
      if (i === 3 && state.fourth === 'curved') { drawOverlay(i); continue; }
      refresh(i, t);
    }
  }

  function resetPlanes() {
    state.normals = { axial: AXIS.axial, sagittal: AXIS.sagittal, coronal: AXIS.coronal };
    state.anchors = { axial: null, sagittal: null, coronal: null };
    for (const v of state.views) Object.assign(v, { zoom: 1, actual: false, pan: [0, 0], center: null });
    for (let i = 0; i < PANELS.length; ++i) redisplay(i);
  }

  function setWindow(w, l, t) {
    state.window = { width: Math.max(1, w), level: l };
    // Frames of stored values are windowed again here; 8-bit ones are asked for again.
    for (let i = 0; i < panels.length; ++i) if (panels[i].frame && panels[i].frame.fmt === 'i16') drawFrame(i);
    showWindow();
    refreshAll(t);
  }

  // Stored values of the frame a panel shows (for readouts and the auto
  // window): the frame itself when it is int16, else its int16 twin,
  // fetched once per frame while the mouse rests on it.
  function storedValues(i) {
    const p = panels[i], f = p.frame;
    if (!f) return Promise.resolve(null);
    if (f.fmt === 'i16') return Promise.resolve(f.pixels);
    if (p.values && p.values.frame === f) return p.values.promise;
    const req = { ...p.req, fmt: 'i16', panel: i + PANELS.length, seq: ++p.seq };
    delete req.win;
    const promise = obtainFrame(req).then((g) => (g && g.w === f.w && g.h === f.h ? g.pixels : null)).catch(() => null);
    p.values = { frame: f, promise, pixels: null };
    promise.then((px) => { if (p.values && p.values.frame === f) { p.values.pixels = px; if (p.mouse) readout(i, ...p.mouse); } });
    return promise;
  }

  async function autoWindow() {
    const px = await storedValues(0);
    if (!px) return;
    const v = Int16Array.from(px).sort();
    const lo = v[Math.floor(v.length * 0.01)], hi = v[Math.floor(v.length * 0.99)];
    setWindow(Math.max(1, hi - lo), (hi + lo) / 2);
  }

  function preset(k) {
    if (k === 5) return autoWindow();
    const w = state.info.presets[PRESETS[k - 1]];
    setWindow(w[0], w[1]);
  }

  function setLayout(l) {
    state.layout = l;
    state.maximised = -1;
    $('layout').value = l;
    applyLayout();
  }
  // The one panel shown alone (maximised or the 1x1 layout), or -1.
  function singlePanel() { return state.maximised >= 0 ? state.maximised : state.layout === '1x1' ? state.shown : -1; }
  function applyLayout() {
    const g = $('grid');
    const single = singlePanel();
    g.className = single >= 0 ? 'l1x1' : 'l' + state.layout;
    panels.forEach((p, i) => p.el.classList.toggle('shown', i === single));
  }

  // ----------------------------------------------------------------- pointer
  function rotate(v, axis, angle) {
    // Rodrigues' rotation of v about the unit axis.
    const c = Math.cos(angle), s = Math.sin(angle), k = axis;
    const kv = cross(k, v), kd = dot(k, v);
    return [0, 1, 2].map((j) => v[j] * c + kv[j] * s + k[j] * kd * (1 - c));
  }

  // Two fingers on a view: the zoom follows the distance between them.
  function pinchDistance(p) { const [a, b] = [...p.touches.values()]; return Math.hypot(a[0] - b[0], a[1] - b[1]); }
  function onTouchDown(i, e) {
    const p = panels[i];
    p.touches.set(e.pointerId, [e.clientX, e.clientY]);
    if (p.touches.size === 1) p.pointBeforeTouch = state.point.slice();
    if (p.touches.size !== 2) return false;
    // The first finger moved the point; a pinch puts it back.
    if (p.drag && p.drag.mode === 'point' && p.pointBeforeTouch) setPoint(p.pointBeforeTouch, e.timeStamp, -1);
    p.drag = { mode: 'pinch', d0: Math.max(1, pinchDistance(p)), zoom0: state.views[i].zoom };
    return true;
  }
  function onTouchMove(i, e) {
    const p = panels[i];
    if (!p.touches.has(e.pointerId)) return false;
    p.touches.set(e.pointerId, [e.clientX, e.clientY]);
    if (!p.drag || p.drag.mode !== 'pinch' || p.touches.size !== 2) return false;
    zoomView(i, p.drag.zoom0 * pinchDistance(p) / p.drag.d0, e.timeStamp);
    return true;
  }
  function onPointerEnd(i, e) {
    const p = panels[i];
    p.touches.delete(e.pointerId);
    if (!p.drag || p.drag.mode !== 'pinch' || p.touches.size === 0) p.drag = null;
  }

  function zoomView(i, zoom, t) {
    const v = state.views[i];
    v.actual = false;
    v.zoom = clamp(zoom, 0.1, 40);
    if (panels[i].req && panels[i].req.kind === 'axial') refresh(i, t); else drawFrame(i);
  }

  function onPointerDown(i, e) {
    const p = panels[i], f = p.frame, dpr = window.devicePixelRatio || 1;
    hovered = i;
    if (e.pointerType === 'touch' && onTouchDown(i, e)) return;
    // A click in a view takes the keyboard back from the fields of the bar.
    if (document.activeElement instanceof HTMLInputElement || document.activeElement instanceof HTMLSelectElement) document.activeElement.blur();
    if (!f) return;
    const x = e.offsetX * dpr, y = e.offsetY * dpr;
    p.overlay.setPointerCapture(e.pointerId);
    if (e.button === 2) {
      p.drag = { mode: 'window', x0: e.offsetX, y0: e.offsetY, w0: state.window.width, l0: state.window.level };
      return;
    }
    if (e.button === 1 || (e.button === 0 && e.shiftKey)) {
      const v = state.views[i];
      p.drag = { mode: 'pan', x0: x, y0: y, pan0: v.pan.slice(), center0: (v.center || viewRequestCentre(i)).slice() };
      return;
    }
    if (e.button !== 0) return;
    if (state.curveMode && PANELS[i] === 'axial') {
      const k = state.curve.findIndex((q) => { const c = toCanvas(p, ...fromWorld(f, [q[0], q[1], state.point[2]])); return Math.hypot(c[0] - x, c[1] - y) < 8 * dpr; });
      if (k >= 0) { p.drag = { mode: 'curve', k }; return; }
      const W = toWorld(f, ...toFrame(p, x, y));
      state.curve.push([W[0], W[1]]);
      p.drag = { mode: 'curve', k: state.curve.length - 1 };
      curveChanged(e.timeStamp);
      return;
    }
    if (p.lines && PANELS[i] !== 'fourth' && !f.curved) {
      for (const L of p.lines) {
        const dx = x - L.c[0], dy = y - L.c[1];
        const along = dx * L.dir[0] + dy * L.dir[1], off = Math.abs(-dx * L.dir[1] + dy * L.dir[0]);
        if (off < LINE_GRAB * dpr && Math.abs(along) > CENTRE_GRAB * dpr) {
          p.drag = { mode: 'rotate', other: L.other, c: L.c, a0: Math.atan2(dy, dx), n0: state.normals[L.other].slice(), axis: viewNormal(f) };
          return;
        }
      }
    }
    p.drag = { mode: 'point' };
    movePoint(i, x, y, e.timeStamp);
  }

  function viewRequestCentre(i) {
    const info = state.info, sp = info.spacing;
    return [(info.size[0] - 1) * sp[0] / 2, (info.size[1] - 1) * sp[1] / 2];
  }

  function movePoint(i, x, y, t) {
    const p = panels[i], f = p.frame;
    if (f.curved || PANELS[i] === 'fourth' && state.fourth === 'curved') return;
    setPoint(toWorld(f, ...toFrame(p, x, y)), t, i);
  }

  function onPointerMove(i, e) {
    const p = panels[i], dpr = window.devicePixelRatio || 1;
    const x = e.offsetX * dpr, y = e.offsetY * dpr;
    hovered = i;
    if (e.pointerType === 'touch' && onTouchMove(i, e)) return;
    readout(i, x, y);
    const d = p.drag;
    if (!d || !p.frame) return;
    if (d.mode === 'window') {
      setWindow(d.w0 + (e.offsetX - d.x0) * WL_PER_PIXEL, d.l0 + (e.offsetY - d.y0) * WL_PER_PIXEL, e.timeStamp);
    } else if (d.mode === 'pan') {
      const v = state.views[i];
      if (p.req && p.req.kind === 'axial') {
        const ps = Math.min(state.info.spacing[0], state.info.spacing[1]) / p.req.zoom;
        const b = bounds();
        v.center = [clamp(d.center0[0] - (x - d.x0) * ps, b[0][0], b[0][1]), clamp(d.center0[1] - (y - d.y0) * ps, b[1][0], b[1][1])];
        refresh(i, e.timeStamp);
      } else {
        v.pan = [d.pan0[0] + x - d.x0, d.pan0[1] + y - d.y0];
        drawFrame(i);
      }
    } else if (d.mode === 'point') {
      movePoint(i, x, y, e.timeStamp);
    } else if (d.mode === 'rotate') {
      const a = Math.atan2(y - d.c[1], x - d.c[0]) - d.a0;
      setNormal(d.other, rotate(d.n0, d.axis, a), e.timeStamp);
    } else if (d.mode === 'curve') {
      const W = toWorld(p.frame, ...toFrame(p, x, y));
      state.curve[d.k] = [W[0], W[1]];
      curveChanged(e.timeStamp);
    }
  }

  function setNormal(name, n, t) {
    // Keep an exact axis exact, so that an unrotated plane stays a plain view.
    const a = AXIS[name];
    state.normals[name] = Math.abs(dot(norm(n), a) - 1) < 1e-12 ? a : n;
    refresh(MAIN.indexOf(name), t);
    for (let i = 0; i < 3; ++i) if (PANELS[i] !== name) drawOverlay(i);
  }

  function curveChanged(t) {
    if (state.fourth !== 'curved') selectFourth('curved');
    drawOverlay(0);
    refresh(3, t);
  }

  function onWheel(i, e) {
    e.preventDefault();
    hovered = i;
    const v = state.views[i];
    if (e.ctrlKey) {  // also a touchpad's pinch
      zoomView(i, v.zoom * Math.exp(-e.deltaY * 0.002), e.timeStamp);
      return;
    }
    if (e.deltaY === 0) return;
    step(i, e.deltaY > 0 ? 1 : -1, e.timeStamp);
  }

  function onKey(e) {
    if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
    const t = e.timeStamp;
    const k = e.key;
    if (k === '?') { $('help').hidden = !$('help').hidden; return; }
    if (k === 'Escape') { $('help').hidden = true; state.curveMode = false; $('curve-mode').textContent = 'Lay curve'; return; }
    if (!state.info) return;
    if (k === 'ArrowUp' || k === 'ArrowRight') step(hovered, 1, t);
    else if (k === 'ArrowDown' || k === 'ArrowLeft') step(hovered, -1, t);
    else if (k === 'PageUp') step(hovered, 10, t);
    else if (k === 'PageDown') step(hovered, -10, t);
    else if (k >= '1' && k <= '5') preset(Number(k));
    else if (k === '0') { state.views[hovered].actual = true; state.views[hovered].pan = [0, 0]; redisplay(hovered, t); }
    else if (k === 'f' || k === 'F') { for (const v of state.views) Object.assign(v, { zoom: 1, actual: false, pan: [0, 0] }); for (let i = 0; i < PANELS.length; ++i) redisplay(i, t); }
    else if (k === 'l' || k === 'L') setLayout({ '2x2': '1x3', '1x3': '1x1', '1x1': '2x2' }[state.layout]);
    else if (k === 'r' || k === 'R') resetPlanes();
    else if (k === 'c' || k === 'C') toggleCurveMode();
    else if ((k === 'Backspace' || k === 'Delete') && state.curve.length) { state.curve.pop(); curveChanged(t); }
    else return;
    e.preventDefault();
  }

  function toggleCurveMode() {
    state.curveMode = !state.curveMode;
    $('curve-mode').textContent = state.curveMode ? 'Done' : 'Lay curve';
    if (state.curveMode) selectFourth('curved');
  }

  function selectFourth(kind) {
    state.fourth = kind;
    $('fourth').value = kind;
    for (const k of ['tilted', 'oblique', 'curved']) $('fourth-' + k).hidden = k !== kind;
    refresh(3);
  }

  function parsePoints(text) {
    const t = text.trim();
    let pts = [];
    if (t.startsWith('[') || t.startsWith('{')) {
      const j = JSON.parse(t);
      const list = Array.isArray(j) ? j : j.points || (j.markups && j.markups[0] && j.markups[0].controlPoints.map((c) => c.position)) || [];
      pts = list.map((q) => (Array.isArray(q) ? q : q.position || [q.x, q.y]));
    } else {
      pts = t.split(/\r?\n/).filter((l) => l.trim() && !l.trim().startsWith('#')).map((l) => l.trim().split(/[\s,;]+/).map(Number));
    }
    pts = pts.map((q) => [Number(q[0]), Number(q[1])]);
    if (pts.length < 2 || pts.some((q) => !Number.isFinite(q[0]) || !Number.isFinite(q[1]))) throw new Error('a points file needs at least two x,y points in mm');
    return pts;
  }

  // ------------------------------------------------------------------ set-up
  function makePanel(i) {
    const el = document.createElement('div');
    el.className = 'panel ' + PANELS[i];
    el.dataset.panel = PANELS[i];
    const image = document.createElement('canvas');
    image.className = 'image';
    const overlay = document.createElement('canvas');
    overlay.className = 'overlay';
    el.append(image, overlay);
    const text = (cls) => { const d = document.createElement('div'); d.className = cls; el.append(d); return d; };
    const p = {
      el, image, overlay, off: document.createElement('canvas'),
      tl: text('t tl'), br: text('t br'), bl: text('t bl'), err: text('t err'),
      o: [text('o oT'), text('o oB'), text('o oL'), text('o oR')],
      frame: null, req: null, asked: null, display: null, lines: [], drag: null,
      seq: 0, busy: false, dirty: false, deferred: false, inputTime: null, paints: 0, painted: 0,
      touches: new Map(),  // pointerId -> [clientX, clientY] of the fingers on the view
    };
    // Slab: thickness in mm (0: one plane) and how its planes are reduced.
    const slab = document.createElement('div');
    slab.className = 'slab';
    slab.innerHTML = 'slab <input type="number" min="0" max="200" step="1" value="0" title="slab thickness, mm"> mm <select title="slab mode"><option value="mip">MIP</option><option value="minip">MinIP</option><option value="mean">mean</option></select>';
    el.append(slab);
    const [slabMm, slabMode] = [slab.querySelector('input'), slab.querySelector('select')];
    slabMm.addEventListener('input', () => { const t = Number(slabMm.value); if (slabMm.value !== '' && Number.isFinite(t) && t >= 0) { state.views[i].slab = t; refresh(i); } });
    slabMode.addEventListener('change', () => { state.views[i].mode = slabMode.value; refresh(i); });
    p.slab = { el: slab, mm: slabMm, mode: slabMode };
    overlay.addEventListener('pointerdown', (e) => onPointerDown(i, e));
    overlay.addEventListener('pointermove', (e) => onPointerMove(i, e));
    overlay.addEventListener('pointerup', (e) => onPointerEnd(i, e));
    overlay.addEventListener('pointercancel', (e) => onPointerEnd(i, e));
    overlay.addEventListener('pointerleave', () => { p.br.textContent = ''; p.mouse = null; });
    overlay.addEventListener('wheel', (e) => onWheel(i, e), { passive: false });
    overlay.addEventListener('contextmenu', (e) => e.preventDefault());
    overlay.addEventListener('dblclick', () => {
      state.maximised = state.maximised === i ? -1 : i;
      applyLayout();
    });
    overlay.addEventListener('auxclick', (e) => e.preventDefault());
    new ResizeObserver(() => resize(i)).observe(el);
    return p;
  }

  function resize(i) {
    const p = panels[i], dpr = window.devicePixelRatio || 1;
    const W = Math.max(1, Math.round(p.el.clientWidth * dpr)), H = Math.max(1, Math.round(p.el.clientHeight * dpr));
    if (p.image.width === W && p.image.height === H) return;
    for (const c of [p.image, p.overlay]) { c.width = W; c.height = H; }
    drawFrame(i);
    refresh(i);
  }

  async function pickSeries(k) {
    const res = await fetch('/api/series?index=' + k, { cache: 'no-store' });
    if (!res.ok) { $('series-error').textContent = (await res.text()).trim(); return; }
    applyInfo(await loadInfo());
  }

  async function loadInfo() {
    $('progress').hidden = false;
    for (;;) {
      const res = await fetch('/api/info', { cache: 'no-store' });
      if (!res.ok) throw new Error('info: ' + res.status);
      const info = await res.json();
      if (info.state === 'ready') { $('progress').hidden = true; return info; }
      if (info.state === 'failed') { $('progress').querySelector('span').textContent = info.error; throw new Error(info.error); }
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  async function start() {
    // The token travels once in the address; the cookie carries it from here on.
    if (location.search.includes('token=')) history.replaceState(null, '', '/');
    const grid = $('grid');
    for (let i = 0; i < PANELS.length; ++i) { panels.push(makePanel(i)); grid.append(panels[i].el); }
    $('layout').addEventListener('change', (e) => setLayout(e.target.value));
    $('fourth').addEventListener('change', (e) => selectFourth(e.target.value));
    $('tilted-angle').addEventListener('input', (e) => { if (e.target.value !== '' && Number.isFinite(+e.target.value)) { state.tilted.angle = +e.target.value; refresh(3); } });
    $('tilted-tilt').addEventListener('input', (e) => { if (e.target.value !== '' && Number.isFinite(+e.target.value)) { state.tilted.tilt = +e.target.value; refresh(3); } });
    $('oblique-angle').addEventListener('input', (e) => { if (e.target.value !== '' && Number.isFinite(+e.target.value)) { state.obliqueAngle = +e.target.value; refresh(3); } });
    $('curve-mode').addEventListener('click', toggleCurveMode);
    $('curve-clear').addEventListener('click', () => { state.curve = []; curveChanged(); });
    $('curve-file').addEventListener('change', async (e) => {
      try { state.curve = parsePoints(await e.target.files[0].text()); curveChanged(); } catch (err) { panels[3].err.textContent = err.message; }
    });
    $('reset').addEventListener('click', resetPlanes);
    $('help-button').addEventListener('click', () => { $('help').hidden = !$('help').hidden; });
    document.addEventListener('keydown', onKey);
    $('series-picker').addEventListener('change', (e) => pickSeries(Number(e.target.value)));
    applyInfo(await loadInfo());
  }

  // A new volume (the first, or another series): the views start afresh.
  function applyInfo(info) {
    state.info = info;
    const cur = info.series.length ? info.series[info.seriesIndex] : null;
    $('series').textContent = cur && cur.description ? cur.description : info.description;
    const picker = $('series-picker');
    picker.hidden = info.series.length < 2;
    picker.replaceChildren(...info.series.map((si, k) => {
      const o = document.createElement('option');
      o.value = String(k);
      o.textContent = `${k}: ${si.description || '(no description)'} — ${si.modality || '?'}, ${si.images} images${si.number ? ', #' + si.number : ''}`;
      return o;
    }));
    if (info.series.length) picker.value = String(info.seriesIndex);
    $('series-error').textContent = info.seriesError || '';
    for (const p of panels) { p.frame = null; p.req = null; p.asked = null; p.values = null; }
    state.normals = { axial: AXIS.axial, sagittal: AXIS.sagittal, coronal: AXIS.coronal };
    state.anchors = { axial: null, sagittal: null, coronal: null };
    for (const v of state.views) Object.assign(v, { zoom: 1, actual: false, pan: [0, 0], center: null });
    const b = bounds();
    const mid = info.slicePositions[Math.floor(info.slicePositions.length / 2)];
    state.point = [Math.floor((info.size[0] - 1) / 2) * info.spacing[0], Math.floor((info.size[1] - 1) / 2) * info.spacing[1], clamp(mid, b[2][0], b[2][1])];
    state.window = { width: info.window[0], level: info.window[1] };
    state.curve = info.curve.length >= 2 ? info.curve.map((c) => c.slice()) : [];
    showWindow();
    applyLayout();
    refreshAll();
    setupLocal(info);
  }

  // For the browser tests and the latency benchmark: state, frames and timings.
  const stats = [];
  window.tarvelin = {
    state, stats, panels: PANELS,
    frame: (i) => { const p = panels[i]; return p.frame && { w: p.frame.w, h: p.frame.h, origin: p.frame.origin, col: p.frame.col, row: p.frame.row, plane: p.frame.plane, request: p.req, display: p.display }; },
    idle: () => panels.every((p, i) => !p.busy && !p.dirty && (!visible(i) || !p.asked || p.painted === p.asked.seq || p.err.textContent !== '')),
    errors: () => panels.map((p) => p.err.textContent),
    setLayout, selectFourth, setWindow, resetPlanes,
    setFormat: (f) => { state.format = f; refreshAll(); },
    setPoint: (P) => setPoint(P, performance.now(), -1),
    setCurve: (c) => { state.curve = c; curveChanged(performance.now()); },
    obtainFrame,
    mode: () => (local ? 'client' : 'server'),
  };
  start().catch((e) => { document.title = 'Tarvelin viewer: ' + e.message; });
})();
