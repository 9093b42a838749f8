# korvel_fake_runtimes(<test target> <folder>): builds, in <folder>/not_python
# and <folder>/old_python, libraries with the file name of the CPython 3.13
# runtime library that are not it, for <test target>'s loader tests, and
# tells the target where they are (KORVEL_FAKE_RUNTIMES).
function(korvel_fake_runtimes target folder)
  foreach(kind not_python old_python)
    add_library(korvel_fake_${kind} SHARED
      "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/plugin/fake_runtime/${kind}.c")
    if(WIN32)
      set_target_properties(korvel_fake_${kind} PROPERTIES
        OUTPUT_NAME python313 PREFIX "" SUFFIX ".dll"
        RUNTIME_OUTPUT_DIRECTORY "${folder}/${kind}"
        ARCHIVE_OUTPUT_DIRECTORY "${folder}/${kind}/import")
    else()
      set_target_properties(korvel_fake_${kind} PROPERTIES
        OUTPUT_NAME python3.13 PREFIX "lib" SUFFIX ".so.1.0"
        LIBRARY_OUTPUT_DIRECTORY "${folder}/${kind}/lib")
    endif()
    add_dependencies(${target} korvel_fake_${kind})
  endforeach()
  set(shown "${folder}")
  if(WIN32)
    set(shown "Z:${folder}")
  endif()
  target_compile_definitions(${target} PRIVATE "KORVEL_FAKE_RUNTIMES=\"${shown}\"")
endfunction()
