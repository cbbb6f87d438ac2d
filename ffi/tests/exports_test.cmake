# Checks the dynamic symbol table of libkorvel.so: every defined symbol is one of Korvel's
# korvel_* functions, all of them are there, and each has one of the library's version nodes
# (KORVEL_*) as its default version.
#   cmake -DNM=<nm> -DLIBRARY=<path to libkorvel.so> -P exports_test.cmake
cmake_minimum_required(VERSION 3.25)
set(expected korvel_engine_new korvel_engine_new_with_options korvel_engine_free korvel_last_error korvel_free_string
  korvel_ingest korvel_set_label korvel_is_traced korvel_register_tool korvel_load_policies_yaml
  korvel_check_policies_yaml
  korvel_propose korvel_record_result korvel_explain korvel_version korvel_export_events korvel_verify_export)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(found "")
set(foreign "")
set(unversioned "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@@version]"; a version node itself is listed as an absolute
  # symbol of its own name, "<address> A KORVEL_0".
  if(line MATCHES "^[0-9a-fA-F]* *A (KORVEL_[0-9A-Za-z_.]+)$")
    continue()
  endif()
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)(@@KORVEL_[0-9A-Za-z_.]+)?")
    set(name "${CMAKE_MATCH_1}")
    set(version "${CMAKE_MATCH_2}")
    if(name MATCHES "^korvel_")
      list(APPEND found "${name}")
      if(NOT version)
        list(APPEND unversioned "${name}")
      endif()
    else()
      list(APPEND foreign "${name}")
    endif()
  endif()
endforeach()

if(foreign)
  list(LENGTH foreign count)
  list(SUBLIST foreign 0 20 shown)
  message(FATAL_ERROR "${count} exported symbols outside korvel_*, e.g.: ${shown}")
endif()
if(unversioned)
  message(FATAL_ERROR "exports without a KORVEL_* default version: ${unversioned}")
endif()
foreach(name IN LISTS expected)
  if(NOT name IN_LIST found)
    message(FATAL_ERROR "${name} is not exported")
  endif()
endforeach()
foreach(name IN LISTS found)
  if(NOT name IN_LIST expected)
    message(FATAL_ERROR "unexpected export ${name}")
  endif()
endforeach()
list(LENGTH found count)
message(STATUS "exports: the ${count} korvel_* functions and nothing else")
