# What the command line reads back from its folder.
if(TARGET mv_cli)
  mv_fuzz_target(last_login SOURCE last_login_fuzz.cpp LIBS mv_cli)
endif()
