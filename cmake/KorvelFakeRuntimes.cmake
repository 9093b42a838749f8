# korvel_fake_runtimes(<test target> <folder>): builds, in <folder>/not_python,
# <folder>/old_python and <folder>/lookalike, libraries with the file name of
# the CPython 3.13 runtime library that are not it, for <test target>'s
# loader tests, and tells the target where they are (KORVEL_FAKE_RUNTIMES).
# The libraries are built once, in the <folder> of the first call; later
# calls give their target that folder.
function(korvel_fake_runtimes target folder)
  get_property(built GLOBAL PROPERTY KORVEL_FAKE_RUNTIMES_FOLDER)
  if(built)
    set(folder "${built}")
  else()
    set_property(GLOBAL PROPERTY KORVEL_FAKE_RUNTIMES_FOLDER "${folder}")
  endif()
  foreach(kind not_python old_python lookalike)
    if(NOT built)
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
    endif()
    add_dependencies(${target} korvel_fake_${kind})
  endforeach()
  set(shown "${folder}")
  if(WIN32)
    set(shown "Z:${folder}")
  endif()
  target_compile_definitions(${target} PRIVATE "KORVEL_FAKE_RUNTIMES=\"${shown}\"")
endfunction()
