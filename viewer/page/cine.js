// Cine: a view steps through its positions (navigation.js step, one
// position at a time, as the arrow keys do) at a chosen rate, looping back
// to the first position or bouncing at the ends. The next position is asked
// for only once the view painted the last (its request loop idle): a rate
// above what the frames allow plays as fast as they come, never queueing.
import { $, PANELS, panels, state, ui } from './state.js';
import { step } from './navigation.js';

export const cine = { panel: -1, fps: 10, mode: 'loop', dir: 1, steps: 0, travelled: 0, last: 0, timer: 0, log: [] };

export function playing() { return cine.panel >= 0; }

// Plays view `i` (fps 1 to 60; mode 'loop' or 'bounce').
export function play(i, { fps = cine.fps, mode = cine.mode } = {}) {
  pause();
  if (PANELS[i] === 'fourth' && state.fourth === 'curved') { $('cine-msg').textContent = 'a curved view has no positions to step through'; return; }
  Object.assign(cine, { panel: i, fps: Math.min(60, Math.max(1, Number(fps) || 10)), mode: mode === 'bounce' ? 'bounce' : 'loop', dir: 1, steps: 0, travelled: 0, last: performance.now(), log: [] });
  cine.timer = requestAnimationFrame(tick);
  show();
}

export function pause() {
  if (cine.timer) cancelAnimationFrame(cine.timer);
  cine.timer = 0;
  cine.panel = -1;
  show();
}

function tick(now) {
  cine.timer = requestAnimationFrame(tick);
  const i = cine.panel, p = panels[i];
  const interval = 1000 / cine.fps;
  if (now - cine.last < interval - 2) return;
  if (p.busy || p.dirty) return;  // the last position is not painted yet
  // On time: the next tick one interval on; late (frames slower than the
  // rate): from now, so that no burst of steps makes up for it.
  cine.last = now - cine.last < 2 * interval ? cine.last + interval : now;
  advance(i, now);
}

function advance(i, t) {
  const before = state.point.join();
  step(i, cine.dir, t);
  if (state.point.join() !== before) return moved();
  // At an end.
  if (cine.mode === 'bounce') {
    cine.dir = -cine.dir;
    step(i, cine.dir, t);
  } else {
    // Back to the first position: at once along an axis (step clamps),
    // else back as far as the view came.
    step(i, -cine.dir * 1e6, t);
    if (state.point.join() === before && cine.travelled > 0) step(i, -cine.dir * cine.travelled, t);
  }
  cine.travelled = 0;
  if (state.point.join() !== before) moved(false);
}

function moved(forward = true) {
  ++cine.steps;
  if (forward) ++cine.travelled;
  cine.log.push(state.point.slice());
  if (cine.log.length > 1000) cine.log.shift();
}

function show() {
  const b = $('cine-play');
  if (b) b.textContent = playing() ? 'Pause' : 'Play';
  if (playing()) $('cine-msg').textContent = '';
}

// The controls (the Play/export part of the side panel) and the key: Space
// plays the view under the mouse, or pauses.
export function setupCine() {
  $('cine-play').addEventListener('click', () => (playing() ? pause() : play(Number($('cine-view').value), readControls())));
  for (const id of ['cine-fps', 'cine-mode'])
    $(id).addEventListener('change', () => { if (playing()) Object.assign(cine, readControls()); });
  document.addEventListener('keydown', (e) => {
    if (e.key !== ' ' || e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement || e.target instanceof HTMLButtonElement || !state.info) return;
    e.preventDefault();
    if (playing()) pause();
    else { $('cine-view').value = String(ui.hovered); play(ui.hovered, readControls()); }
  });
}

function readControls() {
  return { fps: Math.min(60, Math.max(1, Number($('cine-fps').value) || 10)), mode: $('cine-mode').value };
}
