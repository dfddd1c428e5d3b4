// The saved log-in record and the remembered password's codec, fed with any
// file content.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "login/base64.h"
#include "login/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  mv::login::CredentialRecord r;
  // The bytes are laid over an empty record whatever their length, yet serializing must still give
  // exactly the fixed record size.
  mv::login::OverlayRecord(r, bytes);
  (void)mv::login::SavedUserName(r);
  (void)mv::login::SavedPassword(r);
  if (mv::login::SerializeRecord(r).size() != mv::login::kRecordSize) std::abort();

  const mv::login::Base64 b64;
  std::size_t produced = 0;
  // Decoding junk reports its output length, which must match the string and never exceed the
  // input.
  const std::string decoded = b64.Decode(bytes, &produced);
  if (decoded.size() != produced || decoded.size() > bytes.size()) std::abort();
  // Any bytes survive an encode and decode unchanged.
  if (b64.Decode(b64.Encode(bytes)) != bytes) std::abort();
  return 0;
}
