// Measurement tools: one tool a file in this folder (tools/<name>.js, listed
// in page_files.cmake), each registered here with registerTool: distance,
// angle, rectangle, ellipse, probe. session.js drives them from input.js,
// draw.js draws them on the overlays, list.js lists, saves and loads them.
//
// A tool's life cycle (input.js hands a view's left button to the tool
// chosen, through session.js; with no tool chosen no input reaches one):
//   create(at)             a press in a view where no annotation was hit:
//                          returns a new annotation (not yet stored)
//   update(a, at)          each pointer move while the button is held
//   finish(a, at)          the release: true keeps it (annotations.add),
//                          false drops it (e.g. a click without a drag),
//                          'more' waits for another point: moves then go
//                          to update and the next click to finish again
//   draw(ctx, a, view)     draws a stored or unfinished annotation on a
//                          view's overlay canvas
//   hitTest(a, view, x, y) the handle of `a` at canvas pixel (x, y), or -1;
//                          a press on a handle updates that handle instead
//                          of creating an annotation
// and optionally
//   measure(a, view, values) its numbers (a.values), from the int16 stored
//                          values of the view's frame when needsValues
//   text(a)                the lines of its label (the list shows them too)
// `at` is where the pointer is: { view, x, y } in canvas pixels and `point`
// in patient LPS mm; `view` holds what a tool needs to project a patient
// position onto that view's canvas.
//
// Annotations live in patient coordinates (LPS mm) in one store, apart from
// any view and any drawing: a measurement made in one view is drawn in every
// view whose plane it lies in, stays where it is when the planes move, and
// is saved or loaded without reference to the screen.

export const tools = new Map();  // name -> tool
// The tool chosen ('' none), the annotation being drawn or edited, an
// annotation waiting for its next point.
export const active = { tool: '', drawing: null, editing: null, pending: null };

const LIFE_CYCLE = ['create', 'update', 'finish', 'draw', 'hitTest'];

export function registerTool(name, tool) {
  const missing = LIFE_CYCLE.filter((k) => typeof tool[k] !== 'function');
  if (missing.length) throw new Error(`tool ${name} lacks ${missing.join(', ')}`);
  if (tools.has(name)) throw new Error(`tool ${name} is registered twice`);
  tools.set(name, tool);
}

// The annotations of the page: { id, tool, points: [[x, y, z] LPS mm, ...],
// ... } plus what the tool keeps. Listeners hear every change (to redraw the
// overlays, to update a list).
export function createAnnotationStore() {
  const items = new Map();
  const listeners = new Set();
  let next = 0;
  const changed = (what, a) => { for (const f of listeners) f(what, a); };
  return {
    add(a) {
      const stored = { ...a, id: ++next };
      items.set(stored.id, stored);
      changed('add', stored);
      return stored;
    },
    update(id, fields) {
      const a = items.get(id);
      if (!a) return null;
      Object.assign(a, fields, { id });
      changed('update', a);
      return a;
    },
    remove(id) {
      const a = items.get(id);
      if (!a) return false;
      items.delete(id);
      changed('remove', a);
      return true;
    },
    get: (id) => items.get(id) || null,
    list: () => [...items.values()],
    clear() { for (const id of [...items.keys()]) this.remove(id); },
    listen(f) { listeners.add(f); return () => listeners.delete(f); },
  };
}

export const annotations = createAnnotationStore();
