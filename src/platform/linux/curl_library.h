#pragma once
// libcurl is not linked into the programs: it and its TLS, Kerberos and
// directory libraries are loaded when the first HTTP session opens, so a
// window that makes no request never pays for them. The libcurl functions
// the transport calls are defined in curl_library.cpp and forward to the
// loaded library; until it is loaded they fail as libcurl fails.
#include <string>

namespace mv::http {

// The file loaded: "libcurl.so.4", or the value of MV_CURL_LIBRARY when that
// is set (another flavour of the library, or a test of a failed load).
std::string CurlLibraryName();

// Loads the library on the first call; callers on other threads wait for
// that one load. False when it cannot be loaded or lacks a function; the
// reason is then in CurlLoadError() and was written once to standard error.
[[nodiscard]] bool LoadCurlLibrary();
std::string CurlLoadError();

}  // namespace mv::http
