# Checks that libkorvel.so records the SONAME hosts are linked against, so that a later
# compatible release replaces the file under the same name.
#   cmake -DREADELF=<readelf> -DLIBRARY=<path to libkorvel.so> -DEXPECTED=libkorvel.so.0 -P soname_test.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${READELF} -d ${LIBRARY}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}: ${errors}")
endif()
if(NOT listing MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]*)\\]")
  message(FATAL_ERROR "${LIBRARY} has no SONAME")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL EXPECTED)
  message(FATAL_ERROR "SONAME is ${CMAKE_MATCH_1}, expected ${EXPECTED}")
endif()
message(STATUS "SONAME ${CMAKE_MATCH_1}")
