// The measurement list beside the views: each annotation's kind, label
// (editable), numbers, "go" (show its plane with the point at its middle)
// and delete; saving the list to a JSON file and loading one.
//
// The file: { "format": "tarvelin-measurements", "version": 1, "series",
// "measurements": [{ "kind", "label", "points": [[L, P, S] mm, ...],
// "plane": { "origin", "normal", "col", "row" } (patient LPS, unit axes),
// "view": what showed it, "values": the numbers }] }.
import { $, AXIS, MAIN, sameAxis, state } from '../state.js';
import { fromPatient } from '../geometry.js';
import { curveChanged, selectFourth, setNormal, setPoint } from '../navigation.js';
import { annotations, tools } from './index.js';
import { message, redrawAll, setTool } from './session.js';

const FORMAT = 'tarvelin-measurements';
const KEPT = ['tool', 'label', 'points', 'plane', 'view', 'values', 'surface', 'arcs'];

export function measurementsJson() {
  const measurements = annotations.list().map((a) => {
    const m = { kind: a.tool };
    for (const k of KEPT.slice(1)) if (a[k] !== undefined) m[k] = a[k];
    return m;
  });
  const series = state.info ? state.info.description : '';
  return JSON.stringify({ format: FORMAT, version: 1, series, measurements }, null, 1);
}

export function loadMeasurements(text) {
  const j = JSON.parse(text);
  if (!j || j.format !== FORMAT || !Array.isArray(j.measurements)) throw new Error('not a Tarvelin measurements file');
  const vec = (v) => Array.isArray(v) && v.length === 3 && v.every(Number.isFinite);
  const list = j.measurements.map((m, k) => {
    const flat = m.plane && ['origin', 'normal', 'col', 'row'].every((q) => vec(m.plane[q]));
    const curved = m.kind === 'distance' && m.surface && Array.isArray(m.surface.curve) && Array.isArray(m.arcs) && m.arcs.length === 2;
    const ok = tools.has(m.kind) && Array.isArray(m.points) && m.points.every(vec) && (flat || curved);
    if (!ok) throw new Error(`measurement ${k + 1} is not valid`);
    const a = { tool: m.kind, label: String(m.label || ''), points: m.points, plane: flat ? m.plane : null, view: m.view || null, values: m.values || null };
    return curved ? { ...a, surface: m.surface, arcs: m.arcs } : a;
  });
  for (const a of list) annotations.add(a);
  return list.length;
}

// Shows the annotation's plane in the view that showed it, the point at its middle.
export function jumpTo(id) {
  const a = annotations.get(id);
  if (!a) return;
  if (a.surface) {
    // On the curve it was measured on.
    state.curve = a.surface.curve.map((q) => q.slice());
    selectFourth('curved');
    curveChanged(performance.now());
    return;
  }
  const mid = [0, 1, 2].map((k) => a.points.reduce((s, q) => s + q[k], 0) / a.points.length);
  const P = fromPatient(mid), v = a.view;
  // Onto the slice or column it came from, not a hair beside it.
  const { spacing, slicePositions: zs } = state.info;
  const near = zs.reduce((b, z) => (Math.abs(z - P[2]) < Math.abs(b - P[2]) ? z : b), zs[0]);
  if (Math.abs(near - P[2]) < 1e-6) P[2] = near;
  for (const k of [0, 1]) { const g = Math.round(P[k] / spacing[k]) * spacing[k]; if (Math.abs(g - P[k]) < 1e-6) P[k] = g; }
  if (v && MAIN.includes(v.panel) && v.normal) {
    const n = v.normal, axis = AXIS[v.panel];
    setNormal(v.panel, sameAxis(n, axis) || Math.abs(Math.abs(n[0] * axis[0] + n[1] * axis[1] + n[2] * axis[2]) - 1) < 1e-12 ? axis : n);
  } else if (v && v.panel === 'fourth' && v.fourth !== 'curved') {
    state.tilted = { ...v.tilted };
    state.obliqueAngle = v.obliqueAngle;
    $('tilted-angle').value = state.tilted.angle; $('tilted-tilt').value = state.tilted.tilt; $('oblique-angle').value = state.obliqueAngle;
    selectFourth(v.fourth);
  }
  setPoint(P, performance.now(), -1);
}

function row(a) {
  const tr = document.createElement('tr');
  tr.dataset.id = a.id;
  const tool = tools.get(a.tool);
  tr.innerHTML = '<td class="kind"></td><td><input class="label" type="text" placeholder="label"><div class="values"></div></td><td class="act"><button class="go" type="button" title="show it">go</button><button class="del" type="button" title="delete">×</button></td>';
  tr.querySelector('.kind').textContent = tool.title;
  tr.querySelector('.values').textContent = tool.text(a).join('\n');
  const input = tr.querySelector('.label');
  input.value = a.label;
  input.addEventListener('change', () => annotations.update(a.id, { label: input.value }));
  tr.querySelector('.go').addEventListener('click', () => jumpTo(a.id));
  tr.querySelector('.del').addEventListener('click', () => annotations.remove(a.id));
  return tr;
}

function render(what, a) {
  const body = $('mlist');
  // A label being typed keeps its field (and focus).
  if (what === 'update' && a) {
    const tr = body.querySelector(`tr[data-id="${a.id}"]`);
    if (tr) { tr.querySelector('.values').textContent = tools.get(a.tool).text(a).join('\n'); return; }
  }
  body.replaceChildren(...annotations.list().map(row));
  $('m-count').textContent = String(annotations.list().length);
}

export function setupList() {
  annotations.listen(render);
  for (const b of document.querySelectorAll('#tools button[data-tool]')) b.addEventListener('click', () => setTool(active(b.dataset.tool)));
  $('measure-button').addEventListener('click', () => { $('measure').hidden = !$('measure').hidden; });
  $('m-save').addEventListener('click', () => {
    const url = URL.createObjectURL(new Blob([measurementsJson()], { type: 'application/json' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = 'measurements.json';
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  });
  $('m-load').addEventListener('change', async (e) => {
    try { message(`${loadMeasurements(await e.target.files[0].text())} measurements loaded`); } catch (err) { message(err.message); }
    e.target.value = '';
    redrawAll();
  });
  $('m-clear').addEventListener('click', () => annotations.clear());
}
// A tool's button again chooses no tool.
const active = (name) => (document.querySelector(`#tools button[data-tool="${name}"]`).classList.contains('on') ? '' : name);
