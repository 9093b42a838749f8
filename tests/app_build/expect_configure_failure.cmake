cmake_minimum_required(VERSION 3.18)
# Configures the app project SOURCE in BINARY with OPTIONS (separated by "|")
# and fails unless the configure step fails with a message matching EXPECT.
string(REPLACE "|" ";" options "${OPTIONS}")
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" ${options}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
if(status EQUAL 0)
  message(FATAL_ERROR "the configure step succeeded; expected it to fail with: ${EXPECT}")
endif()
if(NOT flat MATCHES "${EXPECT}")
  message(FATAL_ERROR "the configure step failed (${status}) without '${EXPECT}':\n${output}")
endif()
file(REMOVE_RECURSE "${BINARY}")
