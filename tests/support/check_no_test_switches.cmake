# The shipped library defines no test switch: the setters of the kernel switches, the capability
# record and the clock live in the test programs' seam (tests/support) only.
#   cmake -DNM=<nm> -DLIBRARY=<library> -P check_no_test_switches.cmake
execute_process(COMMAND ${NM} -C ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
foreach(name setSpecialisedKernels setFusedActivations overrideFp16ArithmeticForTesting setMonotonicClockForTest)
  if(symbols MATCHES "[0-9a-f]+ [TtWw] [^\n]*${name}")
    message(FATAL_ERROR "${LIBRARY} defines the test switch ${name}")
  endif()
endforeach()
