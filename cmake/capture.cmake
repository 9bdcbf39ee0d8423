# Runs a program and writes what it prints on standard output to a file;
# fails the build when the program fails. What it prints on standard error
# (such as the log shipping sink's notice) is shown only then.
#
#   cmake -DPROGRAM=<path> -DARGS=<arg|arg...> -DOUTPUT=<file> [-DWORKDIR=<dir>]
#         -P capture.cmake
cmake_minimum_required(VERSION 3.25)
foreach(v PROGRAM OUTPUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "capture.cmake: ${v} is not set")
  endif()
endforeach()
if(NOT DEFINED WORKDIR)
  set(WORKDIR "${CMAKE_CURRENT_BINARY_DIR}")
endif()
string(REPLACE "|" ";" args "${ARGS}")
file(MAKE_DIRECTORY "${WORKDIR}")
get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND "${PROGRAM}" ${args}
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_FILE "${OUTPUT}.tmp" ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "capture.cmake: ${PROGRAM} ${ARGS} failed (${rc}): ${err}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
