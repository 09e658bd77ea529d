// A tool at work: input.js hands a view's left button here while a tool is
// chosen. A press on a handle of an annotation shown in the view moves that
// handle; elsewhere it starts a new annotation of the chosen tool. The
// numbers are measured on the view where the annotation was drawn or last
// edited, from the frame's stored values (fetched once per frame when the
// server sent 8-bit pixels).
import { $, MAIN, PANELS, panels, state } from '../state.js';
import { viewNormal } from '../geometry.js';
import { drawOverlay, storedValues } from '../overlays.js';
import { active, annotations, tools } from './index.js';
import { liesIn, surfacePatient, viewOf } from './plane.js';
import './distance.js';
import './angle.js';
import './rectangle.js';
import './ellipse.js';
import './probe.js';

export const TOOL_KEYS = { d: 'distance', a: 'angle', b: 'rectangle', e: 'ellipse', p: 'probe' };

export function message(text) { $('tool-msg').textContent = text; }

export function setTool(name) {
  active.tool = tools.has(name) ? name : '';
  active.pending = null;
  active.drawing = null;
  for (const b of document.querySelectorAll('#tools button[data-tool]')) b.classList.toggle('on', b.dataset.tool === active.tool);
  if (active.tool) $('measure').hidden = false;
  message(active.tool ? `${tools.get(active.tool).title}: drag in a view (Esc: done)` : '');
  redrawAll();
}

export function redrawAll() { for (let i = 0; i < panels.length; ++i) if (panels[i].frame) drawOverlay(i); }
annotations.listen(redrawAll);

// What a view was showing, so that "jump to" can show that plane again.
function viewState(i, f) {
  const name = PANELS[i];
  if (MAIN.includes(name)) return { panel: name, normal: viewNormal(f) };
  return { panel: name, fourth: f.curved ? 'curved' : state.fourth, tilted: { ...state.tilted }, obliqueAngle: state.obliqueAngle };
}

function pointer(i, x, y) {
  const view = viewOf(i);
  if (!view) return null;
  if (view.surface && active.tool === 'distance') {
    const arc = view.surfaceAt(x, y);
    return { view, x, y, arc, surface: view.surface, point: surfacePatient(view.surface.curve, ...arc) };
  }
  if (!view.plane) { message('on the curved view only distances are measured (along its surface)'); return null; }
  return { view, x, y, point: view.lpsAt(x, y) };
}

export async function remeasure(a, view) {
  const tool = tools.get(a.tool);
  if (!tool.measure) return;
  let values = null;
  if (tool.needsValues) {
    values = await storedValues(view.i);
    if (!values) { message('the stored values of this view could not be read'); return; }
  }
  const stored = annotations.get(a.id);
  if (stored) annotations.update(a.id, { values: tool.measure(stored, view, values) });
}

export function toolDown(i, x, y) {
  if (!active.tool) return false;
  const at = pointer(i, x, y);
  if (!at) return true;
  if (active.pending) {
    const a = active.pending;
    if (!liesIn(a, at.view)) { message('place the last point in the view where the first ones are'); return true; }
    tools.get(a.tool).update(a, at);
    active.pending = null;
    if (tools.get(a.tool).finish(a, at)) keep(a, at.view);
    redrawAll();
    return true;
  }
  for (const a of annotations.list().reverse()) {
    if (!liesIn(a, at.view)) continue;
    const k = tools.get(a.tool).hitTest(a, at.view, x, y);
    if (k >= 0) { a.k = k; active.editing = { a, i }; return true; }
  }
  const tool = tools.get(active.tool);
  const a = { tool: active.tool, label: '', ...tool.create(at), plane: at.view.plane, view: viewState(i, at.view.f) };
  active.drawing = { a, i };
  drawOverlay(i);
  return true;
}

export function toolMove(i, x, y) {
  const job = active.drawing || active.editing || (active.pending && { a: active.pending, i: active.pendingPanel });
  if (!job || job.i !== i) return false;
  const at = pointer(i, x, y);
  if (!at) return true;
  tools.get(job.a.tool).update(job.a, at);
  if (active.editing) redrawAll(); else drawOverlay(i);
  return true;
}

export function toolUp(i, x, y) {
  const at = pointer(i, x, y);
  if (active.editing) {
    const { a } = active.editing;
    active.editing = null;
    if (at) tools.get(a.tool).update(a, at);
    annotations.update(a.id, { points: a.points, view: viewState(i, at ? at.view.f : panels[i].frame) });
    if (at) remeasure(a, at.view);
    return true;
  }
  if (!active.drawing) return false;
  const { a } = active.drawing;
  active.drawing = null;
  if (!at) { drawOverlay(i); return true; }
  tools.get(a.tool).update(a, at);
  const r = tools.get(a.tool).finish(a, at);
  if (r === 'more') { active.pending = a; active.pendingPanel = i; }
  else if (r) keep(a, at.view);
  drawOverlay(i);
  return true;
}

function keep(a, view) {
  delete a.k;
  const stored = annotations.add(a);
  remeasure(stored, view);
}
