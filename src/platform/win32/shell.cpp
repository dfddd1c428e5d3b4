/*
 * Opens web addresses and wraps a few system calls. OpenUrl first asks the shell, and when the
 * shell reports 32 or less it reads the ".htm" class's open command from the classes root through
 * ClassesDefault. It then turns that command into a command line with HtmlHandlerCommand and
 * starts it with CreateProcessW. NamedMutex owns one mutex handle from Create until its
 * destructor.
 */
#include "platform/win32/shell.h"

#include <optional>

#include "platform/win32/wide.h"

#include <shellapi.h>

namespace mv::win32 {
namespace {

// The default value of a key under the classes root; nullopt when missing.
std::optional<std::wstring> ClassesDefault(const std::wstring& key) {
  // The last wchar_t of the zeroed buffer is kept out of the size given to RegGetValueW, so that
  // slot stays zero and ends the string read into buf.
  wchar_t buf[260] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

}  // namespace

std::string HtmlHandlerCommand(std::string_view command, std::string_view url) {
  std::string out(command);
  // Example: `x.exe -u "%1"` is cut before the quote to `x.exe -u `, then ' ' and the URL follow,
  // so two blanks stand before the URL. `x.exe %1` becomes `x.exe ` plus ' ' and the URL. A
  // command with no "%1" is kept whole.
  const auto quoted = out.find("\"%1");
  if (quoted != std::string::npos) {
    out.resize(quoted);
  } else if (const auto bare = out.find("%1"); bare != std::string::npos) {
    out.resize(bare);
  }
  out += ' ';
  out += url;
  return out;
}

std::string HtmlHandlerFromRegistry() {
  const auto progId = ClassesDefault(L".htm");
  if (!progId || progId->empty()) return {};
  const auto command = ClassesDefault(*progId + L"\\shell\\open\\command");
  return command ? Narrow(*command) : std::string();
}

std::intptr_t OpenUrl(const std::string& url, int showCommand) {
  const auto result = reinterpret_cast<std::intptr_t>(
      ::ShellExecuteW(nullptr, L"open", Wide(url).c_str(), nullptr, nullptr, showCommand));
  if (result > 32) return result;
  const std::string handler = HtmlHandlerFromRegistry();
  if (handler.empty()) return result;
  // Run as wide text, so an address the ANSI code page cannot hold survives.
  std::wstring line = Wide(HtmlHandlerCommand(handler, url));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = static_cast<WORD>(showCommand);
  PROCESS_INFORMATION pi{};
  // Failure gives ERROR_FILE_NOT_FOUND (2) or 0, both at most 32, so the caller reads it as a
  // failure, just as it reads the shell's own failures.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return static_cast<std::intptr_t>(::GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : 0);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 33;  // as the system's own start of a command reports success
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool& alreadyExisted) {
  HANDLE h = ::CreateMutexW(nullptr, FALSE, Wide(name).c_str());
  // This is read before the null check, so alreadyExisted is written on every path.
  alreadyExisted = ::GetLastError() == ERROR_ALREADY_EXISTS;
  if (!h) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(h));
}

NamedMutex::~NamedMutex() { ::CloseHandle(static_cast<HANDLE>(handle_)); }

void DebugOutput(std::string_view text) { ::OutputDebugStringW(Wide(text).c_str()); }

}  // namespace mv::win32
