# Copies res/ beside the programs (the data folders and skin.sk). Dialog
# templates, icons and the Windows resources are compiled into the programs
# and stay behind. User state in the build folder (config.ini, usr.db, logs)
# is left alone because res/ holds none of it.
file(GLOB entries RELATIVE ${SRC} ${SRC}/*)
foreach(e ${entries})
  if(e STREQUAL "ui" OR e STREQUAL "icons" OR e STREQUAL "windows")
    continue()
  endif()
  file(COPY ${SRC}/${e} DESTINATION ${DST})
endforeach()
# The VPN's certificate authority, when the build names one.
if(CA)
  file(COPY_FILE ${CA} ${DST}/openvpn/ca.crt ONLY_IF_DIFFERENT)
endif()
