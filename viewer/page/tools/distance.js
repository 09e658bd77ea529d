// Distance: two points in the view's plane; the length is patient mm
// between them, so it is along the plane on any plane (oblique, tilted,
// slab: the slab's middle plane).
import { registerTool } from './index.js';
import { handles, hitPoints, label, polyline, style } from './plane.js';

export const length = (a) => Math.hypot(...a.points[1].map((x, k) => x - a.points[0][k]));

registerTool('distance', {
  title: 'distance',
  create: (at) => ({ points: [at.point, at.point], k: 1 }),
  update(a, at) { a.points[a.k] = at.point; },
  finish: (a) => length(a) > 0,
  measure: (a) => ({ length: length(a) }),
  text: (a) => [`${(a.values ? a.values.length : length(a)).toFixed(1)} mm`],
  draw(ctx, a, view) {
    style(ctx, view, a);
    polyline(ctx, view, a.points);
    handles(ctx, view, a.points);
    label(ctx, view, view.canvas(a.points[1]), this.text(a));
  },
  hitTest: hitPoints,
});
