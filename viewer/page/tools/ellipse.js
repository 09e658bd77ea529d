// Ellipse ROI: the ellipse inscribed in the box of the two corners; mean,
// SD, min, max of the stored values inside, its area in mm², its pixel count.
import { add } from '../state.js';
import { registerTool } from './index.js';
import { box, roiTool } from './roi.js';

function outline(a) {
  const [S, T] = box(a), C = add(add(a.points[0], a.plane.col, S / 2), a.plane.row, T / 2);
  return Array.from({ length: 72 }, (_, k) => {
    const th = (k / 72) * 2 * Math.PI;
    return add(add(C, a.plane.col, (S / 2) * Math.cos(th)), a.plane.row, (T / 2) * Math.sin(th));
  });
}
const inside = (s, t, S, T) => { const x = (2 * s - S) / S, y = (2 * t - T) / T; return x * x + y * y <= 1; };
registerTool('ellipse', roiTool('ellipse', outline, inside, (S, T) => Math.PI * S * T / 4));
