# Fails unless the export table of the DLL LIBRARY (as OBJDUMP -p shows it)
# names SYMBOL and nothing else.
execute_process(COMMAND "${OBJDUMP}" -p "${LIBRARY}"
                OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()
# The names, one a line after the heading: "\t[   0] Name".
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t\\[[^\n]*\n)*" table "${dump}")
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+\n" entries "${table}")
set(names "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".* ([^ \n]+)\n$" "\\1" name "${entry}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL SYMBOL)
  message(FATAL_ERROR "exports of ${LIBRARY}: '${names}', not only ${SYMBOL}:\n${table}")
endif()
message(STATUS "exports of ${LIBRARY}: ${names}")
