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

// Patient LPS position of a point (mm along the volume's axes, z on the
// slice-position scale): origin + direction x mm, as the toolkit places
// every voxel (uneven slices included), so that the numbers shown are the
// ones `tarvelin render --at X,Y,Z` takes.
export function patient(P) {
  const { origin, direction: D } = state.info;
  return [0, 1, 2].map((r) => origin[r] + D[r][0] * P[0] + D[r][1] * P[1] + D[r][2] * P[2]);
}
// The voxel index (column, row, slice) nearest to a point: the slice whose
// position is nearest (uneven gaps included).
export function voxelIndex(P) {
  const { spacing, size, slicePositions: zs } = state.info;
  let k = 0;
  for (let j = 1; j < zs.length; ++j) if (Math.abs(zs[j] - P[2]) < Math.abs(zs[k] - P[2])) k = j;
  const c = (x, n) => Math.min(n - 1, Math.max(0, Math.round(x)));
  return [c(P[0] / spacing[0], size[0]), c(P[1] / spacing[1], size[1]), k];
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
// The inverse of patient(): mm along the volume's axes of a patient LPS
// position (the direction matrix need not be orthonormal: a gantry tilt
// shears it).
export function fromPatient(L) {
  const { origin, direction: D } = state.info;
  const b = [L[0] - origin[0], L[1] - origin[1], L[2] - origin[2]];
  const c0 = [D[0][0], D[1][0], D[2][0]], c1 = [D[0][1], D[1][1], D[2][1]], c2 = [D[0][2], D[1][2], D[2][2]];
  const det = dot(c0, cross(c1, c2));
  return [dot(b, cross(c1, c2)) / det, dot(c0, cross(b, c2)) / det, dot(c0, cross(c1, b)) / det];
}
