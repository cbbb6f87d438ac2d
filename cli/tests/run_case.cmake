# Runs the korvel command once and compares what it did with a golden case:
#   cmake -DKORVEL=<korvel> -DWORKDIR=<dir> -DARGS=<a;b;...> -DEXIT=<status> -DGOLDEN=<dir/name>
#         -P run_case.cmake
# <name>.out holds the expected standard output; <name>.err, when present, the expected
# standard error, which must otherwise be empty.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${KORVEL} ${ARGS} WORKING_DIRECTORY ${WORKDIR}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)

set(problems "")
if(NOT status STREQUAL EXIT)
  string(APPEND problems "exit status ${status}, expected ${EXIT}\n")
endif()
file(READ ${GOLDEN}.out expected_out)
if(NOT out STREQUAL expected_out)
  string(APPEND problems "standard output differs:\n--- got\n${out}--- expected\n${expected_out}")
endif()
set(expected_err "")
if(EXISTS ${GOLDEN}.err)
  file(READ ${GOLDEN}.err expected_err)
endif()
if(NOT err STREQUAL expected_err)
  string(APPEND problems "standard error differs:\n--- got\n${err}--- expected\n${expected_err}")
endif()
if(problems)
  message(FATAL_ERROR "korvel ${ARGS}:\n${problems}")
endif()
