cmake_minimum_required(VERSION 3.18)
# Fails unless every file in LIST_FILE (the app's bundled libraries, one a
# line) exists, the plugin library PLUGIN is among them, and so is the
# bridge library BRIDGE, in PLUGIN's folder (where the plugin loads it from).
# With BUILD_MACHINE_RUNTIME on, the CPython runtime library of the build
# machine must be among them; off (an app that ships its own runtime), no
# CPython library may be.
file(STRINGS "${LIST_FILE}" files)
if(NOT PLUGIN IN_LIST files)
  message(FATAL_ERROR "the bundled libraries lack the plugin ${PLUGIN}: ${files}")
endif()
if(NOT BRIDGE IN_LIST files)
  message(FATAL_ERROR "the bundled libraries lack the bridge ${BRIDGE}: ${files}")
endif()
get_filename_component(plugin_folder "${PLUGIN}" DIRECTORY)
get_filename_component(bridge_folder "${BRIDGE}" DIRECTORY)
if(NOT plugin_folder STREQUAL bridge_folder)
  message(FATAL_ERROR "the bridge ${BRIDGE} is built away from the plugin ${PLUGIN}")
endif()
set(python_runtimes "")
foreach(file IN LISTS files)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "a bundled library is not a file: '${file}'")
  endif()
  get_filename_component(name "${file}" NAME)
  if(name MATCHES "^(lib)?python3")
    list(APPEND python_runtimes "${file}")
  endif()
endforeach()
if(BUILD_MACHINE_RUNTIME AND NOT python_runtimes)
  message(FATAL_ERROR "the bundled libraries lack the CPython runtime: ${files}")
endif()
if(NOT BUILD_MACHINE_RUNTIME AND python_runtimes)
  message(FATAL_ERROR
    "the app ships a runtime of its own, yet the bundled libraries hold the "
    "build machine's CPython too: ${python_runtimes}")
endif()
