// Tarvelin viewer: fetches frames for the page in a worker, so that a frame
// arriving does not wait for the page's main thread (which the browser
// keeps for input and rendering right after an input event). The pixels
// move to the page without a copy (a transferred ArrayBuffer).
'use strict';
self.onmessage = async (e) => {
  const { id, url } = e.data;
  // Times on the page's clock: the worker's clock starts elsewhere.
  const shift = performance.timeOrigin - e.data.timeOrigin;
  const now = () => performance.now() + shift;
  try {
    const res = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
    const headers = now();
    if (res.status === 409) { postMessage({ id, superseded: true }); return; }
    if (!res.ok) { postMessage({ id, error: (await res.text()).trim() || res.statusText }); return; }
    const meta = res.headers.get('X-Tarvelin-Frame');
    const buf = await res.arrayBuffer();
    const rt = performance.getEntriesByName(res.url).pop();
    if (performance.getEntriesByType('resource').length > 200) performance.clearResourceTimings();
    const net = rt ? [rt.requestStart + shift, rt.responseStart + shift, rt.responseEnd + shift] : null;
    postMessage({ id, meta, buf, headers, net }, [buf]);
  } catch (err) {
    postMessage({ id, error: String((err && err.message) || err) });
  }
};
