// The process list from a Toolhelp snapshot.
#include "platform/process_list.h"

#include "platform/win32/wide.h"

#include <tlhelp32.h>

namespace mv::proc {
namespace {

// The full path of a running process; "" when it may not be asked.
std::wstring PathOf(DWORD pid) {
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.Valid()) return {};
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process.Get(), 0, buf.data(), &size)) return {};
  buf.resize(size);
  return buf;
}

template <typename Match>
pid_t FindProcess(Match match) {
  win32::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.Valid()) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.Get(), &e); more; more = ::Process32NextW(snap.Get(), &e)) {
    if (e.th32ProcessID != 0 && match(e)) return static_cast<pid_t>(e.th32ProcessID);
  }
  return 0;
}

}  // namespace

// The snapshot names the executable without its folder; the comparison is
// exact, as elsewhere.
pid_t FindProcessByName(const std::string& name) {
  const std::wstring wanted = win32::Wide(name);
  return FindProcess([&wanted](const PROCESSENTRY32W& e) { return wanted == e.szExeFile; });
}

// File names on Windows do not depend on case, and either separator may be used.
pid_t FindProcessByPath(const std::string& path) {
  std::wstring wanted = win32::Wide(path);
  for (auto& c : wanted)
    if (c == L'/') c = L'\\';
  const std::size_t slash = wanted.rfind(L'\\');
  const std::wstring base = slash == std::wstring::npos ? wanted : wanted.substr(slash + 1);
  return FindProcess([&](const PROCESSENTRY32W& e) {
    if (::CompareStringOrdinal(base.c_str(), -1, e.szExeFile, -1, TRUE) != CSTR_EQUAL) return false;
    const std::wstring full = PathOf(e.th32ProcessID);
    return !full.empty() && ::CompareStringOrdinal(full.c_str(), -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL;
  });
}

}  // namespace mv::proc
