# Finding BLAKE3 where its sources are missing or unusable stops with Korvel's own message (a
# missing registry once failed with "list GET given empty list" instead). Run with
#   cmake -DKORVEL_SOURCE_DIR=<repository> -DWORK_DIR=<scratch directory> -P blake3_test.cmake
set(registry ${WORK_DIR}/registry)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${registry}/blake3-1.5.0/c ${WORK_DIR}/empty)

# Each case: a name, the configure arguments, and a text the error must hold.
set(cases
  "no registry|-DKORVEL_CARGO_REGISTRY=${WORK_DIR}/none|C sources not found under ${WORK_DIR}/none"
  "only another version|-DKORVEL_CARGO_REGISTRY=${registry}|other versions found: ${registry}/blake3-1.5.0/c"
  "a source directory without sources|-DBLAKE3_SOURCE_DIR=${WORK_DIR}/empty|does not hold the reference C sources")

set(failures 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 argument)
  list(GET fields 2 expected)
  file(REMOVE_RECURSE ${WORK_DIR}/build)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${KORVEL_SOURCE_DIR}/cmake/blake3_test -B ${WORK_DIR}/build
      -DKORVEL_SOURCE_DIR=${KORVEL_SOURCE_DIR} ${argument}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "\n" " " flat "${output}")
  string(REGEX REPLACE " +" " " flat "${flat}")
  if(result EQUAL 0)
    message(SEND_ERROR "${name}: configuring succeeded")
    math(EXPR failures "${failures} + 1")
  elseif(NOT flat MATCHES "BLAKE3" OR flat MATCHES "list GET" OR NOT flat MATCHES "${expected}")
    message(SEND_ERROR "${name}: expected an error holding '${expected}', got:\n${output}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
