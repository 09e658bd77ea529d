// Distance: two points in the view's plane; the length is patient mm
// between them, so it is along the plane on any plane (oblique, tilted,
// slab: the slab's middle plane). On a curved view the two points lie on
// the curve's surface and the length is along it: the straight line of the
// unrolled surface (arc length along the curve, z), its shortest path.
import { registerTool } from './index.js';
import { HANDLE, hitPoints, label, style } from './plane.js';

export const length = (a) => (a.arcs
  ? Math.hypot(a.arcs[1][0] - a.arcs[0][0], a.arcs[1][1] - a.arcs[0][1])
  : Math.hypot(...a.points[1].map((x, k) => x - a.points[0][k])));

registerTool('distance', {
  title: 'distance',
  create: (at) => ({ points: [at.point, at.point], k: 1, ...(at.surface ? { surface: { curve: at.surface.curve.map((q) => q.slice()) }, arcs: [at.arc, at.arc] } : {}) }),
  update(a, at) { a.points[a.k] = at.point; if (a.arcs) a.arcs[a.k] = at.arc; },
  finish: (a) => length(a) > 0,
  measure: (a) => ({ length: length(a) }),
  text: (a) => [`${(a.values ? a.values.length : length(a)).toFixed(1)} mm`],
  draw(ctx, a, view) {
    style(ctx, view, a);
    const [c0, c1] = [view.place(a, 0), view.place(a, 1)], h = HANDLE * view.dpr;
    ctx.beginPath();
    ctx.moveTo(c0[0], c0[1]);
    ctx.lineTo(c1[0], c1[1]);
    ctx.stroke();
    for (const c of [c0, c1]) ctx.strokeRect(c[0] - h / 2, c[1] - h / 2, h, h);
    label(ctx, view, c1, this.text(a));
  },
  hitTest: hitPoints,
});
