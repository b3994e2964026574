# cmake --install into an empty prefix puts exactly the programs, their
# manual pages, the README and the limits.d example in place; no test,
# benchmark or fuzzer.
file(REMOVE_RECURSE ${DEST})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${DEST}
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed with status ${rc}")
endif()

set(programs magno magno-sim x1tap)
if(DOCTOR)
  list(APPEND programs magno-doctor)
endif()
set(expected share/doc/magno/95-magno.conf share/doc/magno/README.md)
foreach(p ${programs})
  list(APPEND expected bin/${p} share/man/man1/${p}.1)
endforeach()
list(SORT expected)

file(GLOB_RECURSE found RELATIVE ${DEST} LIST_DIRECTORIES false ${DEST}/*)
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "installed:\n  ${found}\nexpected:\n  ${expected}")
endif()
# the installed programs run from there
foreach(p ${programs})
  execute_process(COMMAND ${DEST}/bin/${p} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^${p} ")
    message(FATAL_ERROR "installed bin/${p} --version: status ${rc}, output '${out}'")
  endif()
endforeach()
file(REMOVE_RECURSE ${DEST})
