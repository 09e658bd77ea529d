// The annotations on a view's overlay: every stored one that lies in the
// view's plane, and the one being drawn.
import { active, annotations, tools } from './index.js';
import { liesIn, viewOf } from './plane.js';

export function drawAnnotations(i, ctx) {
  const list = annotations.list();
  const extra = [active.drawing && active.drawing.a, active.pending].filter(Boolean);
  if (!list.length && !extra.length) return;
  const view = viewOf(i);
  if (!view || (!view.plane && !view.surface)) return;
  ctx.save();
  for (const a of [...list, ...extra]) if (liesIn(a, view)) tools.get(a.tool).draw(ctx, a, view);
  ctx.restore();
}
