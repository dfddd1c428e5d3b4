# Copies res/ beside the programs: the data folders and skin.sk. Existing
# user state (config.ini, usr.db, logs) in the build folder is left alone.
file(GLOB entries RELATIVE ${SRC} ${SRC}/*)
foreach(e ${entries})
  if(e STREQUAL "ui" OR e STREQUAL "icons")
    continue()
  endif()
  if(IS_DIRECTORY ${SRC}/${e})
    file(COPY ${SRC}/${e} DESTINATION ${DST})
  else()
    file(COPY ${SRC}/${e} DESTINATION ${DST})
  endif()
endforeach()
