// Where a pixel is: frame pixel (u, v) (centres at integers) <-> canvas
// pixel <-> mm along the volume's axes <-> patient LPS mm. A frame carries
// its plane (origin, col, row in mm per frame pixel); a panel's display
// transform says where drawFrame put the frame on the canvas.
import { add, cross, dot, norm, state } from './state.js';

export function toFrame(p, x, y) { const d = p.display; return [(x - d.ox) / d.s - 0.5, (y - d.oy) / d.s - 0.5]; }
export function toCanvas(p, u, v) { const d = p.display; return [d.ox + d.s * (u + 0.5), d.oy + d.s * (v + 0.5)]; }
export function toWorld(f, u, v) { return add(add(f.origin, f.col, u), f.row, v); }
export function fromWorld(f, P) {
  const d = add(P, f.origin, -1);
  const a = dot(f.col, f.col), b = dot(f.col, f.row), c = dot(f.row, f.row);
  const e = dot(f.col, d), g = dot(f.row, d), det = a * c - b * b;
  return [(c * e - b * g) / det, (a * g - b * e) / det];
}
export function viewNormal(f) { return norm(cross(f.col, f.row)); }

// Patient LPS position of a point (mm along the volume's axes).
export function patient(P) {
  const { origin, direction, spacing, slicePositions: zs } = state.info;
  let k = 0;
  const n = zs.length, up = zs[n - 1] >= zs[0];
  for (let j = 0; j + 1 < n; ++j) {
    const a = zs[j], b = zs[j + 1];
    if ((up && P[2] >= a && P[2] <= b) || (!up && P[2] <= a && P[2] >= b)) { k = j + (P[2] - a) / (b - a); break; }
    if (j + 2 === n) k = (P[2] - zs[0]) / (zs[n - 1] - zs[0]) * (n - 1);
  }
  const idx = [P[0] / spacing[0], P[1] / spacing[1], k];
  return [0, 1, 2].map((r) => origin[r] + direction[r][0] * spacing[0] * idx[0] + direction[r][1] * spacing[1] * idx[1] + direction[r][2] * spacing[2] * idx[2]);
}
export function patientDir(d) {
  const D = state.info.direction;
  return [0, 1, 2].map((r) => D[r][0] * d[0] + D[r][1] * d[1] + D[r][2] * d[2]);
}
// Orientation letters of a patient direction: the dominant axes, largest first.
export function letters(d) {
  const names = [['R', 'L'], ['A', 'P'], ['I', 'S']];
  const m = Math.max(Math.abs(d[0]), Math.abs(d[1]), Math.abs(d[2]));
  return [0, 1, 2].filter((k) => Math.abs(d[k]) > 0.3 * m).sort((a, b) => Math.abs(d[b]) - Math.abs(d[a])).slice(0, 2).map((k) => names[k][d[k] > 0 ? 1 : 0]).join('');
}

export function rotate(v, axis, angle) {
  // Rodrigues' rotation of v about the unit axis.
  const c = Math.cos(angle), s = Math.sin(angle), k = axis;
  const kv = cross(k, v), kd = dot(k, v);
  return [0, 1, 2].map((j) => v[j] * c + kv[j] * s + k[j] * kd * (1 - c));
}
