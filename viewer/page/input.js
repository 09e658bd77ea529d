// Input on the views: the mouse (click or drag the point, drag a crosshair
// line to rotate its plane, pan, window, lay and move curve points), touch
// (a pinch zooms), the wheel (slices, Ctrl: zoom) and the keys. Each turns
// into a change of navigation.js, or of a view's zoom and pan here; while a
// measurement tool is chosen the left button is the tool's (tools/session.js).
import { $, LAYOUTS, MAIN, PANELS, add, bounds, clamp, dot, panels, state, ui, viewRequestCentre } from './state.js';
import { fromWorld, rotate, toCanvas, toFrame, toWorld, viewNormal } from './geometry.js';
import { curveChanged, preset, resetView, setInvert, setNormal, setPoint, setSlab, setWindow, step, toggleCurveMode, zoomView } from './navigation.js';
import { active } from './tools/index.js';
import { TOOL_KEYS, setTool, toolDown, toolMove, toolUp } from './tools/session.js';
import { redisplay, refresh } from './requests.js';
import { drawFrame } from './paint.js';
import { readout } from './overlays.js';
import { applyLayout, setLayout } from './layout.js';

// A right-button drag changes width and level by this fraction of the width
// per CSS pixel (2 HU a pixel at the brain window's 80): a wide window
// moves as fast, relative to itself, as a narrow one.
const WL_PER_PIXEL = 1 / 40;
const LINE_GRAB = 6;        // CSS pixels: how close to a crosshair line a drag rotates it
const CENTRE_GRAB = 24;     // CSS pixels: inside this radius a drag moves the point

// The listeners of panel i's overlay canvas, which takes every pointer event of the view.
export function listen(i) {
  const p = panels[i], overlay = p.overlay;
  overlay.addEventListener('pointerdown', (e) => onPointerDown(i, e));
  overlay.addEventListener('pointermove', (e) => onPointerMove(i, e));
  overlay.addEventListener('pointerup', (e) => onPointerEnd(i, e));
  overlay.addEventListener('pointercancel', (e) => onPointerEnd(i, e));
  overlay.addEventListener('pointerleave', () => { p.br.textContent = ''; p.mouse = null; });
  overlay.addEventListener('wheel', (e) => onWheel(i, e), { passive: false });
  overlay.addEventListener('contextmenu', (e) => e.preventDefault());
  overlay.addEventListener('dblclick', (e) => {
    // The two clicks moved the point; the double click puts it back.
    if (ui.click && e.timeStamp - ui.click.t < 1000) setPoint(ui.click.point, e.timeStamp, -1);
    ui.click = null;
    state.maximised = state.maximised === i ? -1 : i;
    applyLayout();
  });
  overlay.addEventListener('auxclick', (e) => e.preventDefault());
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
  if (p.drag && p.drag.mode === 'tool') { const dpr = window.devicePixelRatio || 1; toolUp(i, e.offsetX * dpr, e.offsetY * dpr); }
  if (!p.drag || p.drag.mode !== 'pinch' || p.touches.size === 0) p.drag = null;
}

function onPointerDown(i, e) {
  const p = panels[i], f = p.frame, dpr = window.devicePixelRatio || 1;
  ui.hovered = i;
  if (e.pointerType === 'touch' && onTouchDown(i, e)) return;
  // A click in a view takes the keyboard back from the fields of the bar.
  if (document.activeElement instanceof HTMLInputElement || document.activeElement instanceof HTMLSelectElement) document.activeElement.blur();
  if (!f) return;
  const x = e.offsetX * dpr, y = e.offsetY * dpr;
  p.overlay.setPointerCapture(e.pointerId);
  if (e.button === 2) {
    p.drag = { mode: 'window', x0: e.offsetX, y0: e.offsetY, w0: state.window.width, l0: state.window.level, k: Math.max(1, state.window.width) * WL_PER_PIXEL };
    return;
  }
  if (e.button === 1 || (e.button === 0 && e.shiftKey)) {
    const v = state.views[i];
    p.drag = { mode: 'pan', x0: x, y0: y, pan0: v.pan.slice(), center0: (v.center || viewRequestCentre(i)).slice() };
    return;
  }
  if (e.button !== 0) return;
  if (toolDown(i, x, y)) { p.drag = { mode: 'tool' }; return; }
  if (state.curveMode && PANELS[i] === 'axial') {
    const k = state.curve.findIndex((q) => { const c = toCanvas(p, ...fromWorld(f, [q[0], q[1], state.point[2]])); return Math.hypot(c[0] - x, c[1] - y) < 8 * dpr; });
    if (k >= 0) { state.curveFresh = false; p.drag = { mode: 'curve', k }; return; }
    const W = toWorld(f, ...toFrame(p, x, y));
    if (state.curveFresh) state.curve = [];
    state.curveFresh = false;
    state.curve.push([W[0], W[1]]);
    p.drag = { mode: 'curve', k: state.curve.length - 1 };
    curveChanged(e.timeStamp);
    return;
  }
  if (p.lines && PANELS[i] !== 'fourth' && !f.curved) {
    // A slab's extent line first: a drag there sets the slab's thickness.
    for (const L of p.lines) {
      const dx = x - L.c[0], dy = y - L.c[1];
      if (L.slab && Math.abs(-dx * L.dir[1] + dy * L.dir[0]) < LINE_GRAB * dpr) { p.drag = { mode: 'slab', other: L.other }; return; }
    }
    for (const L of p.lines) {
      const dx = x - L.c[0], dy = y - L.c[1];
      const along = dx * L.dir[0] + dy * L.dir[1], off = Math.abs(-dx * L.dir[1] + dy * L.dir[0]);
      if (!L.slab && off < LINE_GRAB * dpr && Math.abs(along) > CENTRE_GRAB * dpr) {
        // The crosshair turns as one: every plane drawn as a line here turns
        // with the line dragged (their angles stay), Alt turns that plane alone.
        const planes = e.altKey ? [L.other] : p.lines.filter((q) => !q.slab).map((q) => q.other);
        p.drag = { mode: 'rotate', c: L.c, a0: Math.atan2(dy, dx), n0: planes.map((name) => [name, state.normals[name].slice()]), axis: viewNormal(f) };
        return;
      }
    }
  }
  p.drag = { mode: 'point' };
  // What a double click puts back: the point before its first click.
  if (!ui.click || e.timeStamp - ui.click.t > 1000) ui.click = { point: state.point.slice(), t: e.timeStamp };
  movePoint(i, x, y, e.timeStamp);
}

