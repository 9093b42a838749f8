cmake_minimum_required(VERSION 3.18)
# Preprocesses every source of python_bridge/ as an MSVC Debug build of an
# app compiles it (clang in MSVC mode, _DEBUG defined, as /MDd and a Flutter
# app's Debug settings define it) against CPython's Windows headers, and
# fails when any of them would ask the linker for a debug CPython
# (python313_d.lib) or defines Py_DEBUG: the release python313.dll, which
# apps ship, exports neither that library's name nor Py_DEBUG's functions.
# CPython must come in through pybind11, whose headers hide _DEBUG from it.
#
#   CLANG            clang++
#   SOURCE_ROOT      korvel's checkout
#   PYTHON_INCLUDE   CPython 3.13's headers with PC/pyconfig.h
#   PYBIND11_INCLUDE the folder holding pybind11/
#   STL_INCLUDES     the C++ and C runtime headers to preprocess with, as a
#                    |-list (MinGW-w64's libstdc++ and C headers: no MSVC STL
#                    is at hand; none of them touches _DEBUG or Py_DEBUG)
#   SCRATCH          a folder for the preprocessed texts
foreach(setting CLANG SOURCE_ROOT PYTHON_INCLUDE PYBIND11_INCLUDE STL_INCLUDES SCRATCH)
  if(NOT ${setting})
    message(FATAL_ERROR "${setting} is not given")
  endif()
endforeach()

# pybind11's wrapper includes the MSVC STL's <yvals.h> in a Debug build for
# the version macro alone; this stands in for it, with Visual Studio 2022's.
file(WRITE "${SCRATCH}/msvc_stl/yvals.h"
  "#pragma once\n#define _MSVC_STL_VERSION 143\n")

string(REPLACE "|" ";" stl_includes "${STL_INCLUDES}")
set(include_options)
foreach(folder IN LISTS stl_includes ITEMS "${SCRATCH}/msvc_stl" "${PYTHON_INCLUDE}" "${PYBIND11_INCLUDE}")
  list(APPEND include_options -isystem "${folder}")
endforeach()

file(GLOB sources RELATIVE "${SOURCE_ROOT}" "${SOURCE_ROOT}/python_bridge/*.cc")
list(SORT sources)
set(failures)
set(with_python 0)
foreach(source IN LISTS sources)
  string(REPLACE "/" "_" output_name "${source}")
  set(output "${SCRATCH}/${output_name}.i")
  # -dD keeps every #define in the output. __STRICT_ANSI__ is what GCC's
  # -std=c++17 defines, which libstdc++'s configuration expects.
  execute_process(
    COMMAND "${CLANG}" --target=x86_64-pc-windows-msvc -fms-compatibility
            -fms-compatibility-version=19.40 -std=c++17 -D__STRICT_ANSI__
            -D_DEBUG -nostdlibinc ${include_options} -I "${SOURCE_ROOT}"
            -E -dD "${SOURCE_ROOT}/${source}" -o "${output}"
    RESULT_VARIABLE status
    ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "clang could not preprocess ${source} (${status}):\n${errors}")
  endif()
  file(STRINGS "${output}" debug_libraries REGEX "^#pragma comment\\(lib, *\"[^\"]*_d\\.lib\"\\)")
  file(STRINGS "${output}" debug_defines REGEX "^#define Py_DEBUG( |$)")
  file(STRINGS "${output}" libraries REGEX "^#pragma comment\\(lib,")
  file(STRINGS "${output}" python REGEX "^#define PY_MAJOR_VERSION ")
  if(python)
    math(EXPR with_python "${with_python} + 1")
  endif()
  if(debug_libraries OR debug_defines)
    list(APPEND failures "${source}: ${debug_libraries} ${debug_defines}")
    message(STATUS "FAIL ${source}: ${debug_libraries} ${debug_defines}")
  elseif(python)
    message(STATUS "ok   ${source}: ${libraries}")
  else()
    message(STATUS "ok   ${source}: includes no CPython")
  endif()
endforeach()
if(failures)
  string(REPLACE ";" "\n  " failures "${failures}")
  message(FATAL_ERROR
    "In an MSVC Debug build these sources would link a debug CPython, which "
    "the release python313.dll apps ship cannot satisfy:\n  ${failures}\n"
    "Include CPython only through pybind11 (its own headers first, or "
    "<pybind11/conduit/wrap_include_python_h.h> in place of <Python.h>).")
endif()
if(with_python EQUAL 0)
  message(FATAL_ERROR "none of ${sources} included CPython: the check saw nothing")
endif()
