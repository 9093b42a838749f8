# korvel_checked_test: a CTest entry that judges a program's exit status
# together with its output, through run_checked.cmake (which says why).
#
#   korvel_checked_test(NAME <name> STATUS <exit status>
#     [STDOUT_HEX <hex> | STDOUT_EMPTY] [STDOUT_REGEX <re>] [STDERR_REGEX <re>]
#     [STDERR_EMPTY] [STDIN_PRINTF <format>] [ENVIRONMENT <VAR=value>...]
#     COMMAND <program> [<arg>...])
#
# In the expressions, \\n (in CMake source) stands for a newline.
set(KORVEL_RUN_CHECKED "${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake")

function(korvel_checked_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "STDOUT_EMPTY;STDERR_EMPTY"
    "NAME;STATUS;STDOUT_HEX;STDOUT_REGEX;STDERR_REGEX;STDIN_PRINTF" "ENVIRONMENT;COMMAND")
  if(NOT arg_NAME OR "${arg_STATUS}" STREQUAL "" OR NOT arg_COMMAND)
    message(FATAL_ERROR "korvel_checked_test needs NAME, STATUS and COMMAND")
  endif()
  set(defines "-DSTATUS=${arg_STATUS}")
  foreach(key STDOUT_HEX STDOUT_REGEX STDERR_REGEX STDIN_PRINTF)
    if(DEFINED arg_${key})
      list(APPEND defines "-D${key}=${arg_${key}}")
    endif()
  endforeach()
  if(arg_STDOUT_EMPTY)
    list(APPEND defines "-DSTDOUT_HEX=")
  endif()
  if(arg_STDERR_EMPTY)
    list(APPEND defines "-DSTDERR_EMPTY=ON")
  endif()
  add_test(NAME ${arg_NAME}
    COMMAND ${CMAKE_COMMAND} ${defines} -P "${KORVEL_RUN_CHECKED}" -- ${arg_COMMAND})
  if(arg_ENVIRONMENT)
    set_tests_properties(${arg_NAME} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
endfunction()
