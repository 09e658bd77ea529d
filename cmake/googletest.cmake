# GoogleTest for the test programs.
#
# Native builds use the installed package. Cross builds (MinGW, aarch64) have
# no GoogleTest for the target, so it is built from the sources Debian ships
# in /usr/src/googletest (package googletest), with the usual GTest:: names.
#
# A test program is one call:
#
#   tarvelin_add_gtest(<target> SOURCES <files...> [LIBRARIES <libs...>]
#                      [LABELS <labels...>] [NO_CTEST])
#
# builds <target> from the sources, links the libraries, GoogleTest (with its
# main) and tarvelin_build_flags, and registers every test case with ctest
# under the case's own name (LABELS go on each; the thread-sanitizer stage
# runs those labelled "concurrency"). NO_CTEST builds a program that a stage
# script runs itself. Include directories and definitions are added to the
# target as usual after the call. Included once by the top CMakeLists.txt, so
# GTest:: targets are seen in every subdirectory.
#
# Registration: one ctest test per test case (gtest_discover_tests), except
# for Windows programs run through wine, where every start costs seconds:
# those run as one ctest test for the whole program.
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

function(tarvelin_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_CTEST" "" "SOURCES;LIBRARIES;LABELS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "tarvelin_add_gtest(${target}): expected SOURCES <files...> "
      "[LIBRARIES <libs...>] [LABELS <labels...>] [NO_CTEST], got ${ARGN}")
  endif()
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest GTest::gtest_main
    tarvelin_build_flags)
  if(arg_NO_CTEST)
    return()
  endif()
  if(arg_LABELS)
    tarvelin_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "${arg_LABELS}")
  else()
    tarvelin_discover_tests(${target} DISCOVERY_TIMEOUT 120)
  endif()
endfunction()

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
