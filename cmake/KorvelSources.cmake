# The one list of korvel's sources, used by the project's own build and by
# the Flutter package's windows/CMakeLists.txt alike.
get_filename_component(KORVEL_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Text and path conversions and file identities; they need no Python.
set(KORVEL_TEXT_PATHS_SOURCES
  python_bridge/text_paths.cc
  python_bridge/file_identity.cc)
# The embedded interpreter and the script invocation.
set(KORVEL_BRIDGE_SOURCES
  python_bridge/call_events.cc
  python_bridge/failure_text.cc
  python_bridge/python_runtime.cc
  python_bridge/script_modules.cc
  python_bridge/script_runner.cc
  python_bridge/invoke_runner.cc
  python_bridge/value_encoding.cc
  python_bridge/isolated_start.cc
  python_bridge/search_path.cc
  python_bridge/sub_interpreters.cc)
# The bridge library's export, the C table over the bridge's functions.
set(KORVEL_BRIDGE_LIBRARY_SOURCES
  python_bridge/bridge_library.cc)
# "pythonCall" read straight from its message and its reply written straight
# from the output text; part of the plugin, and built on its own too for its
# tests, the fuzzer and the benchmark.
set(KORVEL_PYTHON_CALL_MESSAGE_SOURCES
  plugin/python_call_message.cc)
# The plugin library: registration, method-call handling, the version text,
# the Python thread, and the loading of the runtime and the bridge library
# by full path. Nothing of it includes CPython; it links no Python.
set(KORVEL_PLUGIN_SOURCES
  plugin/bridge_loader.cc
  plugin/engine_replies.cc
  plugin/event_stream.cc
  plugin/korvel_plugin.cc
  plugin/korvel_plugin_c_api.cc
  plugin/library_opener.cc
  plugin/platform_version.cc
  plugin/python_call_arguments.cc
  ${KORVEL_PYTHON_CALL_MESSAGE_SOURCES}
  plugin/python_invoke.cc
  plugin/python_thread.cc
  plugin/reply_sender.cc
  plugin/interpreter_lanes.cc
  plugin/python_thread_registry.cc
  plugin/runtime_loader.cc)

# The plugin's finding and loading of the CPython runtime by full path, with
# the opening of libraries it uses, on its own for its tests (the plugin
# library compiles them too).
set(KORVEL_RUNTIME_LOADER_SOURCES
  plugin/library_opener.cc
  plugin/runtime_loader.cc)

foreach(list_name KORVEL_TEXT_PATHS_SOURCES KORVEL_BRIDGE_SOURCES
                  KORVEL_BRIDGE_LIBRARY_SOURCES KORVEL_PLUGIN_SOURCES
                  KORVEL_PYTHON_CALL_MESSAGE_SOURCES KORVEL_RUNTIME_LOADER_SOURCES)
  list(TRANSFORM ${list_name} PREPEND "${KORVEL_SOURCE_ROOT}/")
endforeach()
