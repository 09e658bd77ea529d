# The page's files, exactly the ones the viewer serves (besides the browser
# module's package). A file of this folder that is not listed is not served.
set(TARVELIN_VIEW_PAGE_FILES index.html viewer.css viewer.js frames.js)
