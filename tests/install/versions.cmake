# Every program answers --version with one line, its name and the
# project's version, and exit status 0.
string(REPLACE "|" ";" programs "${PROGRAMS}")
foreach(path ${programs})
  if(path STREQUAL "")
    continue()
  endif()
  get_filename_component(name ${path} NAME)
  execute_process(COMMAND ${path} --version
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${name} ${VERSION}\n" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${name} --version: status ${rc}, output '${out}', errors '${err}'")
  endif()
endforeach()
