# Sets the Windows version that Wine reports to one test program, then runs
# it. Runs as `cmake -P` so that setting and running are one CTest entry. The
# setting is Wine's per-program one (HKCU\Software\Wine\AppDefaults\<exe>),
# so it reaches this program's name only and the entries can run in parallel.
# A new process sees the new setting; the server needs no restart.
#
#   -DWINE=<loader and the command that runs it, separated by |>
#   -DWINDOWS_VERSION=<win10|win81|win8|win7|vista|winxp>
#   -DTEST_PROGRAM=<exe> -DTEST_ARGS=<arguments, separated by |>

foreach(variable WINE WINDOWS_VERSION TEST_PROGRAM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run_with_windows_version: ${variable} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" wine "${WINE}")
get_filename_component(program_name "${TEST_PROGRAM}" NAME)
# Wine's error messages, shown when the setting fails.
set(ENV{WINEDEBUG} "-all,err+all")
string(TIMESTAMP started "%s")
execute_process(
  COMMAND ${wine} reg add
          "HKCU\\Software\\Wine\\AppDefaults\\${program_name}" /v Version
          /d "${WINDOWS_VERSION}" /f
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  string(TIMESTAMP ended "%s")
  math(EXPR seconds "${ended} - ${started}")
  message(FATAL_ERROR "setting Wine's version for ${program_name} to "
                      "${WINDOWS_VERSION} failed (${result}, after ${seconds} s): "
                      "${output}")
endif()
set(ENV{WINEDEBUG} "-all")

string(REPLACE "|" ";" arguments "${TEST_ARGS}")
execute_process(COMMAND ${wine} "${TEST_PROGRAM}" ${arguments}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} under ${WINDOWS_VERSION}: ${result}")
endif()
