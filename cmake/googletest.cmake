# GoogleTest for the test programs.
#
# Native builds use the installed package. Cross builds (MinGW, aarch64) have
# no GoogleTest for the target, so it is built from the sources Debian ships
# in /usr/src/googletest (package googletest), with the usual GTest:: names.
#
# tarvelin_discover_tests(<target> ...) registers a gtest program with ctest:
# one ctest test per test case (gtest_discover_tests), except for Windows
# programs run through wine, where every start costs seconds: those run as
# one ctest test for the whole program.
include_guard(GLOBAL)
include(GoogleTest)

set(TARVELIN_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest sources, built for the target in cross builds")

if(CMAKE_CROSSCOMPILING)
  if(NOT EXISTS "${TARVELIN_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "cross build: GoogleTest sources not found in ${TARVELIN_GTEST_SOURCE_DIR} "
      "(install the googletest package or set TARVELIN_GTEST_SOURCE_DIR)")
  endif()
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    add_subdirectory(${TARVELIN_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(t gtest gtest_main gmock gmock_main)
      # Third-party code: the project's warning flags (and -Werror) do not apply.
      target_compile_options(${t} PRIVATE -w)
      if(NOT TARGET GTest::${t})
        add_library(GTest::${t} ALIAS ${t})
      endif()
    endforeach()
  endif()
else()
  find_package(GTest REQUIRED)
endif()

function(tarvelin_discover_tests target)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "DISCOVERY_TIMEOUT" "PROPERTIES")
    add_test(NAME ${target} COMMAND ${target})
    if(arg_PROPERTIES)
      set_tests_properties(${target} PROPERTIES ${arg_PROPERTIES})
    endif()
  else()
    gtest_discover_tests(${target} ${ARGN})
  endif()
endfunction()
