# Parsers of the tunnel engine and its route helper.
mv_fuzz_target(route_line SOURCE route_line_fuzz.cpp LIBS mv_platform)
mv_fuzz_target(openvpn_text SOURCE openvpn_text_fuzz.cpp LIBS mv_tunnel)
