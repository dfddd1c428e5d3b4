#pragma once
// The saved log-in, "config/usr.db": one record of 1036 bytes, no header,
// integers little-endian.
//   0    512  user name, locale bytes, zero-filled
//   512  512  remembered password as Base64 text, zero-filled (all zero
//             when the password is not remembered)
//   1024 4    log in automatically (1/0)
//   1028 4    remember password (1/0)
//   1032 4    connection type last used
// The password is only encoded, not enciphered, so the file is created
// readable by its owner only.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv::login {

inline constexpr std::size_t kRecordSize = 1036;
inline constexpr std::size_t kTextField = 512;

struct CredentialRecord {
  std::array<char, kTextField> userName{};
  std::array<char, kTextField> password{};
  std::int32_t autoLogin = 0;
  std::int32_t rememberPassword = 0;
  std::int32_t connectionType = 0;
};

// The exact file image.
std::string SerializeRecord(const CredentialRecord& r);

// What reading the file does to the record: user name, password and both
// flags are cleared, then up to 1036 bytes are laid over the record. A short
// file fills only what it holds; the connection type keeps its old value
// unless the file reaches it.
void OverlayRecord(CredentialRecord& r, std::string_view bytes);

// False (record untouched) when the file is missing or cannot be read.
[[nodiscard]] bool ReadCredentials(const std::string& path, CredentialRecord& r);
// Written whole through a temporary name; the file is always left with
// mode 0600, also when an older copy was readable by others.
[[nodiscard]] bool WriteCredentials(const std::string& path, const CredentialRecord& r);

// The saved user name and the decoded remembered password, as UTF-8 (each
// field is read up to its first zero byte).
std::string SavedUserName(const CredentialRecord& r);
std::string SavedPassword(const CredentialRecord& r);

// Rebuilds the record for a log-in: clears user name, password and both
// flags, stores the user name's locale bytes (at most 511) and, when the
// password is remembered, the Base64 text of its locale bytes. A password
// whose encoding would not fit the field (511 characters and a zero) is not
// remembered at all: a cut encoding would log in with a wrong password. The
// connection type is left alone.
void FillRecord(CredentialRecord& r, std::string_view userName, std::string_view password,
                bool autoLogin, bool rememberPassword);

// The two log-in choices while the program runs; the advanced settings may
// change them and the main window saves them back when the session closes.
std::atomic<int>& AutoLoginChoice();
std::atomic<int>& RememberPasswordChoice();

}  // namespace mv::login
