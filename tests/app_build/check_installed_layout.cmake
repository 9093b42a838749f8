cmake_minimum_required(VERSION 3.18)
# Installs the app built in BUILD_DIR and checks the folder BUNDLE beside its
# executable: every file of each source folder in FOLDERS ("source|name|...")
# is in BUNDLE/name with the same bytes, no __pycache__ came along, every
# library listed in LIST_FILE is beside the executable, and among them the
# plugin and the bridge library (PLUGIN and BRIDGE, their file names).
foreach(stale IN ITEMS python algorithms)
  file(REMOVE_RECURSE "${BUNDLE}/${stale}")
endforeach()
# The prefix is given, not taken from the cache: a build folder configured
# before the app set its own prefix would otherwise install elsewhere.
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --config Debug
  --prefix "${BUNDLE}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the app's install step failed (${status}):\n${output}")
endif()

string(REPLACE "|" ";" folders "${FOLDERS}")
while(folders)
  list(POP_FRONT folders source name)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${source}" "${source}/*")
  list(FILTER files EXCLUDE REGEX "(^|/)__pycache__/")
  if(NOT files)
    message(FATAL_ERROR "the source folder ${source} holds no files to check")
  endif()
  foreach(file IN LISTS files)
    set(installed "${BUNDLE}/${name}/${file}")
    if(NOT EXISTS "${installed}")
      message(FATAL_ERROR "${source}/${file} was not installed as ${name}/${file}")
    endif()
    file(SHA256 "${source}/${file}" want)
    file(SHA256 "${installed}" got)
    if(NOT want STREQUAL got)
      message(FATAL_ERROR "${name}/${file} differs from ${source}/${file}")
    endif()
  endforeach()
  file(GLOB_RECURSE caches LIST_DIRECTORIES false "${BUNDLE}/${name}/*")
  list(FILTER caches INCLUDE REGEX "/__pycache__/")
  if(caches)
    message(FATAL_ERROR "__pycache__ was installed: ${caches}")
  endif()
  list(LENGTH files count)
  message(STATUS "${name}/: ${count} files, as in ${source}")
endwhile()

file(STRINGS "${LIST_FILE}" libraries)
foreach(library IN LISTS libraries)
  get_filename_component(library_name "${library}" NAME)
  # Off Windows the CPython library is a symbolic link, installed as one.
  if(NOT EXISTS "${BUNDLE}/${library_name}" AND NOT IS_SYMLINK "${BUNDLE}/${library_name}")
    message(FATAL_ERROR "the bundled library ${library_name} is not beside the executable")
  endif()
endforeach()
foreach(library IN ITEMS "${PLUGIN}" "${BRIDGE}")
  if(NOT EXISTS "${BUNDLE}/${library}")
    message(FATAL_ERROR "${library} was not installed beside the executable in ${BUNDLE}")
  endif()
endforeach()
