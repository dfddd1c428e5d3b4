mv_fuzz_target(usr_db SOURCE usr_db_fuzz.cpp LIBS mv_login)
