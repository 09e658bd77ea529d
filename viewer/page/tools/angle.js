// Angle: three points, the vertex in the middle. A drag lays the first arm
// (from its end to the vertex); the pointer then carries the second arm's
// end until a click places it.
import { add, dot } from '../state.js';
import { registerTool } from './index.js';
import { handles, hitPoints, label, polyline, style } from './plane.js';

export function degrees(a) {
  const [A, B, C] = a.points, u = add(A, B, -1), v = add(C, B, -1);
  const lu = Math.hypot(...u), lv = Math.hypot(...v);
  if (lu === 0 || lv === 0) return 0;
  return Math.acos(Math.max(-1, Math.min(1, dot(u, v) / (lu * lv)))) * 180 / Math.PI;
}

registerTool('angle', {
  title: 'angle',
  create: (at) => ({ points: [at.point, at.point, at.point], k: 1, laying: true }),
  update(a, at) { a.points[a.k] = at.point; if (a.laying && a.k === 1) a.points[2] = at.point; },
  finish(a) {
    const [A, B] = a.points;
    if (a.laying && a.k === 1) {
      if (Math.hypot(...add(A, B, -1)) === 0) return false;
      a.k = 2;
      return 'more';    // the next click places the second arm's end
    }
    a.laying = false;
    return true;
  },
  measure: (a) => ({ degrees: degrees(a) }),
  text: (a) => [`${(a.values && !a.laying ? a.values.degrees : degrees(a)).toFixed(1)}°`],
  draw(ctx, a, view) {
    style(ctx, view, a);
    polyline(ctx, view, a.points);
    handles(ctx, view, a.points);
    label(ctx, view, view.canvas(a.points[1]), this.text(a));
  },
  hitTest: hitPoints,
});
