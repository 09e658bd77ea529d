// The volumes of a 4-D input (a time series, cardiac phases, diffusion
// volumes): a slider with the shown volume's label, and a cine that steps
// through them at a chosen rate. Only the voxels change: the point, the
// planes, the window and each view's zoom and pan stay as they are (a
// change of series starts the views afresh instead).
import { $, panels, state } from './state.js';
import { refreshAll } from './requests.js';
import { local, setupLocal } from './frame_source.js';

const cine = { timer: 0, busy: false };
let asked = 0;  // generation: a newer pick supersedes an older one still loading

// The label of volume `k`: what the input says of it, else its number.
export function volumeLabel(info, k) {
  const l = info.volumeLabels && info.volumeLabels[k];
  return `${k + 1}/${info.volumeCount}` + (l ? ` · ${l}` : '');
}

// Shows the slider for the volume of `info` (hidden for a 3-D input).
export function showVolumes(info) {
  const many = (info.volumeCount || 1) > 1;
  $('volumes').hidden = !many;
  if (!many) { stop(); return; }
  const slider = $('volume-slider');
  slider.max = String(info.volumeCount - 1);
  slider.value = String(info.volumeIndex);
  $('volume-label').textContent = volumeLabel(info, info.volumeIndex);
}

// Waits for the server's info once a switch started (the page's progress
// is left alone: a cine would make it flicker).
async function readyInfo() {
  for (;;) {
    const res = await fetch('/api/info', { cache: 'no-store' });
    if (!res.ok) throw new Error('info: ' + res.status);
    const info = await res.json();
    if (info.state === 'ready') return info;
    if (info.state !== 'loading') throw new Error(info.error || info.state);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Shows volume `k`; resolves once its frames are asked for.
export async function pickVolume(k) {
  const generation = ++asked;
  $('volume-label').textContent = volumeLabel(state.info, k) + ' …';
  const res = await fetch('/api/volume-index?index=' + k, { cache: 'no-store' });
  if (!res.ok) { $('series-error').textContent = (await res.text()).trim(); showVolumes(state.info); return; }
  const info = await readyInfo();
  if (generation !== asked) return;  // a newer pick shows its own
  $('series-error').textContent = info.seriesError || '';
  const rendered = local !== null;
  state.info = info;
  // Every view asks again; the frames shown stay until the new ones come.
  for (const p of panels) p.asked = null;
  showVolumes(info);
  refreshAll();
  if (rendered) setupLocal(info, () => refreshAll());
}

function stop() {
  clearTimeout(cine.timer);
  cine.timer = 0;
  $('volume-play').textContent = '▶';
  $('volume-play').title = 'play the volumes (cine)';
}

// One step of the cine: the next volume (round again after the last), the
// next step after the chosen interval once this one is shown.
async function step() {
  const info = state.info;
  const next = (info.volumeIndex + 1) % info.volumeCount;
  const t0 = performance.now();
  try {
    await pickVolume(next);
  } catch (e) {
    $('series-error').textContent = e.message;
    return stop();
  }
  if (!cine.timer) return;
  const wait = Math.max(0, 1000 / Math.max(0.1, Number($('volume-rate').value) || 1) - (performance.now() - t0));
  cine.timer = setTimeout(step, wait);
}

export function playing() { return cine.timer !== 0; }
export function setPlaying(on) {
  if (on === playing()) return;
  if (!on) return stop();
  $('volume-play').textContent = '⏸';
  $('volume-play').title = 'pause the cine';
  cine.timer = setTimeout(step, 0);
}

export function setupVolumes() {
  const slider = $('volume-slider');
  slider.addEventListener('input', () => {
    $('volume-label').textContent = volumeLabel(state.info, Number(slider.value));
  });
  slider.addEventListener('change', () => { stop(); pickVolume(Number(slider.value)); });
  $('volume-play').addEventListener('click', () => setPlaying(!playing()));
}
