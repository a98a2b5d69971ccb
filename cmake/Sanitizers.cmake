# Sanitizer and fuzzing builds, chosen at configure time:
#   -DKESTROVE_SANITIZE=address,undefined   AddressSanitizer + UBSan
#   -DKESTROVE_SANITIZE=thread              ThreadSanitizer
#   -DKESTROVE_FUZZ=ON                      libFuzzer targets (clang only)
# Each goes into its own build folder (scripts/test uses build-asan and
# build-tsan, scripts/fuzz build-fuzz). Every target, BLAKE3 included, is
# instrumented, so that reports point into our own code.
set(KESTROVE_SANITIZE "" CACHE STRING "Comma-separated sanitizers to build with (address,undefined or thread)")
option(KESTROVE_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

set(_kestrove_c_cxx "$<COMPILE_LANGUAGE:C,CXX>")
if(KESTROVE_SANITIZE)
  message(STATUS "Sanitizers: ${KESTROVE_SANITIZE}")
  add_compile_options("$<${_kestrove_c_cxx}:-fsanitize=${KESTROVE_SANITIZE}>"
                      "$<${_kestrove_c_cxx}:-fno-omit-frame-pointer>")
  if(KESTROVE_SANITIZE MATCHES "undefined")
    # A report fails the test instead of scrolling past.
    add_compile_options("$<${_kestrove_c_cxx}:-fno-sanitize-recover=undefined>")
  endif()
  add_link_options("-fsanitize=${KESTROVE_SANITIZE}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis gives false "may be used uninitialized" warnings
    # in instrumented code (inside the standard library's own headers).
    list(APPEND KESTROVE_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

if(KESTROVE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTROVE_FUZZ needs clang (scripts/fuzz configures clang-19)")
  endif()
  # Coverage for the fuzzer in every library; only the fuzz programs link
  # the fuzzer's own main.
  add_compile_options("$<${_kestrove_c_cxx}:-fsanitize=fuzzer-no-link>")
endif()
