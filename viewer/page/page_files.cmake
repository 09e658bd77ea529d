# The page's files, exactly the ones the viewer serves (besides the browser
# module's package). A file of this folder that is not listed is not served.
# viewer.js is the entry module; it imports the others (no bundler).
set(TARVELIN_VIEW_PAGE_FILES index.html viewer.css viewer.js frames.js
    state.js geometry.js frame_source.js requests.js paint.js overlays.js
    navigation.js input.js layout.js export.js tools/index.js tools/plane.js
    tools/session.js tools/draw.js tools/list.js tools/distance.js tools/angle.js
    tools/roi.js tools/rectangle.js tools/ellipse.js tools/probe.js
    studies.js studies.css cine.js stack_export.js volumes.js)
