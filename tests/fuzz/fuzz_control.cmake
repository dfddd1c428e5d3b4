# The service's control protocol.
mv_fuzz_target(control SOURCE control_fuzz.cpp LIBS mv_control)
