// What is drawn over a view's frame: the crosshair lines of the other planes
// with their rotation handles and slab extents, the measurements in its plane, the curve being laid, the scale bar, the
// orientation letters, the view's label and window, and the readout under
// the cursor (stored value and patient position).
import { $, AXIS, COLOUR, MAIN, PANELS, PRESETS, add, dot, fmt, norm, panels, sameAxis, state } from './state.js';
import { fromWorld, letters, patient, patientDir, toCanvas, toFrame, toWorld, viewNormal, voxelIndex } from './geometry.js';
import { obtainFrame } from './frame_source.js';
import { drawAnnotations } from './tools/draw.js';

export function drawOverlay(i) {
  const p = panels[i], f = p.frame, ctx = p.overlay.getContext('2d');
  const dpr = window.devicePixelRatio || 1;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, p.overlay.width, p.overlay.height);
  const name = PANELS[i];
  if (!f) { p.tl.textContent = name; p.br.textContent = ''; for (const o of p.o) o.textContent = ''; return; }
  // Crosshair lines of the other main planes through the point.
  if (!f.curved && name !== 'fourth') {
    const c = toCanvas(p, ...fromWorld(f, state.point));
    p.lines = [];
    for (const other of MAIN) {
      if (other === name) continue;
      const n = state.normals[other];
      const a = dot(n, f.col), b = dot(n, f.row);
      if (Math.hypot(a, b) < 1e-9) continue;
      const dir = norm([-b, a, 0]);
      const L = 4 * Math.max(p.overlay.width, p.overlay.height), gap = 14 * dpr;
      ctx.strokeStyle = COLOUR[other];
      ctx.lineWidth = 1.5 * dpr;
      ctx.beginPath();
      for (const sgn of [-1, 1]) {
        ctx.moveTo(c[0] + sgn * gap * dir[0], c[1] + sgn * gap * dir[1]);
        ctx.lineTo(c[0] + sgn * L * dir[0], c[1] + sgn * L * dir[1]);
      }
      ctx.stroke();
      // A slab in that view: dashed lines where it ends, half its
      // thickness either side along its normal.
      const slab = state.views[MAIN.indexOf(other)].slab;
      if (slab > 0) {
        ctx.save();
        ctx.setLineDash([6 * dpr, 4 * dpr]);
        ctx.beginPath();
        for (const sgn of [-1, 1]) {
          const q = toCanvas(p, ...fromWorld(f, add(state.point, norm(n), sgn * slab / 2)));
          p.lines.push({ other, c: q, dir, slab: true });
          ctx.moveTo(q[0] - L * dir[0], q[1] - L * dir[1]);
          ctx.lineTo(q[0] + L * dir[0], q[1] + L * dir[1]);
        }
        ctx.stroke();
        ctx.restore();
      }
      // Handles where a drag rotates the line.
      const r = Math.min(p.overlay.width, p.overlay.height) * 0.3;
      ctx.fillStyle = COLOUR[other];
      for (const sgn of [-1, 1]) ctx.fillRect(c[0] + sgn * r * dir[0] - 3 * dpr, c[1] + sgn * r * dir[1] - 3 * dpr, 6 * dpr, 6 * dpr);
      p.lines.push({ other, c, dir, slab: false });
    }
  }
  // The curve being laid, on the axial view.
  if (name === 'axial' && state.curve.length && (state.fourth === 'curved' || state.curveMode)) {
    ctx.strokeStyle = '#6f6';
    ctx.fillStyle = '#6f6';
    ctx.lineWidth = 1.5 * dpr;
    ctx.beginPath();
    state.curve.forEach((q, k) => {
      const c = toCanvas(p, ...fromWorld(f, [q[0], q[1], state.point[2]]));
      if (k) ctx.lineTo(c[0], c[1]); else ctx.moveTo(c[0], c[1]);
    });
    ctx.stroke();
    for (const q of state.curve) {
      const c = toCanvas(p, ...fromWorld(f, [q[0], q[1], state.point[2]]));
      ctx.fillRect(c[0] - 3 * dpr, c[1] - 3 * dpr, 6 * dpr, 6 * dpr);
    }
  }
  drawAnnotations(i, ctx);
  // Scale bar: a round length near a fifth of the width.
  const pxPerMm = p.display.s / Math.hypot(...f.col);
  const target = p.overlay.width / 5 / pxPerMm;
  const len = [1, 2, 5, 10, 20, 50, 100, 200, 500].find((x) => x >= target) || 500;
  const x0 = 8 * dpr, y0 = p.overlay.height - 24 * dpr;
  ctx.strokeStyle = '#ddd';
  ctx.lineWidth = 2 * dpr;
  ctx.beginPath();
  ctx.moveTo(x0, y0 - 4 * dpr); ctx.lineTo(x0, y0); ctx.lineTo(x0 + len * pxPerMm, y0); ctx.lineTo(x0 + len * pxPerMm, y0 - 4 * dpr);
  ctx.stroke();
  ctx.fillStyle = '#ddd';
  ctx.font = `${11 * dpr}px system-ui, sans-serif`;
  ctx.fillText(`${len} mm`, x0 + 4 * dpr, y0 - 6 * dpr);
  // Orientation letters from the view's directions in patient space.
  if (!f.curved) {
    const pc = patientDir(f.col), pr = patientDir(f.row);
    p.o[0].textContent = letters(pr.map((x) => -x));
    p.o[1].textContent = letters(pr);
    p.o[2].textContent = letters(pc.map((x) => -x));
    p.o[3].textContent = letters(pc);
  } else {
    for (const o of p.o) o.textContent = '';
  }
  p.tl.textContent = label(i);
}

