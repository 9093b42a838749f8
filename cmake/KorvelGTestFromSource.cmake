# GoogleTest built from Debian's sources for the target platform: no build of
# it for Windows is packaged. Gives the same targets as find_package(GTest).
set(KORVEL_GTEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest's sources, built for cross builds")
if(NOT EXISTS "${KORVEL_GTEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "No GoogleTest sources in ${KORVEL_GTEST_SOURCE_DIR}: "
                      "install Debian's googletest package")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${KORVEL_GTEST_SOURCE_DIR}"
                 "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
# Newer GoogleTest releases define these names themselves.
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
