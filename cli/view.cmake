# `tarvelin view`: the HTTP server (Debian's cpp-httplib) and the page
# files of viewer/page compiled in.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(TARVELIN_VIEW_PAGE_DIR ${PROJECT_SOURCE_DIR}/viewer/page)
include(${TARVELIN_VIEW_PAGE_DIR}/page_files.cmake)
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
  DEPENDS ${page_paths} ${TARVELIN_VIEW_PAGE_DIR}/page_files.cmake ${CMAKE_CURRENT_SOURCE_DIR}/view_assets.cmake
  COMMENT "Embedding the viewer page")
target_sources(tarvelin_cli PRIVATE view.cc view_frame.cc ${assets_cc})
target_link_libraries(tarvelin_cli PUBLIC PkgConfig::CPP_HTTPLIB)

# Without --wasm the command serves the browser module's package from
# share/tarvelin/wasm beside an installed bin/, or, run from this build
# folder, the one wasm/build.sh writes (TARVELIN_WASM_PACKAGE_DIR).
set(TARVELIN_WASM_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/build/wasm-pkg CACHE PATH
    "The browser module's package (wasm/build.sh OUT) that tarvelin view serves from the build tree and installs")
include(GNUInstallDirs)
file(RELATIVE_PATH _tarvelin_bin_to_wasm "/p/${CMAKE_INSTALL_BINDIR}" "/p/${CMAKE_INSTALL_DATADIR}/tarvelin/wasm")
set_source_files_properties(view.cc PROPERTIES COMPILE_DEFINITIONS
  "TARVELIN_VIEW_INSTALLED_WASM=\"${_tarvelin_bin_to_wasm}\";TARVELIN_VIEW_BUILD_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\";TARVELIN_VIEW_BUILD_WASM=\"${TARVELIN_WASM_PACKAGE_DIR}\"")
if(TARVELIN_INSTALL)
  set(_tarvelin_wasm_files "")
  foreach(f tarvelin.js tarvelin-simd128.js tarvelin-simd128.wasm tarvelin-scalar.js tarvelin-scalar.wasm
            tarvelin-simd128-threads.js tarvelin-simd128-threads.wasm tarvelin-simd128-threads.worker.js)
    list(APPEND _tarvelin_wasm_files ${TARVELIN_WASM_PACKAGE_DIR}/${f})
  endforeach()
  # Installed when wasm/build.sh has made it (it needs Emscripten).
  install(FILES ${_tarvelin_wasm_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvelin/wasm OPTIONAL)
endif()
