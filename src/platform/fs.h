#pragma once
// File-system calls the rest of the program needs. Paths are UTF-8 and,
// unless absolute, relative to the current directory (the program folder).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/types.h>

namespace mv::fs {

bool DirectoryExists(const std::string& path);
// True for anything of that name: file, folder or other.
bool PathExists(const std::string& path);
bool RegularFileExists(const std::string& path);
[[nodiscard]] bool CreateDirectory(const std::string& path);
// A folder only its owner may enter (0700), with the folders above it as
// needed; true when it is there afterwards.
[[nodiscard]] bool CreatePrivateDirectories(const std::string& path);
// Makes `path` the process's current directory.
[[nodiscard]] bool ChangeDirectory(const std::string& path);
// The absolute, link-free form of an existing path; "" when it does not exist.
std::string CanonicalPath(const std::string& path);

// What tells one version of a regular file from another without reading
// it: which file it is, its size and its modification and change times
// (nanoseconds since 1970; the change time moves on every write and cannot
// be set back).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool operator==(const FileStamp&) const = default;
};
// nullopt when there is no regular file at the path.
std::optional<FileStamp> StampOf(const std::string& path);

// Now, on the clock of the stamps' times.
inline std::int64_t StampClockNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// File times move in steps (of up to two seconds, by file system), so a file
// written twice within one step keeps its stamp. A change time tells one
// version from the next only when it was already that much older than
// `noted`, a moment taken before the stamp was.
inline bool StampSettled(std::int64_t changed, std::int64_t noted) {
  constexpr std::int64_t kStepNs = 2'000'000'000;
  return changed + kStepNs <= noted;
}

// Whole-file read; nullopt when the file cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

// Writes the whole file through a StagedFile (platform/staged_file.h): a
// unique temporary name beside `path`, renamed into place, so a failure
// never leaves a truncated file. `mode` applies to a new file; an existing
// file keeps its mode.
[[nodiscard]] bool WriteFileAtomic(const std::string& path, const std::string& bytes,
                                   mode_t mode = 0644);

// As WriteFileAtomic, but the file always ends up with `mode`, even when an
// older file had another (files that hold secrets).
[[nodiscard]] bool WriteFileAtomicMode(const std::string& path, const std::string& bytes, mode_t mode);

[[nodiscard]] bool RemoveFile(const std::string& path);

// Opens a log for appending, emptied first with `truncate`, created with
// `mode` when missing. A link, folder, pipe or device at the name is refused
// (nullptr), so a log in a folder others can write to never leads the writes
// elsewhere. The caller closes the stream.
std::FILE* OpenLogFile(const std::string& path, bool truncate, mode_t mode = 0644);

// Full path of the running executable; empty if the system does not say.
std::string ExecutablePath();
// Everything up to and including the last "/"; "" when there is none.
std::string DirectoryPart(const std::string& path);

}  // namespace mv::fs
