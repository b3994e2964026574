# cpack -G DEB makes a package of the installed files that declares its
# run-time dependencies (libsndfile where the build has it).
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message("skipped: no dpkg-deb on this machine")
  return()
endif()
file(REMOVE_RECURSE ${DEST})
execute_process(COMMAND cpack -G DEB -B ${DEST} --config ${BUILD}/CPackConfig.cmake
  WORKING_DIRECTORY ${BUILD} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(GLOB deb ${DEST}/*.deb)
list(LENGTH deb n)
if(NOT rc EQUAL 0 OR NOT n EQUAL 1)
  message(FATAL_ERROR "cpack: status ${rc}, packages '${deb}'\n${out}${err}")
endif()

execute_process(COMMAND ${DPKG_DEB} --contents ${deb} OUTPUT_VARIABLE contents RESULT_VARIABLE rc1)
execute_process(COMMAND ${DPKG_DEB} --info ${deb} OUTPUT_VARIABLE info RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "dpkg-deb cannot read ${deb}")
endif()

set(programs magno magno-sim x1tap)
if(DOCTOR)
  list(APPEND programs magno-doctor)
endif()
set(files ./usr/share/doc/magno/95-magno.conf ./usr/share/doc/magno/README.md
  ./usr/share/doc/magno/copyright ./usr/share/doc/magno/changelog.gz)
foreach(p ${programs})
  list(APPEND files ./usr/bin/${p} ./usr/share/man/man1/${p}.1.gz)
endforeach()
foreach(f ${files})
  string(REGEX MATCH " ${f}\n" hit "${contents}")
  if(NOT hit)
    message(FATAL_ERROR "${f} is not in the package:\n${contents}")
  endif()
endforeach()
# nothing of the build's own: no tests, benchmarks or fuzzer
string(REGEX MATCH "_test\n|bench|fuzz" extra "${contents}")
if(extra)
  message(FATAL_ERROR "the package carries '${extra}':\n${contents}")
endif()

# the copyright file names the licence (MIT, which Debian's format calls
# Expat) and carries its text
execute_process(COMMAND sh -c "${DPKG_DEB} --fsys-tarfile '${deb}' | tar -xO ./usr/share/doc/magno/copyright"
  OUTPUT_VARIABLE copyright RESULT_VARIABLE rc3)
if(NOT rc3 EQUAL 0 OR NOT copyright MATCHES "\nLicense: Expat\n"
   OR NOT copyright MATCHES "Permission is hereby granted, free of charge")
  message(FATAL_ERROR "the package's copyright file does not state the MIT licence:\n${copyright}")
endif()

foreach(field "Package: magno" "Version: ${VERSION}" "Depends: [^\n]*libc6")
  if(NOT info MATCHES "\n ${field}")
    message(FATAL_ERROR "no '${field}' in the package's control:\n${info}")
  endif()
endforeach()
if(SNDFILE AND NOT info MATCHES "\n Depends: [^\n]*libsndfile1")
  message(FATAL_ERROR "built with libsndfile, but the package does not depend on it:\n${info}")
endif()

# lintian, where installed, finds no error in the package (its notes and
# warnings are shown, not failed on)
find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --no-cfg ${deb}
    OUTPUT_VARIABLE lint ERROR_VARIABLE lint_err RESULT_VARIABLE rc)
  string(REGEX MATCHALL "(^|\n)E: [^\n]*" errors "${lint}")
  if(errors OR NOT rc MATCHES "^[0-9]+$")
    message(FATAL_ERROR "lintian (status ${rc}) on ${deb}:\n${lint}${lint_err}")
  endif()
  if(NOT lint STREQUAL "")
    message("lintian:\n${lint}")
  endif()
else()
  message("no lintian on this machine: the package was not linted")
endif()
file(REMOVE_RECURSE ${DEST})
