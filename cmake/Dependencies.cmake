# Every dependency is a Debian package (scripts/bootstrap installs them); nothing is downloaded
# here. The library itself needs only libyaml, simdjson, PCRE2, Vectorscan and BLAKE3;
# GoogleTest and Google Benchmark are looked for only when tests or benchmarks are built.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(KORVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KORVEL_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(HS REQUIRED IMPORTED_TARGET libhs)
find_package(simdjson REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/Blake3.cmake)
