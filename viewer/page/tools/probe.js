// Point probe: the stored value of the frame pixel nearest to the point and
// the point's patient position.
import { registerTool } from './index.js';
import { handles, hitPoints, label, style, unit } from './plane.js';

registerTool('probe', {
  title: 'probe',
  needsValues: true,
  create: (at) => ({ points: [at.point], k: 0 }),
  update(a, at) { a.points[0] = at.point; },
  finish: () => true,
  measure(a, view, values) {
    const [u, v] = view.uv(a.points[0]).map(Math.round), f = view.f;
    if (u < 0 || v < 0 || u >= f.w || v >= f.h) return { value: null, lps: a.points[0].slice() };
    return { value: values[v * f.w + u], lps: a.points[0].slice() };
  },
  text(a) {
    const s = a.values, L = a.points[0].map((x) => x.toFixed(1)).join(', ');
    return [`${s && s.value !== undefined ? (s.value === null ? 'outside' : s.value + unit()) : '…'}`, `LPS ${L}`];
  },
  draw(ctx, a, view) {
    style(ctx, view, a);
    const c = view.canvas(a.points[0]), r = 6 * view.dpr;
    ctx.beginPath();
    ctx.moveTo(c[0] - r, c[1]); ctx.lineTo(c[0] + r, c[1]);
    ctx.moveTo(c[0], c[1] - r); ctx.lineTo(c[0], c[1] + r);
    ctx.stroke();
    handles(ctx, view, a.points);
    label(ctx, view, c, this.text(a));
  },
  hitTest: hitPoints,
});
