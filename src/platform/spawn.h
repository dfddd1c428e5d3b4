#pragma once
// Starting a program that lives on after its starter: no shell, its own
// working directory (the starter's never changes), no inherited descriptors
// beyond standard input (from /dev/null), output and error.
#include <sys/types.h>

#include <string>
#include <vector>

namespace mv::proc {

// Starts `program` (a path; relative paths count from `workingDir`) with
// `args` (not including the program itself) in `workingDir`. The program is
// not a child of the caller, so nobody has to wait for it. Returns 0 and its
// id in `pid`, or the errno of the failing step (for example ENOENT when the
// program or the folder does not exist).
[[nodiscard]] int StartDetached(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workingDir, pid_t* pid = nullptr);

}  // namespace mv::proc
