# BLAKE3's reference C implementation ships inside Debian's librust-blake3-dev
# package (its c/ folder). Build it from there as a static library with the
# SIMD variants and runtime dispatch; nothing of it is copied into this tree.
set(KESTROVE_BLAKE3_DIR "" CACHE PATH "Folder holding BLAKE3's C sources (blake3.h, blake3.c, ...)")
if(NOT KESTROVE_BLAKE3_DIR)
  execute_process(COMMAND dpkg -L librust-blake3-dev
                  OUTPUT_VARIABLE _blake3_files ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" _blake3_files "${_blake3_files}")
  foreach(_f IN LISTS _blake3_files)
    if(_f MATCHES "/c/blake3_dispatch\\.c$")
      get_filename_component(KESTROVE_BLAKE3_DIR "${_f}" DIRECTORY)
      break()
    endif()
  endforeach()
endif()
if(NOT KESTROVE_BLAKE3_DIR)
  file(GLOB _blake3_guess "/usr/share/cargo/registry/blake3-*/c/blake3_dispatch.c")
  if(_blake3_guess)
    list(GET _blake3_guess 0 _first)
    get_filename_component(KESTROVE_BLAKE3_DIR "${_first}" DIRECTORY)
  endif()
endif()
if(NOT EXISTS "${KESTROVE_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev (scripts/install-deps)")
endif()
message(STATUS "BLAKE3 sources: ${KESTROVE_BLAKE3_DIR}")

set(_b3 ${KESTROVE_BLAKE3_DIR})
add_library(blake3 STATIC
  ${_b3}/blake3.c
  ${_b3}/blake3_dispatch.c
  ${_b3}/blake3_portable.c
  ${_b3}/blake3_sse2_x86-64_unix.S
  ${_b3}/blake3_sse41_x86-64_unix.S
  ${_b3}/blake3_avx2_x86-64_unix.S
  ${_b3}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${_b3})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
