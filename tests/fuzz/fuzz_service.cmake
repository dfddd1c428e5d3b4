# What the service reads back from its state folder, and the leak
# protection's table from the route tables and a server's push.
if(TARGET mv_service)
  mv_fuzz_target(tunnel_record SOURCE tunnel_record_fuzz.cpp LIBS mv_service)
  mv_fuzz_target(guard_rules SOURCE guard_rules_fuzz.cpp LIBS mv_service)
endif()
# The kernel's table of interface byte counts, read for the tunnel's state.
mv_fuzz_target(interface_traffic SOURCE interface_traffic_fuzz.cpp LIBS mv_platform)
