#pragma once
// How program files are named on this system: "marevo" MV_EXE_SUFFIX is the
// file name of the program "marevo".
#ifdef _WIN32
#define MV_EXE_SUFFIX ".exe"
#else
#define MV_EXE_SUFFIX ""
#endif
