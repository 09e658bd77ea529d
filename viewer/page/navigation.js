// Changes of the page's state that the views follow: the point (a click, a
// slice step), the planes (rotation, reset), the window and its presets, a
// view's zoom, the fourth view's kind and its curve. Each changes the state
// and asks the views that show it for new frames or a redraw.
import { $, AXIS, MAIN, PANELS, PRESETS, add, clamp, clampPoint, dot, homePoint, inside, norm, panels, sameAxis, state } from './state.js';
import { viewNormal } from './geometry.js';
import { focusFirst, redisplay, refresh, refreshAll } from './requests.js';
import { drawFrame } from './paint.js';
import { drawOverlay, showWindow } from './overlays.js';

export function step(i, count, t) {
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

export function setPoint(P, t, from) {
  state.point = clampPoint(P);
  for (const i of focusFirst()) {
    if (i === from && PANELS[i] === 'axial' && sameAxis(state.normals.axial, AXIS.axial)) { drawOverlay(i); continue; }
    if (i === 3 && state.fourth === 'curved') { drawOverlay(i); continue; }
    refresh(i, t);
  }
}

// Reset (R, the button): the point, the planes, every view's zoom, pan and
// slab, and the window the volume opened with.
export function resetView() {
  state.point = homePoint();
  for (const [i, v] of state.views.entries()) {
    Object.assign(v, { slab: 0, mode: 'mip' });
    const p = panels[i];
    if (p && p.slab) { p.slab.mm.value = '0'; p.slab.mode.value = 'mip'; }
  }
  state.window = { width: state.info.window[0], level: state.info.window[1] };
  showWindow();
  resetPlanes();
}

// A view's slab thickness (mm, 0: one plane); the other views draw its extent.
export function setSlab(i, mm, t) {
  state.views[i].slab = mm;
  const field = panels[i].slab && panels[i].slab.mm;
  if (field && document.activeElement !== field) field.value = String(mm);
  refresh(i, t);
  for (let j = 0; j < panels.length; ++j) if (j !== i) drawOverlay(j);
}

export function setInvert(on) {
  state.invert = on;
  $('invert').classList.toggle('on', on);
  for (let i = 0; i < panels.length; ++i) drawFrame(i);
}

// Planes and zoom only (the latency benchmark's reset between its rows).
export function resetPlanes() {
  state.normals = { axial: AXIS.axial, sagittal: AXIS.sagittal, coronal: AXIS.coronal };
  state.anchors = { axial: null, sagittal: null, coronal: null };
  for (const v of state.views) Object.assign(v, { zoom: 1, actual: false, pan: [0, 0], center: null });
  for (let i = 0; i < PANELS.length; ++i) redisplay(i);
}

export function setWindow(w, l, t) {
  state.window = { width: Math.max(1, w), level: l };
  // Frames of stored values are windowed again here; 8-bit ones are asked for again.
  for (let i = 0; i < panels.length; ++i) if (panels[i].frame && panels[i].frame.fmt === 'i16') drawFrame(i);
  showWindow();
  refreshAll(t);
}

// The automatic window is the volume's, computed by the toolkit from its
// voxels inside the body (as `--window auto` in the command and Python),
// never from a frame with its padding outside the volume.
function autoWindow() {
  const w = state.info.autoWindow;
  if (w) setWindow(w[0], w[1]);
}

// A preset by its key (1 to 5) or its name (the menu's).
export function preset(k) {
  const name = typeof k === 'number' ? (k === 5 ? 'auto' : PRESETS[k - 1]) : k;
  if (name === 'auto') return autoWindow();
  const w = state.info.presets[name];
  if (w) setWindow(w[0], w[1]);
}

export function zoomView(i, zoom, t) {
  const v = state.views[i];
  v.actual = false;
  v.zoom = clamp(zoom, 0.1, 40);
  if (panels[i].req && panels[i].req.kind === 'axial') refresh(i, t); else drawFrame(i);
}

export function setNormal(name, n, t) {
  // Keep an exact axis exact, so that an unrotated plane stays a plain view.
  const a = AXIS[name];
  state.normals[name] = Math.abs(dot(norm(n), a) - 1) < 1e-12 ? a : n;
  refresh(MAIN.indexOf(name), t);
  for (let i = 0; i < 3; ++i) if (PANELS[i] !== name) drawOverlay(i);
}

export function curveChanged(t) {
  if (state.fourth !== 'curved') selectFourth('curved');
  drawOverlay(0);
  refresh(3, t);
}

// Laying a curve starts a new one: the first click away from the points
// shown replaces the curve (the default arc or an earlier one); a point of
// the curve shown can still be dragged first.
export function toggleCurveMode() {
  state.curveMode = !state.curveMode;
  state.curveFresh = state.curveMode;
  $('curve-mode').textContent = state.curveMode ? 'Done' : 'Lay curve';
  if (state.curveMode) selectFourth('curved');
}

export function selectFourth(kind) {
  state.fourth = kind;
  $('fourth').value = kind;
  for (const k of ['tilted', 'oblique', 'curved']) $('fourth-' + k).hidden = k !== kind;
  refresh(3);
}

export function parsePoints(text) {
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

