// Tarvelin viewer page: linked axial, sagittal and coronal views and a
// fourth (tilted, oblique or curved) view of the volume that `tarvelin view`
// serves. The page's entry module: it makes the panels, wires the bar, loads
// the volume's description and starts the views. The modules by job:
//   state.js         the point, planes, window, layout, views; the panels' list
//   geometry.js      frame pixel <-> canvas <-> mm <-> patient LPS
//   frame_source.js  frames from the server (worker frames.js) or the module
//   requests.js      each view's request, one in flight, the order they ask
//   paint.js         a frame onto its canvas (windowing, zoom, pan)
//   overlays.js      crosshairs, curve, scale bar, letters, labels, readout
//   navigation.js    changes of the point, planes, window, zoom, fourth view
//   input.js         mouse, touch, wheel and keys
//   layout.js        the panels' DOM and the layouts
//   export.js        a view as a PNG, with or without its measurements
//   tools/index.js   the measurement tools' life cycle and annotation store
//   studies.js       the study browser of an archive
//   cine.js          a view played through its positions
//   stack_export.js  a view's stack written by the server (--export-dir)
//   volumes.js       the volume slider and cine of a 4-D input
import { $, AXIS, PANELS, homePoint, panels, state, visible } from './state.js';
import { local, obtainFrame, setupLocal } from './frame_source.js';
import { refresh, refreshAll } from './requests.js';
import { stats } from './paint.js';
import { showPresets, showWindow } from './overlays.js';
import { curveChanged, parsePoints, preset, resetPlanes, resetView, selectFourth, setInvert, setPoint, setWindow, toggleCurveMode } from './navigation.js';
import { onKey, listen } from './input.js';
import { applyLayout, makePanel, setLayout } from './layout.js';
import { downloadPng, exportCanvas } from './export.js';
import { annotations } from './tools/index.js';
import { setTool } from './tools/session.js';
import { jumpTo, loadMeasurements, measurementsJson, setupList } from './tools/list.js';
import { setupStudies } from './studies.js';
import { cine, pause, play, setupCine } from './cine.js';
import { exportStack, setupStackExport } from './stack_export.js';
import { pickVolume, playing, setPlaying, setupVolumes, showVolumes } from './volumes.js';

async function pickSeries(k) {
  setPlaying(false);  // another series: its views start afresh, at its first volume
  const res = await fetch('/api/series?index=' + k, { cache: 'no-store' });
  if (!res.ok) { $('series-error').textContent = (await res.text()).trim(); return; }
  applyInfo(await loadInfo());
}

