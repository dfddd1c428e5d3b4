/*
 * Checks and reads version files. The pinned Ed25519 key is parsed once from a PEM text.
 * ProveVersionFile verifies a base64 signature over the exact file bytes, and only then parses the
 * serial and SHA256 section and refuses any serial below the last one accepted. That serial is
 * kept in a setting by RememberAcceptedSerial, and MatchesPublishedHash compares a downloaded file
 * with the hex published for its name.
 */
#include "update/signed_file.h"

#include <array>

#include "app/settings.h"
#include "platform/crypto.h"
#include "platform/ini_document.h"
#include "update/update_key.h"

namespace mv::update {
namespace {

// The standard base64 alphabet; a character's position in it is its 6-bit value.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The fixed head of the DER form of an Ed25519 SubjectPublicKeyInfo; the
// 32 bytes of the key follow it.
constexpr std::array<unsigned char, 12> kEd25519KeyInfoHead = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint64_t> ParseSerial(std::string_view text) {
  // At most 19 digits always fit in 64 bits, so the loop cannot overflow; any 20-digit text is
  // refused even when its value would fit. A sign or any other character is refused.
  if (text.empty() || text.size() > 19) return std::nullopt;  // 19 digits always fit
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// Blanks are skipped anywhere. Each group of four characters gives three bytes, two with one '='
// or one with two. For example, "TWFu" gives 3 bytes and "TWE=" gives 2, and a group left
// unfinished at the end refuses the text.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  std::uint32_t group = 0;
  int inGroup = 0;
  int padding = 0;
  for (const char c : text) {
    if (IsBlank(c)) continue;
    if (c == '=') {
      // Padding only ends a group of which at least two characters stand.
      if (inGroup < 2) return std::nullopt;
      ++padding;
      ++inGroup;
      group <<= 6;
    } else {
      const auto at = kAlphabet.find(c);
      if (at == std::string_view::npos || padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(at);
      ++inGroup;
    }
    if (inGroup == 4) {
      out += static_cast<char>((group >> 16) & 0xff);
      if (padding < 2) out += static_cast<char>((group >> 8) & 0xff);
      if (padding < 1) out += static_cast<char>(group & 0xff);
      group = 0;
      inGroup = 0;
      // From now on a letter fails the padding test and an '=' fails the count test.
      if (padding > 0) padding = 3;  // nothing may follow a padded group
    }
  }
  if (inGroup != 0) return std::nullopt;
  return out;
}

// Takes the text between the two markers and decodes it, which must give exactly the 12 head bytes
// plus 32 key bytes. The head is compared byte by byte, and only the 32 key bytes are returned.
std::optional<std::string> Ed25519KeyFromPem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  const auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto body = begin + kBegin.size();
  const auto end = pem.find(kEnd, body);
  if (end == std::string_view::npos) return std::nullopt;
  const auto der = DecodeBase64(pem.substr(body, end - body));
  if (!der || der->size() != kEd25519KeyInfoHead.size() + 32) return std::nullopt;
  for (std::size_t i = 0; i < kEd25519KeyInfoHead.size(); ++i)
    if (static_cast<unsigned char>((*der)[i]) != kEd25519KeyInfoHead[i]) return std::nullopt;
  return der->substr(kEd25519KeyInfoHead.size());
}

// Parsed on the first call only. If the built-in PEM holds no Ed25519 key, the result is nullopt
// and ProveVersionFile refuses every file.
const std::optional<std::string>& PinnedUpdateKey() {
  static const std::optional<std::string> key = Ed25519KeyFromPem(kPinnedUpdateKeyPem);
  return key;
}

std::string SignatureAddress(std::string_view address) {
  const auto query = address.find_first_of("?#");
  std::string_view base = address.substr(0, query);
  const std::string_view rest = query == std::string_view::npos ? std::string_view() : address.substr(query);
  // The path starts at the first "/" after the scheme's "//", if any.
  const auto scheme = base.find("://");
  const auto hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const bool hasPath = base.find('/', hostStart) != std::string_view::npos;
  std::string out(base);
  out += hasPath ? ".sig" : "/.sig";
  out += rest;
  return out;
}

// The serial is required. A missing SHA256 section yields no hashes, so every MatchesPublishedHash
// then fails. Names and values are trimmed, and each value must be 64 hex digits, stored
// lowercase. A name may repeat only with the same value.
std::optional<Publication> ParsePublication(std::string_view fileBytes, std::string* why) {
  auto fail = [why](std::string reason) -> std::optional<Publication> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  const ini::Document doc = ini::Document::Parse(fileBytes);
  Publication p;
  const auto serial = doc.Get(kSerialSection, kSerialKey);
  if (!serial) return fail("no serial");
  const auto number = ParseSerial(*serial);
  if (!number) return fail("unreadable serial");
  p.serial = *number;
  for (const std::string& line : doc.Section(kSha256Section).value_or(std::vector<std::string>())) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) return fail("unreadable SHA256 line");
    const std::string name(ini::Trim(std::string_view(line).substr(0, eq)));
    std::string hex(ini::Trim(std::string_view(line).substr(eq + 1)));
    if (name.empty() || hex.size() != 64) return fail("unreadable SHA256 line");
    for (char& c : hex) {
      if (!IsHex(c)) return fail("unreadable SHA256 line");
      c = Lower(c);
    }
    const auto [it, added] = p.sha256.emplace(name, hex);
    if (!added && it->second != hex) return fail("two SHA256 values for " + name);
  }
  return p;
}

// The signature must decode to exactly the signature length and verify over the raw bytes before
// the file is parsed at all. A serial equal to the last accepted one passes, so a file already
// accepted can be fetched again; a lower one is refused.
Proof ProveVersionFile(std::string_view fileBytes, std::string_view signatureText,
                       const std::optional<std::string>& publicKey, std::uint64_t lastSerial) {
  Proof proof;
  if (!publicKey) {
    proof.reason = "no update key in this build";
    return proof;
  }
  const auto signature = DecodeBase64(signatureText);
  if (!signature || signature->size() != crypto::kEd25519SignatureBytes) {
    proof.reason = "unreadable signature";
    return proof;
  }
  if (!crypto::VerifyEd25519(*publicKey, fileBytes, *signature)) {
    proof.reason = "bad signature";
    return proof;
  }
  std::string why;
  auto publication = ParsePublication(fileBytes, &why);
  if (!publication) {
    proof.reason = why;
    return proof;
  }
  if (publication->serial < lastSerial) {
    proof.reason = "serial " + std::to_string(publication->serial) + " below " + std::to_string(lastSerial);
    return proof;
  }
  proof.proven = true;
  proof.publication = std::move(*publication);
  return proof;
}

std::uint64_t LastAcceptedSerial() {
  // A setting that does not read as a serial counts as 0, which accepts any serial.
  return ParseSerial(settings::ReadSetting(kSerialSetting)).value_or(0);
}

void RememberAcceptedSerial(std::uint64_t serial) {
  // Only ever raises the stored serial, never lowers it.
  if (serial > LastAcceptedSerial()) settings::WriteSetting(kSerialSetting, std::to_string(serial));
}

bool MatchesPublishedHash(const Publication& publication, const std::string& name, std::string_view bytes) {
  // A name with no published hash gives false; otherwise the file's hex digest is compared as text
  // with the stored lowercase value.
  const auto it = publication.sha256.find(name);
  return it != publication.sha256.end() && it->second == crypto::Sha256Hex(bytes);
}

}  // namespace mv::update
