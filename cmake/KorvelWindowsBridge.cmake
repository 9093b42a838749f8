# The bridge built for Windows with MinGW-w64 against CPython's own
# python313.dll (KorvelWindowsPython): the static library
# korvel_python_bridge_windows, for test programs that call the bridge
# directly, and korvel_bridge.dll in the build folder's root, beside
# korvel_plugin.dll, which loads it from there by full path once it has
# loaded python313.dll.

include(KorvelSources)
include(KorvelWindowsPython)

add_library(korvel_python_bridge_windows STATIC ${KORVEL_BRIDGE_SOURCES})
target_include_directories(korvel_python_bridge_windows PUBLIC "${KORVEL_SOURCE_ROOT}")
target_link_libraries(korvel_python_bridge_windows
  PUBLIC korvel_text_paths korvel_windows_python)
# pybind11's short cast-failure message, as in every other build.
target_compile_definitions(korvel_python_bridge_windows PRIVATE NDEBUG)

add_library(korvel_bridge SHARED ${KORVEL_BRIDGE_LIBRARY_SOURCES})
target_link_libraries(korvel_bridge PRIVATE korvel_python_bridge_windows)
set_target_properties(korvel_bridge PROPERTIES
  PREFIX ""
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

# korvel's own code stays warning-free on Windows.
foreach(korvel_target korvel_python_bridge_windows korvel_bridge)
  korvel_set_warnings(${korvel_target})
  target_compile_options(${korvel_target} PRIVATE -Werror)
endforeach()
