# Run by an app's install step (korvel_install_bundled_folders in this
# folder's CMakeLists.txt), after the bundled folders are installed: compiles
# every .py file under the folders KORVEL_BYTECODE_FOLDERS lists (a relative
# one under CMAKE_INSTALL_PREFIX) to bytecode in its __pycache__, with
# KORVEL_BYTECODE_PYTHON, the CPython 3.13 the app builds with (bytecode is
# the same for every 3.13 release and platform).
#
# The files are unchecked-hash .pyc files: CPython imports them without
# looking at their sources' times or contents, so an app folder that is
# read-only once installed never needs them rewritten, and a source whose
# time the copy changed does not make them stale. An installed source edited
# by hand thus has no effect until the next install.
set(folders "")
foreach(folder IN LISTS KORVEL_BYTECODE_FOLDERS)
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  if(IS_DIRECTORY "${folder}")
    list(APPEND folders "${folder}")
  endif()
endforeach()
if(NOT folders)
  return()
endif()
message(STATUS "korvel: compiling to bytecode: ${folders}")
execute_process(
  COMMAND "${KORVEL_BYTECODE_PYTHON}" -m compileall -q -f
          --invalidation-mode unchecked-hash ${folders}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(status EQUAL 1)
  # As pip does with what it installs: a file that does not compile (test
  # data, code for another Python) is no reason to fail the install; were it
  # imported, its import would fail with its own error.
  message(WARNING
    "korvel: some Python files were not compiled to bytecode; CPython "
    "compiles them when they are imported:\n${output}")
elseif(NOT status EQUAL 0)
  message(FATAL_ERROR
    "korvel: ${KORVEL_BYTECODE_PYTHON} could not compile the bundled Python "
    "to bytecode (${status}):\n${output}")
endif()
