// What the measurement tools share: a view as the tools see it (a frame's
// plane in patient LPS, canvas <-> LPS), whether an annotation lies in a
// view's plane, the handles and labels they draw, and the statistics of a
// region of a frame's stored values.
import { add, cross, dot, norm, panels, state } from '../state.js';
import { fromWorld, patient, toCanvas, toFrame } from '../geometry.js';

// The frame's plane in patient LPS: its pixel (0, 0), the unit directions
// along a row and down a column, the unit normal. Curved frames have none.
export function framePlane(f) {
  if (!f || f.curved || !f.lps) return null;
  const col = norm(f.lps.col), row = norm(f.lps.row);
  return { origin: f.lps.origin.slice(), col, row, normal: norm(cross(col, row)) };
}

// Panel i as the tools see it; null when it shows no frame.
export function viewOf(i) {
  const p = panels[i], f = p && p.frame;
  if (!f || !p.display) return null;
  const dpr = window.devicePixelRatio || 1;
  // A curved view's surface, unrolled: a column is arc length along the
  // curve (mm from its first point), a row is z.
  const surface = f.curved && p.req && p.req.curve ? { curve: p.req.curve, arc: f.col[0], z0: f.origin[2], dz: f.row[2] } : null;
  return {
    i, f, p, dpr, plane: framePlane(f), surface,
    surfaceAt: (x, y) => { const [u, v] = toFrame(p, x, y); return [u * surface.arc, surface.z0 + v * surface.dz]; },
    // Canvas position of point k of an annotation: from its arc and z on a
    // curved view, from its LPS position on a flat one.
    place: (a, k) => (a.arcs ? toCanvas(p, a.arcs[k][0] / surface.arc, (a.arcs[k][1] - surface.z0) / surface.dz) : toCanvas(p, ...fromWorld(f.lps, a.points[k]))),
    // Frame pixel (u, v), continuous, of a patient position in the plane.
    uv: (Q) => fromWorld(f.lps, Q),
    canvas: (Q) => toCanvas(p, ...fromWorld(f.lps, Q)),
    lpsAt: (x, y) => { const [u, v] = toFrame(p, x, y); return add(add(f.lps.origin, f.lps.col, u), f.lps.row, v); },
  };
}

// An annotation shows on a view whose plane is its plane: the same normal
// and within half a voxel of it (half the slab's thickness on a slab view).
export function liesIn(a, view) {
  if (a.surface) return !!view.surface && JSON.stringify(a.surface.curve) === JSON.stringify(view.surface.curve);
  const pl = view.plane;
  if (!pl || !a.plane) return false;
  if (Math.abs(Math.abs(dot(pl.normal, a.plane.normal)) - 1) > 1e-6) return false;
  const sp = state.info.spacing, slab = state.views[view.i].slab || 0;
  const tol = Math.max(0.5 * Math.min(sp[0], sp[1], sp[2]), slab / 2);
  return Math.abs(dot(add(a.plane.origin, pl.origin, -1), pl.normal)) <= tol;
}

// Patient coordinates of a point in an annotation's own plane axes (mm).
export function inPlane(a, Q) {
  const d = add(Q, a.points[0], -1);
  return [dot(d, a.plane.col), dot(d, a.plane.row)];
}

export const HANDLE = 5;   // CSS pixels: half the side of a handle; a press this near grabs it

// Patient LPS of a point of a curve's surface: along the polyline (volume
// mm), at z.
export function surfacePatient(curve, arc, z) {
  let s = arc;
  for (let k = 1; k < curve.length; ++k) {
    const a = curve[k - 1], b = curve[k], l = Math.hypot(b[0] - a[0], b[1] - a[1]);
    if (s <= l || k === curve.length - 1) { const t = l > 0 ? s / l : 0; return patient([a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), z]); }
    s -= l;
  }
  return patient([curve[0][0], curve[0][1], z]);
}

export function hitPoints(a, view, x, y) {
  const r = 2 * HANDLE * view.dpr;
  for (let k = a.points.length - 1; k >= 0; --k) {
    const c = view.place(a, k);
    if (Math.hypot(c[0] - x, c[1] - y) <= r) return k;
  }
  return -1;
}

export function style(ctx, view, a) {
  ctx.strokeStyle = a.selected ? '#ff8' : '#6f6';
  ctx.fillStyle = ctx.strokeStyle;
  ctx.lineWidth = 1.5 * view.dpr;
  ctx.font = `${12 * view.dpr}px system-ui, sans-serif`;
}
export function handles(ctx, view, pts) {
  const h = HANDLE * view.dpr;
  for (const Q of pts) { const c = view.canvas(Q); ctx.strokeRect(c[0] - h / 2, c[1] - h / 2, h, h); }
}
// A label beside canvas point c, dark-edged to read on any grey.
export function label(ctx, view, c, lines) {
  const d = view.dpr, lh = 14 * d;
  ctx.save();
  ctx.lineWidth = 3 * d;
  ctx.strokeStyle = '#000';
  lines.forEach((t, k) => { ctx.strokeText(t, c[0] + 8 * d, c[1] + k * lh); ctx.fillText(t, c[0] + 8 * d, c[1] + k * lh); });
  ctx.restore();
}
export function polyline(ctx, view, pts, close = false) {
  ctx.beginPath();
  pts.forEach((Q, k) => { const c = view.canvas(Q); if (k) ctx.lineTo(c[0], c[1]); else ctx.moveTo(c[0], c[1]); });
  if (close) ctx.closePath();
  ctx.stroke();
}

// Statistics of the stored values of the frame pixels whose centres lie
// inside a region (inside(s, t): the pixel's position in the annotation's
// plane axes, mm). SD is the population's (divided by the count).
export function regionStats(a, view, values, corners, inside) {
  const f = view.f, uv = corners.map((Q) => view.uv(Q));
  const u0 = Math.max(0, Math.ceil(Math.min(...uv.map((c) => c[0])))), u1 = Math.min(f.w - 1, Math.floor(Math.max(...uv.map((c) => c[0]))));
  const v0 = Math.max(0, Math.ceil(Math.min(...uv.map((c) => c[1])))), v1 = Math.min(f.h - 1, Math.floor(Math.max(...uv.map((c) => c[1]))));
  // Welford's running mean and squared deviations: no cancellation on a
  // region of near-equal values far from zero.
  let n = 0, mean = 0, m2 = 0, min = Infinity, max = -Infinity;
  for (let v = v0; v <= v1; ++v) {
    for (let u = u0; u <= u1; ++u) {
      const Q = add(add(f.lps.origin, f.lps.col, u), f.lps.row, v);
      if (!inside(...inPlane(a, Q))) continue;
      const x = values[v * f.w + u];
      ++n;
      const d = x - mean;
      mean += d / n;
      m2 += d * (x - mean);
      if (x < min) min = x;
      if (x > max) max = x;
    }
  }
  if (!n) return { count: 0 };
  return { count: n, mean, sd: Math.sqrt(m2 / n), min, max };
}

// The unit of values: HU only for Hounsfield data.
export function unit() { return state.info && state.info.unit === 'HU' ? ' HU' : ''; }
export function statLines(s) {
  if (!s || s.count === undefined) return ['…'];
  if (!s.count) return [`area ${s.area.toFixed(1)} mm²`, 'no pixel inside'];
  const u = unit();
  return [`mean ${s.mean.toFixed(1)}${u}  SD ${s.sd.toFixed(1)}`, `min ${s.min}  max ${s.max}${u}`, `area ${s.area.toFixed(1)} mm²  ${s.count} px`];
}
