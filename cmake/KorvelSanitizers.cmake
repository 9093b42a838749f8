# Sanitizer and fuzzing instrumentation for every target of the build, set
# before any target is defined so that libraries, tests and tools all get it.
#
#   KORVEL_SANITIZE  AddressSanitizer (with LeakSanitizer) and
#                    UndefinedBehaviorSanitizer; any undefined behaviour aborts.
#                    Set to "thread": ThreadSanitizer instead (it cannot be
#                    combined with ASan), for scripts/test-tsan.sh.
#   KORVEL_FUZZ      the same plus libFuzzer's coverage instrumentation (clang
#                    only); the fuzz targets in fuzz/ link libFuzzer's driver.
if(NOT KORVEL_SANITIZE AND NOT KORVEL_FUZZ)
  return()
endif()
if(MSVC)
  message(FATAL_ERROR "KORVEL_SANITIZE and KORVEL_FUZZ need GCC or clang")
endif()
if(KORVEL_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KORVEL_FUZZ needs clang (libFuzzer): configure with "
                      "-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
endif()

if(KORVEL_SANITIZE STREQUAL "thread")
  if(KORVEL_FUZZ)
    message(FATAL_ERROR "KORVEL_SANITIZE=thread cannot be combined with KORVEL_FUZZ: "
                        "configure one of them")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  return()
endif()

set(KORVEL_SANITIZER_FLAGS
  -fsanitize=address,undefined
  -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
if(KORVEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
add_compile_options(${KORVEL_SANITIZER_FLAGS})
add_link_options(-fsanitize=address,undefined)
