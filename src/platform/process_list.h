#pragma once
// Looking up running processes (the system's process list).
#include <sys/types.h>

#include <string>

namespace mv::proc {

// The id of the first running process whose executable name is exactly
// `name` (case-sensitive, without folder), 0 when none runs or the list
// cannot be read.
pid_t FindProcessByName(const std::string& name);

// The id of a running process started from the executable at `path`
// (absolute), 0 when none.
pid_t FindProcessByPath(const std::string& path);

}  // namespace mv::proc
