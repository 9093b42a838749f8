# Included by tests/CMakeLists.txt: the CTest entries that configure and build
# this folder's app project (a Flutter app's Windows build, played here) in
# Debug, as `flutter run` builds, and in Release, as `flutter build windows`
# does, with the same CPython and pybind11 as korvel's own build, then run
# that project's tests.
set(korvel_app_build_options
    "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
    # What the bytecode of the install step is checked against.
    "-DKORVEL_TEST_PYTHON=${Python_EXECUTABLE}")
if(Python_ROOT_DIR)
  list(APPEND korvel_app_build_options "-DPython_ROOT_DIR=${Python_ROOT_DIR}")
endif()
if(pybind11_DIR)
  list(APPEND korvel_app_build_options "-Dpybind11_DIR=${pybind11_DIR}")
endif()
# How korvel's own build defines korvel's libraries, for the app's build to
# compare with its own: written when this whole project has been read, so
# that nothing added later is missed. The baseline is a target of nothing
# but this project's own settings (the sanitizers' options, say). Left out:
# what only korvel's own build adds, after the shared description, for its
# tests (the CPython of this build as the last place to look; the sanitizer
# runs' PYTHONMALLOC).
include(${CMAKE_CURRENT_LIST_DIR}/describe_libraries.cmake)
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/korvel_settings_baseline.cc" "")
add_library(korvel_settings_baseline OBJECT EXCLUDE_FROM_ALL
  "${CMAKE_CURRENT_BINARY_DIR}/korvel_settings_baseline.cc")
set(korvel_build_description "${CMAKE_CURRENT_BINARY_DIR}/korvel_libraries.txt")
# (EVAL: a deferred call reads its arguments' variables when it runs.)
cmake_language(EVAL CODE "
  cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL korvel_describe_libraries
    OUTPUT [[${korvel_build_description}]]
    BASELINE korvel_settings_baseline
    EXCEPT [[^KORVEL_BUILD_RUNTIME_HOME=|^KORVEL_HONOUR_PYTHONMALLOC$]])")
list(APPEND korvel_app_build_options "-DKORVEL_BUILD_DESCRIPTION=${korvel_build_description}")

# Debug as `flutter run` builds an app that ships no runtime of its own
# (the build machine's beside the executable); Release as `flutter build
# windows` builds one that does (KORVEL_PYTHON_DIR, a stand-in).
foreach(configuration Debug Release)
  string(TOLOWER "${configuration}" korvel_app_build_suffix)
  set(korvel_app_build_layout "")
  if(configuration STREQUAL "Debug")
    set(korvel_app_build_layout "-DKORVEL_PYTHON_DIR=")
  endif()
  add_test(NAME app_build.${korvel_app_build_suffix}
    COMMAND ${CMAKE_CTEST_COMMAND}
      --build-and-test "${CMAKE_CURRENT_LIST_DIR}"
                       "${CMAKE_CURRENT_BINARY_DIR}/app_build_${korvel_app_build_suffix}"
      --build-generator "${CMAKE_GENERATOR}"
      --build-makeprogram "${CMAKE_MAKE_PROGRAM}"
      --build-noclean
      --build-options -DCMAKE_BUILD_TYPE=${configuration} ${korvel_app_build_options}
                      ${korvel_app_build_layout}
      --test-command ${CMAKE_CTEST_COMMAND} --output-on-failure)
endforeach()

# An app whose bundling variable names no folder: the configure step stops
# and says which variable, and what to set it to.
string(REPLACE ";" "|" korvel_app_build_option_list "${korvel_app_build_options}")
add_test(NAME app_build_rejects_a_missing_bundle_folder
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE=${CMAKE_CURRENT_LIST_DIR}
    -DBINARY=${CMAKE_CURRENT_BINARY_DIR}/app_build_missing_folder
    -DGENERATOR=${CMAKE_GENERATOR}
    "-DOPTIONS=-DCMAKE_BUILD_TYPE=Debug|${korvel_app_build_option_list}|-DKORVEL_ALGORITHMS_DIR=no-such-folder"
    "-DEXPECT=KORVEL_ALGORITHMS_DIR is 'no-such-folder', which is not a folder .*before include\\(flutter/generated_plugins.cmake\\)"
    -P ${CMAKE_CURRENT_LIST_DIR}/expect_configure_failure.cmake)
