#pragma once
// Proof that a version file comes from the service: a detached Ed25519
// signature over its exact bytes (published at the file's address + ".sig"
// as Base64 text), checked against the key pinned into the build, and a
// serial that never goes back. The proven file also names the SHA-256 of
// every published file:
//
//   [SHA256]
//   marevo=<64 hex digits>
//   [SERIAL]
//   serial=<decimal, grows with every publication>
//
// Readers that do not know these sections ignore them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mv::update {

inline constexpr const char* kSha256Section = "SHA256";
inline constexpr const char* kSerialSection = "SERIAL";
inline constexpr const char* kSerialKey = "serial";
// The setting that remembers the serial of the last version file accepted.
inline constexpr const char* kSerialSetting = "update_serial";

// Standard Base64 with "=" padding; blanks and line breaks are skipped.
// nullopt for any other character, misplaced padding or a cut group.
std::optional<std::string> DecodeBase64(std::string_view text);

// The raw 32 bytes of an Ed25519 key in a PEM "PUBLIC KEY" block.
std::optional<std::string> Ed25519KeyFromPem(std::string_view pem);

// The key the build pins (-DMV_UPDATE_KEY); nullopt when that file held no
// usable key, in which case no version file is ever accepted.
const std::optional<std::string>& PinnedUpdateKey();

// Where the signature of the version file at `address` is published: the
// address with ".sig" after its path ("/.sig" for a bare host), before any
// query.
std::string SignatureAddress(std::string_view address);

// What a version file says about its publication.
struct Publication {
  std::uint64_t serial = 0;
  std::map<std::string, std::string> sha256;  // name as in UPDATE -> lowercase hex
};

// Reads [SHA256] and [SERIAL]. nullopt, with the reason in `why`, when the
// serial is missing or not a plain decimal number, or a hash line is not
// "<name>=<64 hex digits>" or names a file twice with different hashes.
std::optional<Publication> ParsePublication(std::string_view fileBytes, std::string* why = nullptr);

// The outcome of proving a version file; `reason` goes to the log.
struct Proof {
  bool proven = false;
  std::string reason;
  Publication publication;
};

// Proves `fileBytes` with the Base64 `signatureText` under `publicKey`
// (raw), then reads its publication and holds its serial against
// `lastSerial` (a lower one is refused, the same one accepted).
Proof ProveVersionFile(std::string_view fileBytes, std::string_view signatureText,
                       const std::optional<std::string>& publicKey, std::uint64_t lastSerial);

// The serial of the last accepted version file, from the settings (0 when
// none was ever accepted), and its update.
std::uint64_t LastAcceptedSerial();
void RememberAcceptedSerial(std::uint64_t serial);

// Whether `bytes` are the file the publication lists as `name`.
bool MatchesPublishedHash(const Publication& publication, const std::string& name, std::string_view bytes);

}  // namespace mv::update
