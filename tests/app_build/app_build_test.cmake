# Included by tests/CMakeLists.txt: the CTest entry that configures and builds
# this folder's app project (a Flutter app's Windows build, played here) in
# Debug, as `flutter run` builds, with the same CPython and pybind11 as
# korvel's own build, then runs that project's tests.
set(korvel_app_build_options -DCMAKE_BUILD_TYPE=Debug
    "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}")
if(Python_ROOT_DIR)
  list(APPEND korvel_app_build_options "-DPython_ROOT_DIR=${Python_ROOT_DIR}")
endif()
if(pybind11_DIR)
  list(APPEND korvel_app_build_options "-Dpybind11_DIR=${pybind11_DIR}")
endif()
add_test(NAME app_build
  COMMAND ${CMAKE_CTEST_COMMAND}
    --build-and-test "${CMAKE_CURRENT_LIST_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/app_build"
    --build-generator "${CMAKE_GENERATOR}"
    --build-makeprogram "${CMAKE_MAKE_PROGRAM}"
    --build-noclean
    --build-options ${korvel_app_build_options}
    --test-command ${CMAKE_CTEST_COMMAND} --output-on-failure)
