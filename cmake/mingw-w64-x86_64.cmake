# Cross build for 64-bit Windows with Debian's MinGW-w64, tests run under Wine:
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DKORVEL_WINDOWS_TESTS_ONLY=ON -DKORVEL_BUILD_BENCHMARKS=OFF
#
# scripts/test-windows.sh does this and runs the tests in a Wine prefix of the
# build's own.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model is the one with std::thread and std::mutex. Named in
# full, because installing the win32 variant changes what the short name means.
set(KORVEL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVEL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without the runtime linked in, every DLL and exe needs libwinpthread-1.dll
# and the GCC runtime DLLs beside it, which Wine cannot find.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# CTest and gtest_discover_tests run the test programs through Wine, with the
# address space laid out the same every time: Wine 8 maps data at fixed
# addresses (the shared user data, the preloader's reserved ranges) which a
# randomly placed heap or stack now and then already covers, and the program
# then dies at start (status 1 without a word, or a crash in the preloader).
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/setarch x86_64 --addr-no-randomize /usr/lib/wine/wine64)
