# Runs one program and judges its exit status together with its output, for
# tests that look at a program's output: CTest's own PASS_REGULAR_EXPRESSION
# ignores the exit status once the expression matches, and WILL_FAIL takes any
# failure, a crash or a sanitizer's exit included.
#
#   cmake -DSTATUS=N [expectations] -P run_checked.cmake -- PROGRAM [ARGS...]
#
# STATUS        the exact exit status the program must end with (required)
# STDOUT_HEX    the exact bytes of standard output, as lower-case hex
# STDOUT_REGEX  a regular expression that standard output must match
# STDERR_REGEX  a regular expression that standard error must match
# STDERR_EMPTY  ON: standard error must be empty
# STDIN_PRINTF  a printf(1) format whose output is fed to standard input (it
#               may hold any byte, NUL included, as \NNN)
# In the expressions, \n stands for a newline (CMake arguments of a test cannot
# carry one).

if(NOT DEFINED STATUS)
  message(FATAL_ERROR "run_checked.cmake: give -DSTATUS=<the expected exit status>")
endif()
set(command)
set(in_command FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  if(in_command)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(in_command TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "run_checked.cmake: give the program after --")
endif()

string(RANDOM LENGTH 12 tag)
set(scratch "${CMAKE_CURRENT_BINARY_DIR}/run_checked_${tag}")
set(input_options)
if(DEFINED STDIN_PRINTF)
  execute_process(COMMAND printf "${STDIN_PRINTF}" OUTPUT_FILE "${scratch}.in"
                  RESULT_VARIABLE printf_status)
  if(NOT printf_status EQUAL 0)
    message(FATAL_ERROR "run_checked.cmake: printf failed on '${STDIN_PRINTF}'")
  endif()
  set(input_options INPUT_FILE "${scratch}.in")
endif()
execute_process(COMMAND ${command} ${input_options}
  OUTPUT_FILE "${scratch}.out" ERROR_FILE "${scratch}.err"
  RESULT_VARIABLE status)
file(READ "${scratch}.out" stdout)
file(READ "${scratch}.out" stdout_hex HEX)
file(READ "${scratch}.err" stderr)
file(REMOVE "${scratch}.in" "${scratch}.out" "${scratch}.err")

set(failures)
if(NOT status STREQUAL STATUS)
  list(APPEND failures "exit status '${status}', expected ${STATUS}")
endif()
if(DEFINED STDOUT_HEX AND NOT stdout_hex STREQUAL STDOUT_HEX)
  list(APPEND failures "standard output ${stdout_hex}, expected ${STDOUT_HEX}")
endif()
foreach(stream stdout stderr)
  string(TOUPPER "${stream}" name)
  if(DEFINED ${name}_REGEX)
    string(REPLACE "\\n" "\n" expression "${${name}_REGEX}")
    if(NOT "${${stream}}" MATCHES "${expression}")
      list(APPEND failures "${stream} does not match '${${name}_REGEX}'")
    endif()
  endif()
endforeach()
if(STDERR_EMPTY AND NOT stderr STREQUAL "")
  list(APPEND failures "standard error is not empty")
endif()

if(failures)
  string(REPLACE ";" "\n  " failures "${failures}")
  message(FATAL_ERROR "${command}\n  ${failures}\n"
                      "--- standard output:\n${stdout}\n--- standard error:\n${stderr}")
endif()
