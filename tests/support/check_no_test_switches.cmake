# The shipped library defines no test switch: the kernel switches' and the capability record's
# setters live in the test programs' seam (tests/support) only.
#   cmake -DNM=<nm> -DLIBRARY=<library> -P check_no_test_switches.cmake
execute_process(COMMAND ${NM} -C ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
foreach(name setSpecialisedKernels setFusedActivations overrideFp16ArithmeticForTesting)
  if(symbols MATCHES "[0-9a-f]+ [TtWw] [^\n]*${name}")
    message(FATAL_ERROR "${LIBRARY} defines the test switch ${name}")
  endif()
endforeach()
