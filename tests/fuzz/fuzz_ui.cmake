if(MV_BUILD_UI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Network)
  mv_fuzz_target(desktop_entry SOURCE desktop_entry_fuzz.cpp LIBS mv_ui)
endif()
