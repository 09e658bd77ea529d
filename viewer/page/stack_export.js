// A stack of a view exported by the server: the view's planes from one
// offset to another along its normal (mm from the plane shown), a step
// apart, as a DICOM derived series or a NIfTI file. The server writes it
// into the folder it was started with (--export-dir); the page names only
// the file's stem and gets back the name written.
import { $, PANELS } from './state.js';
import { viewRequest } from './requests.js';

// What the view shows, as the server's export reads it: where it lies and
// its slab (the stack comes at each plane's own size).
function viewQuery(i) {
  const req = viewRequest(i);
  if (!req) throw new Error('the view shows nothing');
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(req)) {
    if (['panel', 'seq', 'fmt', 'win', 'zoom', 'w', 'h'].includes(k) || v === undefined || v === null) continue;
    q.set(k, Array.isArray(v) ? v.flat().join(',') : String(v));
  }
  return q;
}

// Resolves to { ok, status, answer } (answer: the server's JSON, or its one-line error).
export async function exportStack(i, { from = 0, to, step, format = 'nii', stem }) {
  const q = viewQuery(i);
  q.set('stem', stem);
  q.set('format', format);
  q.set('from', String(from));
  q.set('to', String(to));
  q.set('step', String(step));
  const res = await fetch('/api/export?' + q, { cache: 'no-store' });
  const text = await res.text();
  return { ok: res.ok, status: res.status, answer: res.ok ? JSON.parse(text) : text.trim() };
}

export function setupStackExport() {
  $('stack-export').addEventListener('click', async () => {
    const msg = $('stack-msg');
    msg.textContent = 'writing…';
    try {
      const i = Number($('stack-view').value);
      const r = await exportStack(i, {
        from: Number($('stack-from').value), to: Number($('stack-to').value), step: Number($('stack-step').value),
        format: $('stack-format').value, stem: $('stack-stem').value.trim(),
      });
      msg.textContent = r.ok ? `${PANELS[i]}: ${r.answer.planes} planes written as ${r.answer.name}` : r.answer;
    } catch (e) {
      msg.textContent = String(e.message || e);
    }
  });
}
