cmake_minimum_required(VERSION 3.18)
# Installs the app built in BUILD_DIR and checks the folder BUNDLE beside its
# executable: every file of each source folder in FOLDERS ("source|name|...")
# is in BUNDLE/name with the same bytes; every .py file under the folders
# COMPILED names ("name|name/Lib|...", under BUNDLE) has its bytecode in its
# __pycache__, an unchecked-hash .pyc of the CPython PYTHON; nothing else is
# in a __pycache__ (the sources' own came not along); every library listed
# in LIST_FILE is beside the executable, and among them the plugin and the
# bridge library (PLUGIN and BRIDGE, their file names).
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

# The bytecode's header: CPython's magic number, then the flags of an
# unchecked-hash file (hash-based, source not checked).
execute_process(
  COMMAND "${PYTHON}" -c "import importlib.util, sys; print(importlib.util.MAGIC_NUMBER.hex(), sys.implementation.cache_tag)"
  RESULT_VARIABLE status OUTPUT_VARIABLE python_facts OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PYTHON} does not run (${status})")
endif()
separate_arguments(python_facts)
list(GET python_facts 0 magic)
list(GET python_facts 1 cache_tag)
set(unchecked_hash_header "${magic}01000000")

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
  list(LENGTH files count)
  message(STATUS "${name}/: ${count} files, as in ${source}")

  # What is in a __pycache__ is the bytecode of an installed source, and
  # nothing else.
  file(GLOB_RECURSE caches LIST_DIRECTORIES false RELATIVE "${BUNDLE}" "${BUNDLE}/${name}/*")
  list(FILTER caches INCLUDE REGEX "/__pycache__/")
  foreach(cache IN LISTS caches)
    string(REGEX REPLACE "/__pycache__/([^/]+)\\.${cache_tag}\\.pyc$" "/\\1.py" cached_source "${cache}")
    if(cached_source STREQUAL cache OR NOT EXISTS "${BUNDLE}/${cached_source}")
      message(FATAL_ERROR "${cache} is in a __pycache__ but is no bytecode of an installed source")
    endif()
  endforeach()
endwhile()

string(REPLACE "|" ";" compiled "${COMPILED}")
set(compiled_count 0)
foreach(folder IN LISTS compiled)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${BUNDLE}" "${BUNDLE}/${folder}/*.py")
  if(NOT sources)
    message(FATAL_ERROR "${BUNDLE}/${folder} holds no .py file to check")
  endif()
  foreach(source IN LISTS sources)
    get_filename_component(directory "${source}" DIRECTORY)
    get_filename_component(stem "${source}" NAME_WLE)
    set(bytecode "${BUNDLE}/${directory}/__pycache__/${stem}.${cache_tag}.pyc")
    if(NOT EXISTS "${bytecode}")
      message(FATAL_ERROR "${source} has no bytecode (${bytecode})")
    endif()
    file(READ "${bytecode}" header LIMIT 8 HEX)
    if(NOT header STREQUAL unchecked_hash_header)
      message(FATAL_ERROR
        "${bytecode} begins with ${header}, not the unchecked-hash header ${unchecked_hash_header}")
    endif()
    math(EXPR compiled_count "${compiled_count} + 1")
  endforeach()
endforeach()
message(STATUS "${compiled_count} .py files compiled to unchecked-hash bytecode (${cache_tag})")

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
