cmake_minimum_required(VERSION 3.18)
# Runs COMMAND (its words separated by "|") and fails unless it exits 0 and
# its standard output is EXPECTED and a line end, exactly.
string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit status ${status}, not 0; standard error:\n${errors}")
endif()
if(NOT output STREQUAL "${EXPECTED}\n")
  message(FATAL_ERROR "the output is\n'${output}'\nnot\n'${EXPECTED}\n'")
endif()
