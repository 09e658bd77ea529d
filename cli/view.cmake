# `tarvelin view`: the HTTP server (Debian's cpp-httplib) and the page
# files of web/page compiled in.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(TARVELIN_VIEW_PAGE_DIR ${PROJECT_SOURCE_DIR}/web/page)
set(TARVELIN_VIEW_PAGE_FILES index.html viewer.css viewer.js frames.js)
set(page_paths "")
foreach(f IN LISTS TARVELIN_VIEW_PAGE_FILES)
  list(APPEND page_paths ${TARVELIN_VIEW_PAGE_DIR}/${f})
endforeach()
set(assets_cc ${CMAKE_CURRENT_BINARY_DIR}/view_assets.cc)
string(REPLACE ";" "\\;" files_arg "${TARVELIN_VIEW_PAGE_FILES}")
add_custom_command(
  OUTPUT ${assets_cc}
  COMMAND ${CMAKE_COMMAND} -DDIR=${TARVELIN_VIEW_PAGE_DIR} "-DFILES=${files_arg}"
          -DOUTPUT=${assets_cc} -P ${CMAKE_CURRENT_SOURCE_DIR}/view_assets.cmake
  DEPENDS ${page_paths} ${CMAKE_CURRENT_SOURCE_DIR}/view_assets.cmake
  COMMENT "Embedding the viewer page")
target_sources(tarvelin_cli PRIVATE view.cc view_frame.cc ${assets_cc})
target_link_libraries(tarvelin_cli PUBLIC PkgConfig::CPP_HTTPLIB)
