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
# by hand thus has no effect until the next install. The variables are
# korvel_-prefixed: this runs in the scope of the app's install script.
set(korvel_folders "")
foreach(korvel_folder IN LISTS KORVEL_BYTECODE_FOLDERS)
  if(NOT IS_ABSOLUTE "${korvel_folder}")
    set(korvel_folder "${CMAKE_INSTALL_PREFIX}/${korvel_folder}")
  endif()
  if(IS_DIRECTORY "${korvel_folder}")
    list(APPEND korvel_folders "${korvel_folder}")
  endif()
endforeach()
if(NOT korvel_folders)
  return()
endif()
message(STATUS "korvel: compiling to bytecode: ${korvel_folders}")
execute_process(
  COMMAND "${KORVEL_BYTECODE_PYTHON}" -m compileall -q -f
          --invalidation-mode unchecked-hash ${korvel_folders}
  RESULT_VARIABLE korvel_status
  OUTPUT_VARIABLE korvel_output
  ERROR_VARIABLE korvel_output)
if(korvel_status EQUAL 1)
  # As pip does with what it installs: a file that does not compile (test
  # data, code for another Python) is no reason to fail the install; were it
  # imported, its import would fail with its own error.
  message(WARNING
    "korvel: some Python files were not compiled to bytecode; CPython "
    "compiles them when they are imported:\n${korvel_output}")
elseif(NOT korvel_status EQUAL 0)
  message(FATAL_ERROR
    "korvel: ${KORVEL_BYTECODE_PYTHON} could not compile the bundled Python "
    "to bytecode (${korvel_status}):\n${korvel_output}")
endif()
