// OpenSSL's libcrypto, loaded the first time the update needs it (the
// check runs after the log-in window is up), so the program's start does not
// pay for the library. Only its headers are needed to build.
#include "platform/crypto.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>

namespace mv::crypto {
namespace {

struct CryptoApi {
  bool loaded = false;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_PKEY_new_raw_public_key) newRawPublicKey = nullptr;
  decltype(&::EVP_PKEY_free) freeKey = nullptr;
  decltype(&::EVP_MD_CTX_new) newContext = nullptr;
  decltype(&::EVP_MD_CTX_free) freeContext = nullptr;
  decltype(&::EVP_DigestVerifyInit) verifyInit = nullptr;
  decltype(&::EVP_DigestVerify) verify = nullptr;
};

template <typename F>
void Bind(void* library, const char* name, F& function, std::string& missing) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (!function && missing.empty()) missing = name;
}

CryptoApi Load() {
  CryptoApi api;
  // It stays for the rest of the process, as OpenSSL wants.
  void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    std::fprintf(stderr, "update checks fail: cannot load libcrypto.so.3: %s\n", why ? why : "unknown error");
    return api;
  }
  std::string missing;
  Bind(library, "EVP_Digest", api.digest, missing);
  Bind(library, "EVP_sha256", api.sha256, missing);
  Bind(library, "EVP_PKEY_new_raw_public_key", api.newRawPublicKey, missing);
  Bind(library, "EVP_PKEY_free", api.freeKey, missing);
  Bind(library, "EVP_MD_CTX_new", api.newContext, missing);
  Bind(library, "EVP_MD_CTX_free", api.freeContext, missing);
  Bind(library, "EVP_DigestVerifyInit", api.verifyInit, missing);
  Bind(library, "EVP_DigestVerify", api.verify, missing);
  api.loaded = missing.empty();
  if (!api.loaded) std::fprintf(stderr, "update checks fail: libcrypto.so.3 lacks %s\n", missing.c_str());
  return api;
}

// Loaded once, by whichever thread comes first; the others wait for it.
const CryptoApi& Api() {
  static const CryptoApi api = Load();
  return api;
}

std::string Hex(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest d{};
  const CryptoApi& api = Api();
  unsigned int len = 0;
  // Without the library no digest matches any published one.
  if (!api.loaded || api.digest(bytes.data(), bytes.size(), d.data(), &len, api.sha256(), nullptr) != 1 ||
      len != d.size())
    d.fill(0);
  return d;
}

std::string Sha256Hex(std::string_view bytes) {
  const CryptoApi& api = Api();
  if (!api.loaded) return {};
  return Hex(Sha256(bytes));
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) return false;
  const CryptoApi& api = Api();
  if (!api.loaded) return false;
  std::unique_ptr<EVP_PKEY, decltype(api.freeKey)> key(
      api.newRawPublicKey(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                          publicKey.size()),
      api.freeKey);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(api.freeContext)> ctx(api.newContext(), api.freeContext);
  if (!ctx || api.verifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return api.verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                    reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace mv::crypto
