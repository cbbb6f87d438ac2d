# BLAKE3, the reference C library, built from its sources as a static library with their runtime
# CPU dispatch. Debian 12's librust-blake3-dev installs them under /usr/share/cargo/registry.
#
# Always the sources, never an installed libblake3: the event sealer keeps chaining values of
# BLAKE3 subtrees between hashes and so calls the library's internal compression functions
# (blake3_impl.h), which an installed library neither ships nor exports. Those internals are not
# a stable interface, hence the pinned version below; a new version is accepted only after the
# sealer has been checked against it (graph/blake3_tree.cc says what it relies on).
set(KORVEL_BLAKE3_VERSION_SERIES "1.3")
set(BLAKE3_SOURCE_DIR "" CACHE PATH
  "BLAKE3 reference C sources (the c/ directory); found under KORVEL_CARGO_REGISTRY when empty")
set(KORVEL_CARGO_REGISTRY /usr/share/cargo/registry CACHE PATH
  "Where Debian's librust-*-dev packages install crate sources")

set(_blake3_dir "${BLAKE3_SOURCE_DIR}")
if(NOT _blake3_dir)
  file(GLOB _blake3_all LIST_DIRECTORIES true ${KORVEL_CARGO_REGISTRY}/blake3-*/c)
  set(_blake3_dirs ${_blake3_all})
  list(FILTER _blake3_dirs INCLUDE REGEX "/blake3-${KORVEL_BLAKE3_VERSION_SERIES}\\.[0-9]+/c$")
  if(NOT _blake3_dirs)
    set(_blake3_other "")
    if(_blake3_all)
      string(REPLACE ";" ", " _blake3_other " (other versions found: ${_blake3_all})")
    endif()
    message(FATAL_ERROR "BLAKE3 ${KORVEL_BLAKE3_VERSION_SERIES}.x C sources not found under "
      "${KORVEL_CARGO_REGISTRY}${_blake3_other}: install librust-blake3-dev "
      "${KORVEL_BLAKE3_VERSION_SERIES}.x, or set BLAKE3_SOURCE_DIR")
  endif()
  list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_dirs 0 _blake3_dir)
endif()

if(NOT EXISTS "${_blake3_dir}/blake3.c" OR NOT EXISTS "${_blake3_dir}/blake3_impl.h")
  message(FATAL_ERROR "BLAKE3: ${_blake3_dir} does not hold the reference C sources "
    "(blake3.c, blake3_impl.h)")
endif()
file(STRINGS "${_blake3_dir}/blake3.h" _blake3_version_line
  REGEX "^#define BLAKE3_VERSION_STRING \"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" BLAKE3_VERSION "${_blake3_version_line}")
if(NOT BLAKE3_VERSION MATCHES "^${KORVEL_BLAKE3_VERSION_SERIES}\\.[0-9]+$")
  message(FATAL_ERROR "BLAKE3 ${BLAKE3_VERSION} at ${_blake3_dir}: Korvel accepts "
    "${KORVEL_BLAKE3_VERSION_SERIES}.x only, because its sealer relies on that version's internals")
endif()
message(STATUS "BLAKE3 ${BLAKE3_VERSION}: building the reference C library from ${_blake3_dir}")

set(_blake3_sources
  ${_blake3_dir}/blake3.c
  ${_blake3_dir}/blake3_dispatch.c
  ${_blake3_dir}/blake3_portable.c)
set(_blake3_defs "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND UNIX)
  enable_language(ASM)
  list(APPEND _blake3_sources
    ${_blake3_dir}/blake3_sse2_x86-64_unix.S
    ${_blake3_dir}/blake3_sse41_x86-64_unix.S
    ${_blake3_dir}/blake3_avx2_x86-64_unix.S
    ${_blake3_dir}/blake3_avx512_x86-64_unix.S)
else()
  set(_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()

add_library(korvel_blake3 STATIC ${_blake3_sources})
target_include_directories(korvel_blake3 SYSTEM PUBLIC ${_blake3_dir})
# The same definitions for Korvel's code that includes blake3_impl.h, so that both agree on
# which SIMD variants exist.
target_compile_definitions(korvel_blake3 PUBLIC ${_blake3_defs})
set_target_properties(korvel_blake3 PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
