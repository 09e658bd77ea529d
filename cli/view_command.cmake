# `tarvelin view`: the subcommand (view_command.cc) over the viewer's server
# (viewer/server). Without --wasm the command serves the browser module's
# package from share/tarvelin/wasm beside an installed bin/, or, run from
# this build folder, the one wasm/build.sh writes (TARVELIN_WASM_PACKAGE_DIR,
# viewer/server/CMakeLists.txt, which also installs it).
target_sources(tarvelin_cli PRIVATE view_command.cc)
target_link_libraries(tarvelin_cli PUBLIC tarvelin_viewer_server)
include(GNUInstallDirs)
file(RELATIVE_PATH _tarvelin_bin_to_wasm "/p/${CMAKE_INSTALL_BINDIR}" "/p/${CMAKE_INSTALL_DATADIR}/tarvelin/wasm")
set_source_files_properties(view_command.cc PROPERTIES COMPILE_DEFINITIONS
  "TARVELIN_VIEW_INSTALLED_WASM=\"${_tarvelin_bin_to_wasm}\";TARVELIN_VIEW_BUILD_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\";TARVELIN_VIEW_BUILD_WASM=\"${TARVELIN_WASM_PACKAGE_DIR}\"")
