/*
 * Wraps libgcrypt for SHA-256 hashing, its lowercase hex form and Ed25519 signature checks. Each
 * entry first goes through Ready, which checks the library version and finishes its setup once;
 * Sexp frees each built S-expression when it leaves scope, also on early returns.
 */
#include "platform/crypto.h"

#include <gcrypt.h>

namespace mv::crypto {
namespace {

// The library is set up once, before its first use, from any thread.
bool Ready() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    // Secure memory is turned off before setup is marked finished, so later calls see a completed
    // initialization.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest d{};
  if (Ready()) gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), bytes.data(), bytes.size());
  return d;
}

std::string Sha256Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : Sha256(bytes)) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes || !Ready()) return false;
  // The %b format takes its length as an int, so a longer message cannot be passed.
  if (message.size() > 0x7fffffff) return false;
  Sexp key, sig, data;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0)
    return false;
  // The signature is split: the first 32 bytes go in as r, the next 32 as s.
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0)
    return false;
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

}  // namespace mv::crypto
