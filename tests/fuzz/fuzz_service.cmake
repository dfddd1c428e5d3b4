# What the service reads back from its state folder.
if(TARGET mv_service)
  mv_fuzz_target(tunnel_record SOURCE tunnel_record_fuzz.cpp LIBS mv_service)
endif()
