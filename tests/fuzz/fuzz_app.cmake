mv_fuzz_target(autostart_entry SOURCE autostart_entry_fuzz.cpp LIBS mv_app)
