// The study browser, shown when the viewer was started on an archive's root
// address: search its studies by patient ID, date and modality, open one
// (its series then switch in the bar's series picker as for any study). All
// through the viewer's own server (/api/studies, /api/study): the page never
// talks to the archive and never holds its credentials.

function el(tag, props = {}, ...children) {
  const e = Object.assign(document.createElement(tag), props);
  e.append(...children);
  return e;
}

function field(label, id, placeholder) {
  const input = el('input', { id, type: 'text', placeholder, spellcheck: false, autocomplete: 'off' });
  return [el('label', { htmlFor: id }, label), input];
}

// `opened()` is called once a study's series is being read (the page then
// waits for it as for a switch of series and lays out the new volume); it
// resolves to the info, or to one saying what failed.
export function setupStudies(opened) {
  const link = el('link', { rel: 'stylesheet', href: '/studies.css' });
  document.head.append(link);
  const toggle = el('button', { id: 'studies-button', type: 'button', title: 'search the archive' }, 'Studies');
  document.getElementById('bar').append(toggle);
  const panel = el('section', { id: 'studies' });
  const search = el('button', { id: 'studies-search', type: 'button' }, 'Search');
  const status = el('span', { id: 'studies-status' });
  const rows = el('tbody');
  panel.append(
    el('div', { className: 'studies-keys' }, ...field('Patient ID', 'studies-patient', 'e.g. ANON-* '),
      ...field('Date', 'studies-date', 'YYYYMMDD or YYYYMMDD-YYYYMMDD'),
      ...field('Modality', 'studies-modality', 'CT, MR, …'), search, status),
    el('table', {}, el('thead', {}, el('tr', {}, ...['Patient', 'Name', 'Date', 'Modalities', 'Description', 'Series', 'Images']
      .map((h) => el('th', {}, h)))), rows));
  document.getElementById('progress').before(panel);
  toggle.addEventListener('click', () => { panel.hidden = !panel.hidden; });

  let busy = false;
  async function find() {
    if (busy) return;
    busy = true;
    status.textContent = 'searching…';
    status.classList.remove('error');
    const q = new URLSearchParams();
    for (const [key, id] of [['patientId', 'studies-patient'], ['studyDate', 'studies-date'], ['modality', 'studies-modality']]) {
      const v = document.getElementById(id).value.trim();
      if (v) q.set(key, key === 'modality' ? v.toUpperCase() : v);
    }
    try {
      const res = await fetch('/api/studies?' + q, { cache: 'no-store' });
      if (!res.ok) throw new Error((await res.text()).trim());
      const { studies } = await res.json();
      rows.replaceChildren(...studies.map((s) => {
        const tr = el('tr', { tabIndex: 0, title: s.uid },
          ...[s.patientId, s.patientName.replaceAll('^', ' '), s.date, s.modalities.replaceAll('\\', ' '), s.description,
            s.series ?? '?', s.instances ?? '?'].map((t) => el('td', {}, String(t))));
        tr.dataset.uid = s.uid;
        tr.addEventListener('click', () => open(s.uid, tr));
        tr.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(s.uid, tr); });
        return tr;
      }));
      status.textContent = `${studies.length} ${studies.length === 1 ? 'study' : 'studies'}`;
    } catch (e) {
      status.textContent = e.message;
      status.classList.add('error');
    } finally {
      busy = false;
    }
  }

  async function open(uid, tr) {
    if (busy) return;
    busy = true;
    status.textContent = 'opening…';
    status.classList.remove('error');
    try {
      const res = await fetch('/api/study?uid=' + encodeURIComponent(uid), { cache: 'no-store' });
      if (!res.ok) throw new Error((await res.text()).trim());
      const info = await opened();
      if (info.state !== 'ready' || info.study !== uid) throw new Error(info.error || info.seriesError || 'the study did not open');
      for (const r of rows.children) r.classList.toggle('open', r === tr);
      status.textContent = '';
      panel.hidden = true;
    } catch (e) {
      status.textContent = e.message;
      status.classList.add('error');
    } finally {
      busy = false;
    }
  }

  search.addEventListener('click', find);
  panel.addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.target.tagName === 'INPUT') { e.preventDefault(); find(); } });
  // Keys typed here are the form's, not the views' shortcuts.
  panel.addEventListener('keydown', (e) => e.stopPropagation());
  return { panel, find };
}
