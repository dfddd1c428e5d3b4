#include "platform/fs.h"

#include <atomic>
#include <string>

#include "platform/win32/wide.h"

#include <sddl.h>

// windows.h names the wide call CreateDirectory too.
#undef CreateDirectory

namespace mv::fs {
namespace {

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(win32::Wide(path).c_str()); }

}  // namespace

bool DirectoryExists(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool RegularFileExists(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool CreateDirectory(const std::string& path) {
  return ::CreateDirectoryW(win32::Wide(path).c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

std::optional<std::string> ReadFile(const std::string& path) {
  win32::Handle file(::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return std::nullopt;
  std::string bytes;
  char chunk[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    bytes.append(chunk, got);
  }
  return bytes;
}

namespace {

// Windows has no mode bits. A file that others must not read (no group or
// other bits in `mode`) gets an access list of its owner and the system
// only; any other file takes the folder's inherited rights.
bool WriteAtomic(const std::string& path, const std::string& bytes, bool ownerOnly) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp =
      path + ".tmp" + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(counter++);
  const std::wstring wtmp = win32::Wide(tmp);
  bool ok;
  {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ownerOnly && !::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;SY)",
                                                                              SDDL_REVISION_1, &descriptor, nullptr))
      return false;
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    win32::Handle file(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, ownerOnly ? &security : nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (descriptor) ::LocalFree(descriptor);
    if (!file.Valid()) return false;
    ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      DWORD wrote = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
      ok = ::WriteFile(file.Get(), bytes.data() + done, want, &wrote, nullptr) && wrote > 0;
      done += wrote;
    }
    ok = ::FlushFileBuffers(file.Get()) && ok;
  }
  if (ok && ::MoveFileExW(wtmp.c_str(), win32::Wide(path).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  ::DeleteFileW(wtmp.c_str());
  return false;
}

}  // namespace

// A file that is replaced keeps the rights it had: the new one inherits the
// folder's, which is what a file made there by hand has as well.
bool WriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
  return WriteAtomic(path, bytes, (mode & 077) == 0 && !PathExists(path));
}

bool WriteFileAtomicMode(const std::string& path, const std::string& bytes, mode_t mode) {
  return WriteAtomic(path, bytes, (mode & 077) == 0);
}

bool RemoveFile(const std::string& path) { return ::DeleteFileW(win32::Wide(path).c_str()); }

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return win32::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string DirectoryPart(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace mv::fs
