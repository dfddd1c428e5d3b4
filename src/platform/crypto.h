#pragma once
// The two cryptographic operations the update needs, from a vetted library
// (OpenSSL's libcrypto here, libgcrypt in the Windows build): SHA-256 and
// the verification of an Ed25519 signature. Nothing is computed by hand.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv::crypto {

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::string_view bytes);
// The digest as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view bytes);

// True only when `signature` (64 bytes) is a valid Ed25519 signature of
// exactly `message` under `publicKey` (32 bytes, the raw key). Keys or
// signatures of another size are refused.
[[nodiscard]] bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace mv::crypto
