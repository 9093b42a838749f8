cmake_minimum_required(VERSION 3.18)
# Fails unless both link items in LIST_FILE (the Windows-shaped stand-ins for
# Python::Python) are the release library python313.dll: never the debug one,
# nor a NOTFOUND.
file(STRINGS "${LIST_FILE}" items)
list(LENGTH items count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected two link items, got: ${items}")
endif()
foreach(item IN LISTS items)
  get_filename_component(name "${item}" NAME)
  if(NOT name STREQUAL "python313.dll")
    message(FATAL_ERROR "a Windows-shaped Python::Python links '${item}', not the release python313.dll")
  endif()
endforeach()
