# Capture the simulated recorder's demo cassette into a fresh image,
# DIR/demo.tap. The tool reads a name that begins with "/" as an option,
# so it is given the name relative to DIR.
file(REMOVE "${DIR}/demo.tap")
execute_process(COMMAND "${SIM}" R demo.tap WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "magno-sim R exited with ${rc}")
endif()
if(NOT EXISTS "${DIR}/demo.tap")
  message(FATAL_ERROR "no image was written")
endif()
message(STATUS "demo image: ${DIR}/demo.tap")
