/*
 * Computes SHA-256 hex digests and Ed25519 signatures through OpenSSL's EVP interface. Both
 * signing entry points obtain a key and pass it to Sign, which signs the bytes in one shot and
 * returns Base64 text ending in a newline. Keys and contexts are held in unique_ptr with the
 * matching OpenSSL free function, so every early return releases them.
 */
#include "signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace mv::service {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string Base64(const unsigned char* data, std::size_t size) {
  // Room for 4 characters per started 3-byte group plus the terminating NUL that EVP_EncodeBlock
  // writes; a 64-byte signature needs 88 + 1.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::optional<std::string> Sign(std::string_view bytes, EVP_PKEY* key) {
  // Ed25519 signs the message itself, so the digest argument to DigestSignInit is null and other
  // key types are refused.
  if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return std::nullopt;
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The first call with a null buffer only reports the signature size, and the second call writes
  // the signature.
  if (EVP_DigestSign(ctx.get(), nullptr, &size, data, bytes.size()) != 1) return std::nullopt;
  std::vector<unsigned char> sig(size);
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, data, bytes.size()) != 1) return std::nullopt;
  return Base64(sig.data(), size) + "\n";
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty string stands for a failed digest.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 15];
  }
  return out;
}

std::optional<std::string> SignWithKeyFile(std::string_view bytes, const std::string& keyPath) {
  std::FILE* f = std::fopen(keyPath.c_str(), "rb");
  if (!f) return std::nullopt;
  // A file that holds no readable private key yields a null key, which Sign turns into nullopt.
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::fclose(f);
  return Sign(bytes, key.get());
}

std::string SignWithRandomKey(std::string_view bytes) {
  // The key is generated once per process on first use; if generation fails, it stays null and
  // every call returns an empty string.
  static const Key key = [] {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     &EVP_PKEY_CTX_free);
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) (void)EVP_PKEY_keygen(ctx.get(), &k);
    return Key(k, &EVP_PKEY_free);
  }();
  return Sign(bytes, key.get()).value_or(std::string());
}

}  // namespace mv::service
