# Sets the Windows version that the Wine prefix reports, then runs one test
# program in it. Runs as `cmake -P` so that setting and running are one CTest
# entry; the entries hold a resource lock, as the setting is prefix-wide.
# A new process sees the new setting; the server needs no restart.
#
#   -DWINE=<loader> -DWINDOWS_VERSION=<win10|win81|win8|win7|vista|winxp>
#   -DTEST_PROGRAM=<exe> -DTEST_ARGS=<arguments, separated by |>

foreach(variable WINE WINDOWS_VERSION TEST_PROGRAM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run_with_windows_version: ${variable} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${WINE}" reg add "HKCU\\Software\\Wine" /v Version
          /d "${WINDOWS_VERSION}" /f
  RESULT_VARIABLE result
  OUTPUT_QUIET
  ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "setting Wine's version to ${WINDOWS_VERSION} failed "
                      "(${result}): ${error}")
endif()

string(REPLACE "|" ";" arguments "${TEST_ARGS}")
execute_process(COMMAND "${WINE}" "${TEST_PROGRAM}" ${arguments}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} under ${WINDOWS_VERSION}: ${result}")
endif()
