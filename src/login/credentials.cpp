/*
 * Reads and writes a fixed-size credential record: a user name field, a password field, then three
 * little-endian 32-bit integers. The password is stored in Base64 of its locale encoding, and
 * names and passwords are converted between the locale's encoding and UTF-8. OverlayRecord accepts
 * input of any length. ReadCredentials and WriteCredentials move the record to and from a file.
 * Two process-wide atomics hold the dialog's current choices.
 */
#include "login/credentials.h"

#include <algorithm>
#include <cstring>

#include "login/base64.h"
#include "platform/fs.h"
#include "platform/text_codec.h"

namespace mv::login {
namespace {

// Layout: user name at 0, password at kTextField, then the auto-login, remember-password and
// connection-type integers, 4 bytes apart.
constexpr std::size_t kPasswordOffset = kTextField;
constexpr std::size_t kAutoOffset = 2 * kTextField;
constexpr std::size_t kRememberOffset = kAutoOffset + 4;
constexpr std::size_t kTypeOffset = kRememberOffset + 4;

void PutInt(std::string& out, std::size_t at, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  // Lowest byte first: 1 is stored as 01 00 00 00.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(u >> (8 * i) & 0xFF);
}

// Lays the bytes that exist over the little-endian integer.
void GetInt(std::string_view in, std::size_t at, std::int32_t& v) {
  // Starts from v's current value, so input that ends after two of the four bytes replaces only
  // the low two bytes.
  auto u = static_cast<std::uint32_t>(v);
  for (std::size_t i = 0; i < 4 && at + i < in.size(); ++i) {
    u &= ~(0xFFu << (8 * i));
    u |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  v = static_cast<std::int32_t>(u);
}

std::string_view UpToZero(const std::array<char, kTextField>& field) {
  // With no zero, the whole field is the text.
  const auto end = std::find(field.begin(), field.end(), '\0');
  return {field.data(), static_cast<std::size_t>(end - field.begin())};
}

void CopyField(std::array<char, kTextField>& field, std::string_view bytes, std::size_t at) {
  // Input that ends before this field leaves it as the caller left it.
  if (at >= bytes.size()) return;
  const std::size_t n = std::min(kTextField, bytes.size() - at);
  std::memcpy(field.data(), bytes.data() + at, n);
}

}  // namespace

std::string SerializeRecord(const CredentialRecord& r) {
  std::string out(kRecordSize, '\0');
  // The whole arrays are copied, bytes after the terminator included.
  std::memcpy(out.data(), r.userName.data(), kTextField);
  std::memcpy(out.data() + kPasswordOffset, r.password.data(), kTextField);
  PutInt(out, kAutoOffset, r.autoLogin);
  PutInt(out, kRememberOffset, r.rememberPassword);
  PutInt(out, kTypeOffset, r.connectionType);
  return out;
}

void OverlayRecord(CredentialRecord& r, std::string_view bytes) {
  r.userName.fill('\0');
  r.password.fill('\0');
  // connectionType is not reset, so input too short to reach it keeps its previous value.
  r.autoLogin = 0;
  r.rememberPassword = 0;
  // Bytes past one record are ignored.
  bytes = bytes.substr(0, std::min(bytes.size(), kRecordSize));
  CopyField(r.userName, bytes, 0);
  CopyField(r.password, bytes, kPasswordOffset);
  GetInt(bytes, kAutoOffset, r.autoLogin);
  GetInt(bytes, kRememberOffset, r.rememberPassword);
  GetInt(bytes, kTypeOffset, r.connectionType);
}

bool ReadCredentials(const std::string& path, CredentialRecord& r) {
  // r is left untouched when there is no regular file or it cannot be read.
  if (!fs::RegularFileExists(path)) return false;
  const auto bytes = fs::ReadFile(path);
  if (!bytes) return false;
  OverlayRecord(r, *bytes);
  return true;
}

bool WriteCredentials(const std::string& path, const CredentialRecord& r) {
  // Written atomically, readable and writable by the owner only.
  return fs::WriteFileAtomicMode(path, SerializeRecord(r), 0600);
}

std::string SavedUserName(const CredentialRecord& r) { return codec::LocaleToUtf8(UpToZero(r.userName)); }

std::string SavedPassword(const CredentialRecord& r) {
  // Only the text before the first zero byte is decoded.
  return codec::LocaleToUtf8(Base64().Decode(UpToZero(r.password)));
}

void FillRecord(CredentialRecord& r, std::string_view userName, std::string_view password,
                bool autoLogin, bool rememberPassword) {
  r.userName.fill('\0');
  r.password.fill('\0');
  const std::string name = codec::Utf8ToLocale(userName);
  // At most kTextField - 1 bytes are kept, so a zero always ends the name.
  std::memcpy(r.userName.data(), name.data(), std::min(name.size(), kTextField - 1));
  if (rememberPassword) {
    const std::string encoded = Base64().Encode(codec::Utf8ToLocale(password));
    // An encoding that does not fit with a terminating zero leaves the password field empty, while
    // rememberPassword is still set to 1.
    if (encoded.size() < kTextField) std::memcpy(r.password.data(), encoded.data(), encoded.size());
  }
  // connectionType keeps whatever value r already had.
  r.autoLogin = autoLogin ? 1 : 0;
  r.rememberPassword = rememberPassword ? 1 : 0;
}

std::atomic<int>& AutoLoginChoice() {
  // A single counter for the whole process, starting at 0 and readable from any thread.
  static std::atomic<int> v{0};
  return v;
}

std::atomic<int>& RememberPasswordChoice() {
  static std::atomic<int> v{0};
  return v;
}

}  // namespace mv::login
