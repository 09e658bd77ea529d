// Which frame each view asks for, and when: the request a view's state
// makes (viewRequest), at most one request in flight per view, input that
// arrives meanwhile folded into the next one, and the order in which the
// views ask (the view under the mouse first, the others after the browser
// has drawn it when the page renders).
import { AXIS, PANELS, clamp, panels, planeCentre, sameAxis, state, ui, visible } from './state.js';
import { frameQuery, local, localFrame, obtainFrame, rendersHere } from './frame_source.js';
import { clearPanel, drawFrame, paint } from './paint.js';
import { drawOverlay } from './overlays.js';

// What each panel shows, as the request that obtainFrame sends.
export function viewRequest(i) {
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
export function refresh(i, inputTime = performance.now()) {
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
    } else if (later.first === ui.hovered) {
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
export function redisplay(i, t) { drawFrame(i); refresh(i, t); }
// The view under the mouse asks first: its frame is the one the user
// watches, and the server starts it first.
export function focusFirst() { return [ui.hovered, ...PANELS.keys()].filter((i, k, a) => a.indexOf(i) === k); }
export function refreshAll(t) { for (const i of focusFirst()) refresh(i, t); }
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
      // No stale picture under an error: what it shows is not what was asked.
      clearPanel(i);
      p.err.textContent = String(e.message || e);
    }
  }
  p.busy = false;
}
function sameView(a, b) {
  const ka = Object.keys(a).filter((k) => k !== 'seq'), kb = Object.keys(b).filter((k) => k !== 'seq');
  return ka.length === kb.length && ka.every((k) => JSON.stringify(a[k]) === JSON.stringify(b[k]));
}
