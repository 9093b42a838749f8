# CPython 3.13 for Windows, for a MinGW-w64 cross build: the target
# korvel_windows_python, with the Windows headers and an import library made
# from the runtime's own python313.dll, and pybind11's headers beside them.
#
#   KORVEL_WINDOWS_PYTHON_RUNTIME  the unpacked embeddable package (python313.dll)
#   KORVEL_WINDOWS_PYTHON_INCLUDE  CPython's headers with the Windows pyconfig.h
#
# scripts/fetch-windows-python.sh prepares both and prints the two settings.

foreach(setting KORVEL_WINDOWS_PYTHON_RUNTIME KORVEL_WINDOWS_PYTHON_INCLUDE)
  if(NOT IS_DIRECTORY "${${setting}}")
    message(FATAL_ERROR
      "${setting} is '${${setting}}', not a folder. Run "
      "scripts/fetch-windows-python.sh and pass the settings it prints.")
  endif()
endforeach()
set(korvel_python_dll "${KORVEL_WINDOWS_PYTHON_RUNTIME}/python313.dll")
if(NOT EXISTS "${korvel_python_dll}" OR
   NOT EXISTS "${KORVEL_WINDOWS_PYTHON_INCLUDE}/pyconfig.h")
  message(FATAL_ERROR
    "No python313.dll in ${KORVEL_WINDOWS_PYTHON_RUNTIME} or no pyconfig.h in "
    "${KORVEL_WINDOWS_PYTHON_INCLUDE}: run scripts/fetch-windows-python.sh again.")
endif()
# A Linux include folder would compile too, and give wrong layouts.
file(STRINGS "${KORVEL_WINDOWS_PYTHON_INCLUDE}/pyconfig.h" korvel_ms_win
     REGEX "define MS_WIN32")
if(NOT korvel_ms_win)
  message(FATAL_ERROR
    "${KORVEL_WINDOWS_PYTHON_INCLUDE}/pyconfig.h is not CPython's Windows "
    "pyconfig.h: use the folder scripts/fetch-windows-python.sh prints.")
endif()

find_program(KORVEL_GENDEF gendef)
set(korvel_dlltool "${CMAKE_CXX_COMPILER}")
string(REGEX REPLACE "g\\+\\+(-posix)?$" "dlltool" korvel_dlltool "${korvel_dlltool}")
find_program(KORVEL_DLLTOOL NAMES "${korvel_dlltool}" x86_64-w64-mingw32-dlltool)
if(NOT KORVEL_GENDEF OR NOT KORVEL_DLLTOOL)
  message(FATAL_ERROR
    "gendef and x86_64-w64-mingw32-dlltool are needed for the import library "
    "of python313.dll: apt-get install mingw-w64-tools binutils-mingw-w64-x86-64")
endif()

# pybind11's headers, from the build machine (those of the CMake package in
# pybind11_DIR, which scripts/setup.sh prints), in a folder of their own: the
# folder that holds them may hold Linux headers too, which must not be on a
# Windows include path.
set(korvel_pybind11_hints)
if(pybind11_DIR)
  list(APPEND korvel_pybind11_hints "${pybind11_DIR}/../../../include")
endif()
find_path(KORVEL_PYBIND11_INCLUDE pybind11/pybind11.h HINTS ${korvel_pybind11_hints}
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT KORVEL_PYBIND11_INCLUDE)
  message(FATAL_ERROR
    "pybind11's headers were not found: pass -Dpybind11_DIR=<the folder that "
    "scripts/setup.sh prints after -Dpybind11_DIR=>.")
endif()
set(korvel_pybind11_folder "${CMAKE_BINARY_DIR}/windows_python/pybind11_include")
file(MAKE_DIRECTORY "${korvel_pybind11_folder}")
if(NOT EXISTS "${korvel_pybind11_folder}/pybind11")
  file(CREATE_LINK "${KORVEL_PYBIND11_INCLUDE}/pybind11"
       "${korvel_pybind11_folder}/pybind11" SYMBOLIC)
endif()

# The import library, from the exports of the DLL that will be loaded.
set(korvel_python_import_folder "${CMAKE_BINARY_DIR}/windows_python")
set(korvel_python_import_library "${korvel_python_import_folder}/libpython313.a")
add_custom_command(
  OUTPUT "${korvel_python_import_library}"
  # gendef writes python313.def into the working folder.
  COMMAND "${KORVEL_GENDEF}" "${korvel_python_dll}"
  COMMAND "${KORVEL_DLLTOOL}" -d python313.def -D python313.dll
          -l "${korvel_python_import_library}"
  DEPENDS "${korvel_python_dll}"
  WORKING_DIRECTORY "${korvel_python_import_folder}"
  COMMENT "Making the import library of python313.dll"
  VERBATIM)
add_custom_target(korvel_python_import_library DEPENDS "${korvel_python_import_library}")

add_library(korvel_windows_python INTERFACE)
add_dependencies(korvel_windows_python korvel_python_import_library)
target_include_directories(korvel_windows_python SYSTEM INTERFACE
  "${KORVEL_WINDOWS_PYTHON_INCLUDE}" "${korvel_pybind11_folder}")
target_link_libraries(korvel_windows_python INTERFACE "${korvel_python_import_library}")
