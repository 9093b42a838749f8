# korvel_split_test(<target>): the test program of the plugin library on its
# own (tests/plugin/split_test.cc), for this build's platform. It loads
# copies of the korvel_plugin target's library, with the runtimes of
# korvel_fake_runtimes and a bridge library of another interface version
# built here; and, where the build has korvel_bridge, that one too.
include(KorvelFakeRuntimes)

function(korvel_split_test target)
  set(root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..")
  add_library(${target}_other_version_bridge SHARED
    "${root}/tests/plugin/fake_bridge/other_version.c")
  target_include_directories(${target}_other_version_bridge PRIVATE "${root}")

  add_executable(${target} "${root}/tests/plugin/split_test.cc")
  target_include_directories(${target} PRIVATE
    "${root}" "${root}/tests" "${root}/tests/plugin" "${root}/plugin/include")
  target_link_libraries(${target} PRIVATE
    flutter_wrapper_plugin flutter_test_engine korvel_text_paths GTest::gtest_main
    ${CMAKE_DL_LIBS})
  add_dependencies(${target} korvel_plugin ${target}_other_version_bridge)
  korvel_fake_runtimes(${target} "${CMAKE_CURRENT_BINARY_DIR}/fake_runtimes")
  get_property(fakes GLOBAL PROPERTY KORVEL_FAKE_RUNTIMES_FOLDER)
  set(drive "")
  if(WIN32)
    set(drive "Z:")
    set(not_a_bridge "${fakes}/not_python/python313.dll")
  else()
    set(not_a_bridge "${fakes}/not_python/lib/libpython3.13.so.1.0")
  endif()
  target_compile_definitions(${target} PRIVATE
    "KORVEL_PLUGIN_LIBRARY=\"${drive}$<TARGET_FILE:korvel_plugin>\""
    "KORVEL_PLUGIN_COPIES=\"${drive}${CMAKE_CURRENT_BINARY_DIR}/${target}_plugins\""
    "KORVEL_NOT_A_BRIDGE=\"${drive}${not_a_bridge}\""
    "KORVEL_OTHER_VERSION_BRIDGE=\"${drive}$<TARGET_FILE:${target}_other_version_bridge>\"")
  if(TARGET korvel_bridge)
    add_dependencies(${target} korvel_bridge)
    target_compile_definitions(${target} PRIVATE
      "KORVEL_BRIDGE_LIBRARY=\"${drive}$<TARGET_FILE:korvel_bridge>\"")
  endif()
  if(WIN32 AND KORVEL_WINDOWS_PYTHON_RUNTIME)
    # No runtime beside the test program: the fetched one, as pythonFolder.
    target_compile_definitions(${target} PRIVATE
      "KORVEL_REAL_PYTHON_FOLDER=\"Z:${KORVEL_WINDOWS_PYTHON_RUNTIME}\"")
  endif()
  if(WIN32)
    # The engine DLL beside the exe, where the plugin's copies find it.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different
              $<TARGET_RUNTIME_DLLS:${target}> $<TARGET_FILE_DIR:${target}>
      COMMAND_EXPAND_LISTS)
  endif()
  set(properties TIMEOUT 120)
  if(NOT WIN32)
    # A library that passes for the runtime on the loader's search path,
    # which none of these may load (on Windows the test sets PATH itself).
    list(APPEND properties ENVIRONMENT "LD_LIBRARY_PATH=${fakes}/lookalike/lib")
  endif()
  gtest_discover_tests(${target} PROPERTIES ${properties})
endfunction()
