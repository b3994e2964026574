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
set(expected share/doc/magno/95-magno.conf share/doc/magno/README.md share/doc/magno/copyright
  share/doc/magno/changelog.gz)
foreach(p ${programs})
  list(APPEND expected bin/${p} share/man/man1/${p}.1.gz)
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

# the compressed pages and changelog are those of the sources, not a stale
# copy, and the changelog's last entry is this version's
find_program(GZIP gzip REQUIRED)
set(texts dist/changelog=share/doc/magno/changelog.gz)
foreach(p ${programs})
  list(APPEND texts man/${p}.1=share/man/man1/${p}.1.gz)
endforeach()
foreach(entry ${texts})
  string(REGEX REPLACE "=.*" "" source "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" installed "${entry}")
  execute_process(COMMAND ${GZIP} -dc ${DEST}/${installed} OUTPUT_VARIABLE got RESULT_VARIABLE rc)
  file(READ ${SOURCE}/${source} want)
  if(NOT rc EQUAL 0 OR NOT got STREQUAL want)
    message(FATAL_ERROR "${installed} is not ${source} compressed (gzip status ${rc})")
  endif()
endforeach()
file(STRINGS ${SOURCE}/dist/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^magno \\(${VERSION}\\) ")
  message(FATAL_ERROR "dist/changelog begins with '${top}', not with version ${VERSION}")
endif()

# built as Debian builds its programs: position-independent, relocations
# read-only and bound at start, stack protector, checked buffer functions
find_program(READELF readelf)
if(HARDENING AND READELF)
  foreach(p ${programs})
    execute_process(COMMAND ${READELF} -W -h -l -d --dyn-syms ${DEST}/bin/${p} OUTPUT_VARIABLE elf)
    set(missing)
    foreach(mark "Type: +DYN" "GNU_RELRO" "FLAGS_1[^\n]* NOW" "FLAGS_1[^\n]* PIE"
                 "__stack_chk_fail" "__[a-z_]+_chk@")
      if(NOT elf MATCHES "${mark}")
        list(APPEND missing "${mark}")
      endif()
    endforeach()
    if(missing)
      message(SEND_ERROR "bin/${p} is not hardened: no ${missing}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE ${DEST})
