# The one description of korvel's libraries, used by korvel's own build
# (Linux, and the MinGW cross build) and by windows/CMakeLists.txt, which a
# Flutter app's build adds. Their sources, compile definitions, exports,
# include folders, warnings and link libraries are said here only; a caller
# adds only what is its own (an app's standard settings; the output folders
# and build-time defaults of korvel's tests) after the call.
#
#   korvel_add_text_paths_library()  korvel_text_paths (static): the text and
#                                    path conversions, no Python
#   korvel_add_bridge_libraries()    korvel_python_bridge (static: everything
#                                    that touches CPython) and korvel_bridge
#                                    (shared, its one C table exported);
#                                    needs pybind11::embed
#   korvel_add_plugin_library()      korvel_plugin (shared: its registration
#                                    exported, nothing of Python linked);
#                                    needs the targets flutter and
#                                    flutter_wrapper_plugin
#
# Each is called once per build, text paths first, the bridge before the
# plugin (which then builds with it).

include("${CMAKE_CURRENT_LIST_DIR}/KorvelWarnings.cmake")

# Settings every library of korvel's builds with, wherever it is built.
function(korvel_library_settings target)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    # The static parts are linked into the shared libraries.
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  korvel_set_warnings(${target})
  if(MSVC)
    # korvel relies on C++ exceptions (std::filesystem, std::system_error,
    # pybind11).
    target_compile_options(${target} PRIVATE /EHsc)
    # Visual Studio 2022 17.10 made std::mutex's constructor constexpr, and
    # code built so crashes in std::mutex::lock when an older msvcp140.dll
    # is the one loaded in the process (an older Visual C++ runtime beside
    # the app or installed system-wide, or another DLL's copy loaded first).
    # korvel locks its mutexes from registration on, in both DLLs: with the
    # older constructor they work with either runtime.
    target_compile_definitions(${target} PRIVATE _DISABLE_CONSTEXPR_MUTEX_CONSTRUCTOR)
  endif()
endfunction()

# Off Windows a linker version script names the one export of a shared
# library; on Windows its declarations' dllexport does.
function(korvel_export_only target version_script)
  if(NOT WIN32)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${version_script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${version_script}")
  endif()
endfunction()

function(korvel_add_text_paths_library)
  include("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KorvelSources.cmake")
  add_library(korvel_text_paths STATIC ${KORVEL_TEXT_PATHS_SOURCES})
  target_include_directories(korvel_text_paths PUBLIC "${KORVEL_SOURCE_ROOT}")
  korvel_library_settings(korvel_text_paths)
endfunction()

function(korvel_add_bridge_libraries)
  include("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KorvelSources.cmake")
  if(NOT TARGET pybind11::embed)
    message(FATAL_ERROR
      "korvel's bridge needs pybind11 3.x: find_package(pybind11 3 CONFIG) "
      "before korvel_add_bridge_libraries(), with pybind11_DIR set to the "
      "folder that `python3.13 -m pybind11 --cmakedir` prints.")
  endif()
  if(NOT TARGET korvel_text_paths)
    message(FATAL_ERROR
      "call korvel_add_text_paths_library() before korvel_add_bridge_libraries()")
  endif()

  add_library(korvel_python_bridge STATIC ${KORVEL_BRIDGE_SOURCES})
  target_include_directories(korvel_python_bridge PUBLIC "${KORVEL_SOURCE_ROOT}")
  target_link_libraries(korvel_python_bridge
    PUBLIC korvel_text_paths
    PRIVATE pybind11::embed ${CMAKE_DL_LIBS})
  # pybind11's short cast-failure message, and no debug-only checks, in
  # every configuration (a Flutter app builds Debug, Profile and Release).
  target_compile_definitions(korvel_python_bridge PRIVATE NDEBUG)
  korvel_library_settings(korvel_python_bridge)

  # Everything that touches CPython, behind one exported C table; the plugin
  # loads it by full path from its own folder. It links CPython as any
  # embedding does.
  add_library(korvel_bridge SHARED ${KORVEL_BRIDGE_LIBRARY_SOURCES})
  target_link_libraries(korvel_bridge PRIVATE korvel_python_bridge pybind11::embed)
  if(MSVC)
    # /bigobj, for the template-heavy pybind11 sources.
    target_link_libraries(korvel_bridge PRIVATE pybind11::windows_extras)
  endif()
  korvel_export_only(korvel_bridge "${KORVEL_SOURCE_ROOT}/python_bridge/bridge_exports.map")
  korvel_library_settings(korvel_bridge)
  if(WIN32)
    # korvel_bridge.dll is the name the plugin loads; no "lib" under MinGW.
    set_target_properties(korvel_bridge PROPERTIES PREFIX "")
  endif()
endfunction()

function(korvel_add_plugin_library)
  include("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KorvelSources.cmake")
  if(NOT TARGET flutter OR NOT TARGET flutter_wrapper_plugin)
    message(FATAL_ERROR
      "korvel_plugin needs the targets flutter and flutter_wrapper_plugin, "
      "which a Flutter app's windows/flutter/ folder defines: add korvel's "
      "windows/ folder through the app's flutter/generated_plugins.cmake "
      "(`flutter build windows` writes it), after add_subdirectory(flutter).")
  endif()
  if(NOT TARGET korvel_text_paths)
    message(FATAL_ERROR
      "call korvel_add_text_paths_library() before korvel_add_plugin_library()")
  endif()

  # Registration, the channel, the codec, the call queue and the Python
  # thread, with the client wrapper compiled in. It links nothing of Python:
  # at the first "pythonCall" it loads the CPython runtime and then
  # korvel_bridge by full path.
  add_library(korvel_plugin SHARED ${KORVEL_PLUGIN_SOURCES})
  # The app's registrant includes <korvel/korvel_plugin_c_api.h>.
  target_include_directories(korvel_plugin
    PUBLIC "${KORVEL_SOURCE_ROOT}/plugin/include"
    PRIVATE "${KORVEL_SOURCE_ROOT}")
  target_compile_definitions(korvel_plugin PRIVATE FLUTTER_PLUGIN_IMPL)
  target_link_libraries(korvel_plugin PRIVATE
    flutter flutter_wrapper_plugin korvel_text_paths ${CMAKE_DL_LIBS})
  if(NOT WIN32)
    # Off Windows the embedding's stand-in provides the Windows version
    # functions.
    if(NOT TARGET win32_stub)
      message(FATAL_ERROR
        "korvel_plugin off Windows needs the target win32_stub of korvel's "
        "embedding/ folder: add_subdirectory(<korvel>/embedding) first.")
    endif()
    target_link_libraries(korvel_plugin PRIVATE win32_stub)
  endif()
  korvel_export_only(korvel_plugin "${KORVEL_SOURCE_ROOT}/plugin/exports.map")
  korvel_library_settings(korvel_plugin)
  if(WIN32)
    # korvel_plugin.dll, the name an app's build gives it, under MinGW too.
    set_target_properties(korvel_plugin PROPERTIES PREFIX "")
  endif()
  if(TARGET korvel_bridge)
    # Whatever builds the plugin has its bridge built too.
    add_dependencies(korvel_plugin korvel_bridge)
  endif()
endfunction()