function movePoint(i, x, y, t) {
  const p = panels[i], f = p.frame;
  if (f.curved || PANELS[i] === 'fourth' && state.fourth === 'curved') return;
  setPoint(toWorld(f, ...toFrame(p, x, y)), t, i);
}

function onPointerMove(i, e) {
  const p = panels[i], dpr = window.devicePixelRatio || 1;
  const x = e.offsetX * dpr, y = e.offsetY * dpr;
  ui.hovered = i;
  if (e.pointerType === 'touch' && onTouchMove(i, e)) return;
  readout(i, x, y);
  const d = p.drag;
  if ((!d || d.mode === 'tool') && active.tool && toolMove(i, x, y)) return;
  if (!d || !p.frame) return;
  if (d.mode === 'window') {
    setWindow(d.w0 + (e.offsetX - d.x0) * d.k, d.l0 + (e.offsetY - d.y0) * d.k, e.timeStamp);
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
  } else if (d.mode === 'slab') {
    // Twice the distance of the pointer from that plane, to a tenth of a mm.
    const n = state.normals[d.other], W = toWorld(p.frame, ...toFrame(p, x, y));
    const h = Math.abs(dot(add(W, state.point, -1), n) / Math.hypot(...n));
    setSlab(MAIN.indexOf(d.other), Math.round(20 * h) / 10, e.timeStamp);
  } else if (d.mode === 'rotate') {
    const a = Math.atan2(y - d.c[1], x - d.c[0]) - d.a0;
    for (const [name, n0] of d.n0) setNormal(name, rotate(n0, d.axis, a), e.timeStamp);
  } else if (d.mode === 'curve') {
    const W = toWorld(p.frame, ...toFrame(p, x, y));
    state.curve[d.k] = [W[0], W[1]];
    curveChanged(e.timeStamp);
  }
}

function onWheel(i, e) {
  e.preventDefault();
  ui.hovered = i;
  const v = state.views[i];
  if (e.ctrlKey) {  // also a touchpad's pinch
    zoomView(i, v.zoom * Math.exp(-e.deltaY * 0.002), e.timeStamp);
    return;
  }
  if (e.deltaY === 0) return;
  step(i, e.deltaY > 0 ? 1 : -1, e.timeStamp);
}

export function onKey(e) {
  if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
  const t = e.timeStamp;
  const k = e.key;
  if (k === '?') { $('help').hidden = !$('help').hidden; return; }
  if (k === 'Escape') { $('help').hidden = true; state.curveMode = false; $('curve-mode').textContent = 'Lay curve'; setTool(''); return; }
  if (!state.info) return;
  if (k === 'ArrowUp' || k === 'ArrowRight') step(ui.hovered, 1, t);
  else if (k === 'ArrowDown' || k === 'ArrowLeft') step(ui.hovered, -1, t);
  else if (k === 'PageUp') step(ui.hovered, 10, t);
  else if (k === 'PageDown') step(ui.hovered, -10, t);
  else if (k >= '1' && k <= '5') preset(Number(k));
  else if (k === '0') { state.views[ui.hovered].actual = true; state.views[ui.hovered].pan = [0, 0]; redisplay(ui.hovered, t); }
  else if (k === 'f' || k === 'F') { for (const v of state.views) Object.assign(v, { zoom: 1, actual: false, pan: [0, 0] }); for (let i = 0; i < PANELS.length; ++i) redisplay(i, t); }
  else if (k === 'l' || k === 'L') setLayout(LAYOUTS[(LAYOUTS.indexOf(state.layout) + 1) % LAYOUTS.length]);
  else if (k === 'r' || k === 'R') resetView();
  else if (k === 'i' || k === 'I') setInvert(!state.invert);
  else if (TOOL_KEYS[k.toLowerCase()]) setTool(active.tool === TOOL_KEYS[k.toLowerCase()] ? '' : TOOL_KEYS[k.toLowerCase()]);
  else if (k === 'c' || k === 'C') toggleCurveMode();
  else if ((k === 'Backspace' || k === 'Delete') && state.curve.length) { state.curve.pop(); curveChanged(t); }
  else return;
  e.preventDefault();
}