async function loadInfo() {
  $('progress').hidden = false;
  for (;;) {
    const res = await fetch('/api/info', { cache: 'no-store' });
    if (!res.ok) throw new Error('info: ' + res.status);
    const info = await res.json();
    if (info.state === 'ready' || info.state === 'empty') { $('progress').hidden = true; return info; }
    if (info.state === 'failed') { $('progress').querySelector('span').textContent = info.error; throw new Error(info.error); }
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function start() {
  // The token travels once in the address; the cookie carries it from here on.
  if (location.search.includes('token=')) history.replaceState(null, '', '/');
  const grid = $('grid');
  for (let i = 0; i < PANELS.length; ++i) { panels.push(makePanel(i)); listen(i); grid.append(panels[i].el); }
  $('layout').addEventListener('change', (e) => setLayout(e.target.value));
  $('fourth').addEventListener('change', (e) => selectFourth(e.target.value));
  $('tilted-angle').addEventListener('input', (e) => { if (e.target.value !== '' && Number.isFinite(+e.target.value)) { state.tilted.angle = +e.target.value; refresh(3); } });
  $('tilted-tilt').addEventListener('input', (e) => { if (e.target.value !== '' && Number.isFinite(+e.target.value)) { state.tilted.tilt = +e.target.value; refresh(3); } });
  $('oblique-angle').addEventListener('input', (e) => { if (e.target.value !== '' && Number.isFinite(+e.target.value)) { state.obliqueAngle = +e.target.value; refresh(3); } });
  $('curve-mode').addEventListener('click', toggleCurveMode);
  $('curve-clear').addEventListener('click', () => { state.curve = []; curveChanged(); });
  $('curve-file').addEventListener('change', async (e) => {
    try { state.curve = parsePoints(await e.target.files[0].text()); curveChanged(); } catch (err) { panels[3].err.textContent = err.message; }
  });
  $('reset').addEventListener('click', () => resetView());
  $('preset').addEventListener('change', (e) => { if (e.target.value) preset(e.target.value); e.target.blur(); });
  $('invert').addEventListener('click', () => setInvert(!state.invert));
  setupList();
  setupCine();
  setupStackExport();
  $('png').addEventListener('click', () => downloadPng(Number($('png-view').value), $('png-measurements').checked));
  $('help-button').addEventListener('click', () => { $('help').hidden = !$('help').hidden; });
  document.addEventListener('keydown', onKey);
  $('series-picker').addEventListener('change', (e) => pickSeries(Number(e.target.value)));
  setupVolumes();
  const info = await loadInfo();
  // Started on an archive: nothing is open until a study is picked.
  if (info.browser) setupStudies(async () => { const i = await loadInfo(); if (i.state === 'ready') applyInfo(i); return i; });
  if (info.state === 'ready') applyInfo(info);
}

// A new volume (the first, or another series): the views start afresh.
function applyInfo(info) {
  state.info = info;
  const cur = info.series.length ? info.series[info.seriesIndex] : null;
  $('series').textContent = cur && cur.description ? cur.description : info.description;
  $('series').title = $('series').textContent;
  const picker = $('series-picker');
  picker.hidden = info.series.length < 2;
  picker.replaceChildren(...info.series.map((si, k) => {
    const o = document.createElement('option');
    o.value = String(k);
    o.textContent = `${k}: ${si.description || '(no description)'} — ${si.modality || '?'}, ${si.images} images${si.number ? ', #' + si.number : ''}`;
    return o;
  }));
  if (info.series.length) picker.value = String(info.seriesIndex);
  $('series-error').textContent = info.seriesError || '';
  showVolumes(info);
  for (const p of panels) { p.frame = null; p.req = null; p.asked = null; p.values = null; }
  state.normals = { axial: AXIS.axial, sagittal: AXIS.sagittal, coronal: AXIS.coronal };
  state.anchors = { axial: null, sagittal: null, coronal: null };
  for (const v of state.views) Object.assign(v, { zoom: 1, actual: false, pan: [0, 0], center: null });
  state.point = homePoint();
  state.window = { width: info.window[0], level: info.window[1] };
  state.curve = info.curve.length >= 2 ? info.curve.map((c) => c.slice()) : [];
  showPresets();
  showWindow();
  applyLayout();
  refreshAll();
  setupLocal(info, () => refreshAll());
}

// For the browser tests and the latency benchmark: state, frames and timings.
window.tarvelin = {
  state, stats, panels: PANELS,
  frame: (i) => { const p = panels[i]; return p.frame && { w: p.frame.w, h: p.frame.h, origin: p.frame.origin, col: p.frame.col, row: p.frame.row, plane: p.frame.plane, lps: p.frame.lps, fmt: p.frame.fmt, request: p.req, display: p.display }; },
  idle: () => panels.every((p, i) => !p.busy && !p.dirty && (!visible(i) || !p.asked || p.painted === p.asked.seq || p.err.textContent !== '')),
  errors: () => panels.map((p) => p.err.textContent),
  setLayout, selectFourth, setWindow, resetPlanes, resetView, setInvert,
  annotations, setTool, measurementsJson, loadMeasurements, jumpTo, exportCanvas,
  setFormat: (f) => { state.format = f; refreshAll(); },
  setPoint: (P) => setPoint(P, performance.now(), -1),
  setCurve: (c) => { state.curve = c; curveChanged(performance.now()); },
  obtainFrame, pickVolume, setPlaying, playing,
  cine, play, pause, exportStack,
  mode: () => (local ? 'client' : 'server'),
};
start().catch((e) => { document.title = 'Tarvelin viewer: ' + e.message; });
