#pragma once
// How the stand-in service signs what it publishes: SHA-256 of the release
// files and an Ed25519 signature (Base64) over the exact bytes of a version
// file, with OpenSSL.
#include <optional>
#include <string>
#include <string_view>

namespace mv::service {

std::string Sha256Hex(std::string_view bytes);

// The Base64 text of the signature of `bytes` with the private key in the
// PEM file `keyPath`; nullopt when the key cannot be read or is no Ed25519 key.
std::optional<std::string> SignWithKeyFile(std::string_view bytes, const std::string& keyPath);

// The same with a key made up once per process (the "wrong key").
std::string SignWithRandomKey(std::string_view bytes);

}  // namespace mv::service
