// A view as a PNG, made in the page from what it has (no server call): the
// view's canvas as shown (frame, zoom, pan, window, slab), with or without
// the measurements in its plane drawn over it; no crosshair, letters or
// scale bar.
import { PANELS, panels } from './state.js';
import { drawAnnotations } from './tools/draw.js';

export function exportCanvas(i, withMeasurements) {
  const p = panels[i];
  const c = document.createElement('canvas');
  c.width = p.image.width;
  c.height = p.image.height;
  const ctx = c.getContext('2d');
  ctx.drawImage(p.image, 0, 0);
  if (withMeasurements) drawAnnotations(i, ctx);
  return c;
}

export function downloadPng(i, withMeasurements) {
  if (!panels[i] || !panels[i].frame) return Promise.resolve(false);
  return new Promise((resolve) => exportCanvas(i, withMeasurements).toBlob((blob) => {
    const url = URL.createObjectURL(blob), link = document.createElement('a');
    link.href = url;
    link.download = `tarvelin-${PANELS[i]}.png`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    resolve(true);
  }, 'image/png'));
}
