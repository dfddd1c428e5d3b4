# Readers of everything the network layer takes from outside.
mv_fuzz_target(net_answers SOURCE net_answers_fuzz.cpp LIBS mv_net)
mv_fuzz_target(service_data SOURCE service_data_fuzz.cpp LIBS mv_service_core)
mv_fuzz_target(version_file SOURCE version_file_fuzz.cpp LIBS mv_update)
mv_fuzz_target(http_wire SOURCE http_wire_fuzz.cpp LIBS mv_http_transport)
mv_fuzz_target(update_proof SOURCE update_proof_fuzz.cpp LIBS mv_update)
