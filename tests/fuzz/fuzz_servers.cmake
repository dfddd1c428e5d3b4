mv_fuzz_target(server_entry SOURCE server_entry_fuzz.cpp LIBS mv_servers)