function label(i) {
  const name = PANELS[i], P = state.point, f = panels[i].frame;
  const title = name === 'fourth' ? state.fourth : name;
  let pos = '';
  if (f && !f.curved) {
    // Patient LPS, the numbers `render --position ... --coords lps` and
    // `--at` take, with the voxel index beside them.
    const n = viewNormal(f), L = patient(P), ix = voxelIndex(P);
    if (name === 'axial' && sameAxis(state.normals.axial, AXIS.axial)) pos = `z ${fmt(L[2])} mm LPS (slice ${ix[2]})`;
    else if (name === 'sagittal' && sameAxis(state.normals.sagittal, AXIS.sagittal)) pos = `x ${fmt(L[0])} mm LPS (column ${ix[0]})`;
    else if (name === 'coronal' && sameAxis(state.normals.coronal, AXIS.coronal)) pos = `y ${fmt(L[1])} mm LPS (row ${ix[1]})`;
    else pos = `at LPS ${L.map((x) => fmt(x)).join(', ')} mm\nnormal ${patientDir(n).map((x) => fmt(x, 3)).join(', ')}`;
  }
  return `${title}  ${pos}\n${f ? f.plane : ''}${f && f.slab ? '\n' + f.slab : ''}`;
}

// The window's name when it is a preset's, and its numbers always.
export function windowName() {
  const { width, level } = state.window, info = state.info;
  if (!info) return '';
  const same = (w) => w && w[0] === width && w[1] === level;
  for (const name of PRESETS) if (same(info.presets[name])) return name;
  return same(info.autoWindow) ? 'auto' : '';
}
export function showWindow() {
  const name = windowName(), nums = `W ${fmt(state.window.width, 0)}  L ${fmt(state.window.level, 0)}`;
  $('wl').textContent = nums;
  $('preset').value = name;
  for (const p of panels) p.bl.textContent = (name ? name + '  ' : '') + nums;
}
// The preset menu: the modality's presets first (CT's for Hounsfield data,
// the automatic window for the others), the rest after.
export function showPresets() {
  const hu = state.info.unit === 'HU';
  const names = hu ? [...PRESETS, 'auto'] : ['auto', ...PRESETS];
  const titles = { brain: 'brain', bone: 'bone', lung: 'lung', soft: 'soft tissue', auto: 'auto' };
  const option = (v, t) => { const o = document.createElement('option'); o.value = v; o.textContent = t; return o; };
  $('preset').replaceChildren(option('', 'custom'), ...names.map((n) => {
    const w = n === 'auto' ? state.info.autoWindow : state.info.presets[n];
    return option(n, `${titles[n]} ${fmt(w[0], 0)}/${fmt(w[1], 0)}`);
  }));
}

export function readout(i, x, y) {
  const p = panels[i], f = p.frame;
  if (!f || !p.display) return;
  const [u, v] = toFrame(p, x, y).map(Math.round);
  if (u < 0 || v < 0 || u >= f.w || v >= f.h) { p.br.textContent = ''; return; }
  p.mouse = [x, y];
  let values = f.fmt === 'i16' ? f.pixels : p.values && p.values.frame === f ? p.values.pixels : null;
  if (!values) {
    // Asked for once the view rests, so that a scroll under a resting
    // mouse does not fetch every frame twice.
    clearTimeout(p.valuesTimer);
    p.valuesTimer = setTimeout(() => { if (p.frame === f) storedValues(i); }, 150);
  }
  // Only Hounsfield data is HU; other values are the file's own units.
  const unit = state.info.unit ? ' ' + state.info.unit : '';
  const value = values ? `${values[v * f.w + u]}${unit}` : `…${unit}`;
  if (f.curved) { p.br.textContent = `${value}  (curved row ${v}, sample ${u})`; return; }
  const world = toWorld(f, u, v);
  const lps = f.lps ? add(add(f.lps.origin, f.lps.col, u), f.lps.row, v) : patient(world);
  p.br.textContent = `${value}\nLPS ${lps.map((c) => fmt(c)).join(', ')} mm  [${voxelIndex(world).join(', ')}]`;
}

// Stored values of the frame a panel shows (for readouts and the auto
// window): the frame itself when it is int16, else its int16 twin,
// fetched once per frame while the mouse rests on it.
export function storedValues(i) {
  const p = panels[i], f = p.frame;
  if (!f) return Promise.resolve(null);
  if (f.fmt === 'i16') return Promise.resolve(f.pixels);
  if (p.values && p.values.frame === f) return p.values.promise;
  const req = { ...p.req, fmt: 'i16', panel: i + PANELS.length, seq: ++p.seq };
  delete req.win;
  const promise = obtainFrame(req).then((g) => (g && g.w === f.w && g.h === f.h ? g.pixels : null)).catch(() => null);
  p.values = { frame: f, promise, pixels: null };
  promise.then((px) => { if (p.values && p.values.frame === f) { p.values.pixels = px; if (p.mouse) readout(i, ...p.mouse); } });
  return promise;
}
