# Exports a session script with the korvel command and verifies what it wrote: the export of a
# fresh session carries wall-clock stamps, so it is checked by the verifier, not against a file.
#   cmake -DKORVEL=<korvel> -DWORKDIR=<dir> -DSCRIPT=<script> -DOUT=<file> -DEXPECTED=<regex>
#         -P export_roundtrip.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${KORVEL} export ${SCRIPT} WORKING_DIRECTORY ${WORKDIR}
  OUTPUT_FILE ${OUT} ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "korvel export ${SCRIPT}: status ${status}\n${err}")
endif()
execute_process(COMMAND ${KORVEL} verify ${OUT} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT out MATCHES "${EXPECTED}")
  message(FATAL_ERROR "korvel verify of the export: status ${status}\n${out}${err}")
endif()
