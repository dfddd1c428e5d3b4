mv_fuzz_target(dialup SOURCE dialup_fuzz.cpp LIBS mv_platform)
