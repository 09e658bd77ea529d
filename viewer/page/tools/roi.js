// What the rectangle and ellipse ROIs share: two opposite corners in
// patient LPS, the sides along the plane's axes of the view they were drawn
// on, the outline, the statistics of the pixels inside.
import { add } from '../state.js';
import { handles, hitPoints, inPlane, label, polyline, regionStats, statLines, style } from './plane.js';

// The box in plane axes: corner 0 at (0, 0), corner 1 at (s, t) mm.
export const box = (a) => inPlane(a, a.points[1]);
export function corners(a) {
  const [s, t] = box(a), C = a.points[0];
  return [C, add(C, a.plane.col, s), add(add(C, a.plane.col, s), a.plane.row, t), add(C, a.plane.row, t)];
}

// inside(s, t, S, T): is (s, t) within the shape whose box is S x T?
export function roiTool(title, outline, inside, area) {
  return {
    title,
    needsValues: true,
    create: (at) => ({ points: [at.point, at.point], k: 1 }),
    update(a, at) { a.points[a.k] = at.point; },
    finish: (a) => { const [s, t] = box(a); return Math.abs(s) > 0 && Math.abs(t) > 0; },
    measure(a, view, values) {
      const [S, T] = box(a);
      return { ...regionStats(a, view, values, corners(a), (s, t) => inside(s, t, S, T)), area: area(Math.abs(S), Math.abs(T)) };
    },
    text: (a) => statLines(a.values),
    draw(ctx, a, view) {
      style(ctx, view, a);
      polyline(ctx, view, outline(a), true);
      handles(ctx, view, a.points);
      const c = corners(a).map((Q) => view.canvas(Q));
      const right = c.reduce((m, q) => (q[0] > m[0] ? q : m), c[0]);
      label(ctx, view, [right[0], Math.min(...c.map((q) => q[1])) + 10 * view.dpr], this.text(a));
    },
    hitTest: hitPoints,
  };
}
