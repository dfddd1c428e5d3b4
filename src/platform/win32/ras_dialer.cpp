// The system's remote-access service: RasDialW with a notifier, the entry's
// phonebook file, RasHangUpW, and the framed address from the projection.
#include <windows.h>
#include <ras.h>
#include <raserror.h>

#include <map>
#include <mutex>

#include "platform/dialer.h"
#include "platform/win32/wide.h"

namespace mv::platform {
namespace {

// What the notifier needs; lives until the connection is hung up.
struct DialContext {
  // Keeps the caller's notifier at a fixed address, whose pointer travels to OnDialEvent as the
  // callback id.
  DialNotifier notifier;
};

// The service calls this for each state change, with the id set in Dial. A null context or an
// empty notifier is ignored.
DWORD WINAPI OnDialEvent(ULONG_PTR callbackId, DWORD, HRASCONN, UINT, RASCONNSTATE state, DWORD error, DWORD) {
  auto* context = reinterpret_cast<DialContext*>(callbackId);
  if (context && context->notifier) context->notifier(static_cast<int>(state), static_cast<int>(error));
  return 1;  // go on receiving notifications
}

// The remote-access service wants the phonebook as a full path; the program
// names it relative to its folder.
std::wstring FullPath(const std::string& path) {
  const std::wstring w = win32::Wide(path);
  // The first call asks for the length including the NUL, and the second returns it without, so
  // success means got < n. Any failure falls back to the path as given.
  const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  return full;
}

template <std::size_t N>
void Copy(WCHAR (&to)[N], const std::string& from) {
  const std::wstring w = win32::Wide(from);
  // Truncates to N - 1 characters and always terminates: with N of 257, a 300-character name keeps
  // 256.
  const std::size_t n = std::min(w.size(), N - 1);
  std::copy_n(w.begin(), n, to);
  to[n] = L'\0';
}

class RasDialer final : public Dialer {
 public:
  // With a notifier given, RasDialW returns at once and reports progress through OnDialEvent. The
  // context stays in contexts_ until HangUp, because the service still holds its pointer; without
  // a connection handle, it is freed on return.
  int Dial(const DialParams& params, DialNotifier notifier, DialConnection& connection) override {
    RASDIALPARAMSW dial{};
    dial.dwSize = sizeof dial;
    Copy(dial.szEntryName, params.entry);
    Copy(dial.szPhoneNumber, params.phoneNumber);
    Copy(dial.szUserName, params.userName);
    Copy(dial.szPassword, params.password);
    auto context = std::make_unique<DialContext>(DialContext{std::move(notifier)});
    dial.dwCallbackId = reinterpret_cast<ULONG_PTR>(context.get());
    const std::wstring phonebook = FullPath(params.phonebook);
    HRASCONN handle = nullptr;
    // Notifier type 2 matches the signature of OnDialEvent.
    const DWORD rc = ::RasDialW(nullptr, phonebook.c_str(), &dial, 2, reinterpret_cast<LPVOID>(&OnDialEvent), &handle);
    ::SecureZeroMemory(dial.szPassword, sizeof dial.szPassword);
    connection = reinterpret_cast<DialConnection>(handle);
    if (handle) {
      std::lock_guard lock(mutex_);
      contexts_[connection] = std::move(context);
    }
    return static_cast<int>(rc);
  }

  // Waits until the service has really let go of the connection, as a new
  // dial on the same entry fails before that.
  int HangUp(DialConnection connection) override {
    const auto handle = reinterpret_cast<HRASCONN>(connection);
    const DWORD rc = ::RasHangUpW(handle);
    // Polls up to 300 times at 10 ms, about 3 s, until the status query no longer knows the
    // handle. The hang-up's own result is returned either way.
    for (int i = 0; i < 300; ++i) {
      RASCONNSTATUSW status{};
      status.dwSize = sizeof status;
      if (::RasGetConnectStatusW(handle, &status) == ERROR_INVALID_HANDLE) break;
      ::Sleep(10);
    }
    // The context is removed only after the wait, so late notifications still find it.
    std::lock_guard lock(mutex_);
    contexts_.erase(connection);
    return static_cast<int>(rc);
  }

  bool WaitForDisconnect(DialConnection connection) override {
    // Blocks with no timeout until the service signals the disconnection. Returns false when the
    // event or its registration fails.
    win32::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.Valid()) return false;
    if (::RasConnectionNotificationW(reinterpret_cast<HRASCONN>(connection), event.Get(), RASCN_Disconnection) !=
        ERROR_SUCCESS)
      return false;
    ::WaitForSingleObject(event.Get(), INFINITE);
    return true;
  }

  int SetCredentials(const std::string& phonebook, const std::string& entry,
                     const EntryCredentials& credentials) override {
    RASCREDENTIALSW cred{};
    cred.dwSize = sizeof cred;
    // A pre-shared key fills only the password field, under its own mask; otherwise the name and
    // password are both set.
    if (credentials.kind == EntryCredentials::Kind::PreSharedKey) {
      cred.dwMask = RASCM_PreSharedKey;
      Copy(cred.szPassword, credentials.secret);
    } else {
      cred.dwMask = RASCM_UserName | RASCM_Password;
      Copy(cred.szUserName, credentials.userName);
      Copy(cred.szPassword, credentials.secret);
    }
    const DWORD rc = ::RasSetCredentialsW(FullPath(phonebook).c_str(), win32::Wide(entry).c_str(), &cred,
                                          credentials.clearSaved);
    ::SecureZeroMemory(cred.szPassword, sizeof cred.szPassword);
    return static_cast<int>(rc);
  }

  std::string ErrorText(int error) override {
    // The slot beyond the 256 passed stays NUL. An unknown code gives an empty string.
    WCHAR text[257] = {};
    if (::RasGetErrorStringW(static_cast<UINT>(error), text, 256) != ERROR_SUCCESS) return {};
    return win32::Narrow(text);
  }

  std::optional<std::string> LocalAddress(DialConnection connection) override {
    RASPPPIPW ip{};
    ip.dwSize = sizeof ip;
    DWORD size = sizeof ip;
    // Empty when the PPP IP projection cannot be read or its negotiation reported an error.
    if (::RasGetProjectionInfoW(reinterpret_cast<HRASCONN>(connection), RASP_PppIp, &ip, &size) != ERROR_SUCCESS ||
        ip.dwError != 0)
      return std::nullopt;
    return win32::Narrow(ip.szIpAddress);
  }

 private:
  // Guards contexts_, which both Dial and HangUp change.
  std::mutex mutex_;
  std::map<DialConnection, std::unique_ptr<DialContext>> contexts_;
};

}  // namespace

std::shared_ptr<Dialer> CreateSystemDialer(const std::string&) { return std::make_shared<RasDialer>(); }

}  // namespace mv::platform
