// The page's state: the 3-D point, the planes through it, the window, the
// layout and each view's zoom, pan and slab; the panels' list; the volume's
// bounds. Positions are mm along the volume's axes from the centre of voxel
// (0, 0, 0), z on the slice-position scale, as everywhere in Tarvelin.
// Everything here is data and pure functions of it: the modules that change
// the state and ask for frames import it, never the other way round.

export const MAIN = ['axial', 'sagittal', 'coronal'];
export const PANELS = ['axial', 'sagittal', 'coronal', 'fourth'];
export const AXIS = { axial: [0, 0, 1], sagittal: [1, 0, 0], coronal: [0, 1, 0] };
export const COLOUR = { axial: '#e04848', sagittal: '#e8c020', coronal: '#48a0ff' };
export const PRESETS = ['brain', 'bone', 'lung', 'soft'];

export const $ = (id) => document.getElementById(id);
export const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
export const add = (a, b, k = 1) => [a[0] + k * b[0], a[1] + k * b[1], a[2] + k * b[2]];
export const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
export const norm = (a) => { const l = Math.hypot(a[0], a[1], a[2]); return [a[0] / l, a[1] / l, a[2] / l]; };
export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export const sameAxis = (n, a) => n[0] === a[0] && n[1] === a[1] && n[2] === a[2];
export const fmt = (v, d = 1) => (Math.abs(v) < 1e-9 ? 0 : v).toFixed(d);

// One object, changed in place (the browser tests and the latency benchmark
// hold it as window.tarvelin.state).
export const state = {
  info: null,
  point: [0, 0, 0],
  normals: { axial: AXIS.axial, sagittal: AXIS.sagittal, coronal: AXIS.coronal },
  anchors: { axial: null, sagittal: null, coronal: null },  // centres of rotated planes
  window: { width: 80, level: 40 },
  invert: false,       // the grey scale turned over (white is low)
  // Frames from the server: u8, windowed by the server (half the bytes of
  // int16, which Chromium moves measurably faster; see docs/viewer.md), or
  // i16, stored values windowed here. Frames rendered in the page are
  // always i16. Readouts always use stored values.
  format: 'u8',
  layout: '2x2',       // 1x1, 1x2, 2x1, 1x3, 2x2, 1+3 (one large and three small)
  shown: 0,            // the panel of the 1x1 layout
  maximised: -1,
  fourth: 'tilted',
  tilted: { angle: 0, tilt: 30 },
  obliqueAngle: 45,
  curve: [],
  curveMode: false,
  curveFresh: false,   // curve mode was entered and no point laid yet: the next one starts a curve
  views: PANELS.map(() => ({ zoom: 1, actual: false, pan: [0, 0], center: null, slab: 0, mode: 'mip' })),
};

// Per panel: DOM, last frame, display transform, request loop (layout.js
// makes them).
export const panels = [];
// The view under the mouse: keys act on it and it asks for its frame first.
export const ui = { hovered: 0 };

export function bounds() {
  const { size, spacing, slicePositions } = state.info;
  const zs = slicePositions;
  return [[0, (size[0] - 1) * spacing[0]], [0, (size[1] - 1) * spacing[1]], [Math.min(zs[0], zs[zs.length - 1]), Math.max(zs[0], zs[zs.length - 1])]];
}
export function inside(P) { const b = bounds(); return P.every((x, k) => x >= b[k][0] && x <= b[k][1]); }
export function clampPoint(P) { const b = bounds(); return P.map((x, k) => clamp(x, b[k][0], b[k][1])); }

// A rotated plane keeps its own centre while the point moves within it, so
// that the picture does not slide under the mouse; the centre follows the
// plane when the plane moves.
export function planeCentre(name) {
  const n = norm(state.normals[name]), P = state.point;
  let a = state.anchors[name] || P;
  a = add(a, n, -dot(add(a, P, -1), n));
  if (!inside(a)) a = P;
  state.anchors[name] = a;
  return a;
}

// The centre of the axial view before it is panned: the middle of the slice.
export function viewRequestCentre(i) {
  const info = state.info, sp = info.spacing;
  return [(info.size[0] - 1) * sp[0] / 2, (info.size[1] - 1) * sp[1] / 2];
}

// The one panel shown alone (maximised or the 1x1 layout), or -1.
export function singlePanel() { return state.maximised >= 0 ? state.maximised : state.layout === '1x1' ? state.shown : -1; }
// From the layout, as applyLayout and the style sheet place the panels
// (asking the DOM, offsetParent, would lay the page out again after every
// change an input made to it: 1.3 ms of a click).
export function visible(i) {
  const single = singlePanel();
  if (single >= 0) return i === single;
  return i < ({ '1x2': 2, '2x1': 2, '1x3': 3 }[state.layout] || PANELS.length);
}
export const LAYOUTS = ['2x2', '1+3', '1x3', '1x2', '2x1', '1x1'];

// The point a volume opens at (and Reset goes back to): the middle voxel,
// on a slice.
export function homePoint() {
  const info = state.info, b = bounds();
  const mid = info.slicePositions[Math.floor(info.slicePositions.length / 2)];
  return [Math.floor((info.size[0] - 1) / 2) * info.spacing[0], Math.floor((info.size[1] - 1) / 2) * info.spacing[1], clamp(mid, b[2][0], b[2][1])];
}
