// The panels and their layout: each view's DOM (image and overlay canvases,
// text corners, slab controls), its canvas size following the panel's, and
// the layouts (2x2, 1 large + 3, 1x3, 1x2, 2x1, 1x1, one view maximised). Input on a panel is
// input.js's (listen).
import { $, PANELS, panels, singlePanel, state } from './state.js';
import { refresh } from './requests.js';
import { setSlab } from './navigation.js';
import { drawFrame } from './paint.js';

export function makePanel(i) {
  const el = document.createElement('div');
  el.className = 'panel ' + PANELS[i];
  el.dataset.panel = PANELS[i];
  const image = document.createElement('canvas');
  image.className = 'image';
  const overlay = document.createElement('canvas');
  overlay.className = 'overlay';
  el.append(image, overlay);
  const text = (cls) => { const d = document.createElement('div'); d.className = cls; el.append(d); return d; };
  const p = {
    el, image, overlay, off: document.createElement('canvas'),
    tl: text('t tl'), br: text('t br'), bl: text('t bl'), err: text('t err'),
    o: [text('o oT'), text('o oB'), text('o oL'), text('o oR')],
    frame: null, req: null, asked: null, display: null, lines: [], drag: null,
    seq: 0, busy: false, dirty: false, deferred: false, inputTime: null, paints: 0, painted: 0,
    touches: new Map(),  // pointerId -> [clientX, clientY] of the fingers on the view
  };
  // Slab: thickness in mm (0: one plane) and how its planes are reduced.
  const slab = document.createElement('div');
  slab.className = 'slab';
  slab.innerHTML = 'slab <input type="number" min="0" max="200" step="1" value="0" title="slab thickness, mm"> mm <select title="slab mode"><option value="mip">MIP</option><option value="minip">MinIP</option><option value="mean">mean</option></select>';
  el.append(slab);
  const [slabMm, slabMode] = [slab.querySelector('input'), slab.querySelector('select')];
  slabMm.addEventListener('input', () => {
    const t = Number(slabMm.value);
    if (slabMm.value !== '' && Number.isFinite(t) && t >= 0) setSlab(i, t);
  });
  slabMode.addEventListener('change', () => { state.views[i].mode = slabMode.value; refresh(i); });
  p.slab = { el: slab, mm: slabMm, mode: slabMode };
  new ResizeObserver(() => resize(i)).observe(el);
  return p;
}

function resize(i) {
  const p = panels[i], dpr = window.devicePixelRatio || 1;
  const W = Math.max(1, Math.round(p.el.clientWidth * dpr)), H = Math.max(1, Math.round(p.el.clientHeight * dpr));
  if (p.image.width === W && p.image.height === H) return;
  for (const c of [p.image, p.overlay]) { c.width = W; c.height = H; }
  drawFrame(i);
  refresh(i);
}

export function setLayout(l) {
  state.layout = l;
  state.maximised = -1;
  $('layout').value = l;
  applyLayout();
}
export function applyLayout() {
  const g = $('grid');
  const single = singlePanel();
  g.className = single >= 0 ? 'l1x1' : 'l' + state.layout.replace('+', 'p');
  panels.forEach((p, i) => p.el.classList.toggle('shown', i === single));
}

