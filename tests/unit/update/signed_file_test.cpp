// Proving a version file: its signature under the pinned key, its serial,
// its list of SHA-256 values; and the small readers around them. The files
// and signatures are fixed here (made once with the test key), so the same
// table runs against each system's crypto library.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"
#include "update/signed_file.h"

namespace mv::update {
namespace {

// The Ed25519 public key whose private half signed every fixed signature in this file.
constexpr const char* kTestKeyPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAYNybfYpeDnLV7MVCLP5KpEocKQDSSP6iqF+CjbbTO/w=\n-----END PUBLIC KEY-----\n";
// Right length, but an X25519 key: not one to check signatures with.
constexpr const char* kX25519KeyPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEA2TzaOb1hC53BHns5SaY4bLK5gV8tLplNhCkcPMQsRlo=\n-----END PUBLIC KEY-----\n";

constexpr const char* kHash = "fdcdc86655fd7f509cbd770c9f65a4a88d38fb29dbe1124891767ac48ab66b3d";  // "program 1.1"
// A second well-formed 64-digit value, different from kHash, used to give one file two hashes.
constexpr const char* kHashReversed = "d3b66ba84ca7671984211ebd92bf83d88a4a56f9c077dbc905f7df55668cdcdf";
// The sections before [SHA256], shared by the malformed cases so that only the lines after it
// differ.
const std::string kHead = "[URL]\nloginURL=abc\n[UPDATE]\nmarevo=1.1\n";
const std::string kGood = kHead + "[SHA256]\nmarevo=" + kHash + "\n[SERIAL]\nserial=7\n";
// Signs exactly the bytes of kGood, so any change to the file, even one added newline, must fail.
constexpr const char* kGoodSignature =
    "rK/Z/c2I9Poiw9Kwutbkb2kIPRxAarOKPyfzdRgegyXAKCHjTKxaUE7DuRd95YC9rfdXInbyNtxYMu6J6nmABA==";

// Gives the raw key bytes, which KeysAndSignatureAddresses shows to be 32.
std::string Key() { return *Ed25519KeyFromPem(kTestKeyPem); }

TEST(VersionProof, WhatIsProvenAndWhy) {
  std::string oneByte = kGood;
  // find("1.1") points at the first '1', and +2 reaches the second, so the text becomes 1.2 at the
  // same length.
  oneByte[kGood.find("1.1") + 2] = '2';  // marevo=1.2
  struct Case {
    std::string name;
    std::string file;
    std::string signature;
    std::uint64_t lastSerial;
    std::string reason;  // empty: proven
  };
  // Each malformed file has its own valid signature, so its failure comes from reading the
  // contents rather than from the signature; the case with lastSerial 7 proves that an equal
  // serial is accepted, while 8 is refused.
  const Case cases[] = {
      {"good", kGood, kGoodSignature, 0, ""},
      {"good, signature with a line break", kGood, std::string(kGoodSignature) + "\r\n", 7, ""},
      {"signature missing", kGood, "", 0, "unreadable signature"},
      {"signature not Base64", kGood, "not a signature!", 0, "unreadable signature"},
      {"signature cut short", kGood, std::string(kGoodSignature).substr(0, 84), 0, "unreadable signature"},
      {"wrong key", kGood, "Tvs7hU6Tr+6u45ij3ouX1XXFcCQvf7lLChNCZDgx39hHFYcAbZVuI9cjCU+FB8/Nx/sY5m4YbJiiNSMDKz6qDw==", 0,
       "bad signature"},
      {"one byte changed", oneByte, kGoodSignature, 0, "bad signature"},
      {"one byte added", kGood + "\n", kGoodSignature, 0, "bad signature"},
      {"lower serial", kGood, kGoodSignature, 8, "serial 7 below 8"},
      {"unknown section", kGood + "[FUTURE]\nnext=1\n",
       "1pjPbr7qCE0nZre5SSfYFq8Wwx9sgUr9SC3kzqxBoxKIxVKD5AzbsPiy0G//gBjwLMuevAt3Bv7fuL3o0tzZAw==", 7, ""},
      {"hash of 63 digits", kHead + "[SHA256]\nmarevo=" + std::string(kHash).substr(0, 63) + "\n[SERIAL]\nserial=7\n",
       "rfZ8D8mNEOgy7MUFV1eR16NBFyaigv9PASToo4YJ0biuigTl/NYSAiLLvpNStN6fi995i3F/+Mg0d272olkdDQ==", 0,
       "unreadable SHA256 line"},
      {"hash line without value", kHead + "[SHA256]\nmarevo\n[SERIAL]\nserial=7\n",
       "FdjPTPL+xjaX8j9JfxKs85OG1un66EYt4zCTJltNkEQmsZVebiBX2F4luyCw77ZWIMwZYDZfXH/+7kfuCotoAg==", 0,
       "unreadable SHA256 line"},
      {"two hashes for one file",
       kHead + "[SHA256]\nmarevo=" + kHash + "\nmarevo=" + std::string(kHashReversed) + "\n[SERIAL]\nserial=7\n",
       "0ksSjqLOYMsu4WqXUZCjBA5jHCvNBT0sUS81vWbzseXEd3uqPjevDXsq3txYH51Jqq6M9VOqsabAZen0mFAWBg==", 0,
       "two SHA256 values for marevo"},
      {"serial not a number", kHead + "[SHA256]\nmarevo=" + kHash + "\n[SERIAL]\nserial=7a\n",
       "DIfnLyvcFyKe++RmrLWuERmlqFTVhuTQOl120ynsE9EyAce1V9qCmNFUKRVMT8Kntiu4N0L/egqZ9K9VnIIHDw==", 0, "unreadable serial"},
      {"serial negative", kHead + "[SHA256]\nmarevo=" + kHash + "\n[SERIAL]\nserial=-7\n",
       "JMxsW7PZ6aJHZtOf6OvL7Jr8qRgt7b72GdOFOPi+3HtfaACuWlKTmjime3KEktbEag8/s9HZug4SZpMGdHThBw==", 0, "unreadable serial"},
      {"serial missing", kHead + "[SHA256]\nmarevo=" + kHash + "\n",
       "mkPwn1Vfzi0o+fbgMyA+ktoB7q5i69EXQKqNxM88FvfG/KegXDaZtut29nSM7F1iVqZfnTwNZ752oHTQeNyWCQ==", 0, "no serial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Proof p = ProveVersionFile(c.file, c.signature, Key(), c.lastSerial);
    EXPECT_EQ(p.proven, c.reason.empty());
    EXPECT_EQ(p.reason, c.reason);
    if (p.proven) {
      // The serial comes from the file, so it is 7 whatever lastSerial was.
      EXPECT_EQ(p.publication.serial, 7u);
    }
  }
  // A build without a usable key accepts nothing.
  EXPECT_FALSE(ProveVersionFile(kGood, kGoodSignature, std::nullopt, 0).proven);
  // Thirty-one bytes is one short of an Ed25519 key, so a key of the wrong length is refused
  // rather than used.
  EXPECT_FALSE(ProveVersionFile(kGood, kGoodSignature, std::string(31, 'k'), 0).proven);
}

TEST(VersionProof, PublishedHashesDecideWhichBytesAreTheFile) {
  const Proof p = ProveVersionFile(kGood, kGoodSignature, Key(), 0);
  ASSERT_TRUE(p.proven);
  // The given bytes are hashed and compared with the value listed for that name, so empty bytes or
  // an unlisted name give false.
  EXPECT_TRUE(MatchesPublishedHash(p.publication, "marevo", "program 1.1"));
  EXPECT_FALSE(MatchesPublishedHash(p.publication, "marevo", "program 1.2"));
  EXPECT_FALSE(MatchesPublishedHash(p.publication, "marevo", ""));
  EXPECT_FALSE(MatchesPublishedHash(p.publication, "mvupdate", "program 1.1"));  // listed nowhere
  // Hex digits in either case name the same hash.
  std::string upper = kHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 18446744073709551615 is the largest 64-bit unsigned value, so the refusal comes from the digit
  // count and not from an overflow.
  const auto q = ParsePublication("[SHA256]\nmarevo=" + upper + "\n[SERIAL]\nserial=18446744073709551615\n");
  EXPECT_FALSE(q.has_value());  // 20 digits: more than a serial may have
  // Lowercase section names and spaces around the name and "=" are accepted, and 19 digits still
  // fit.
  const auto r = ParsePublication("[sha256]\n marevo = " + upper + "\n[serial]\nserial=1234567890123456789\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->serial, 1234567890123456789u);
  EXPECT_TRUE(MatchesPublishedHash(*r, "marevo", "program 1.1"));
}

TEST(VersionProof, KeysAndSignatureAddresses) {
  ASSERT_TRUE(Ed25519KeyFromPem(kTestKeyPem).has_value());
  EXPECT_EQ(Ed25519KeyFromPem(kTestKeyPem)->size(), 32u);
  EXPECT_FALSE(Ed25519KeyFromPem(kX25519KeyPem).has_value());
  // The body is valid Base64 but decodes to three bytes, far short of a key.
  EXPECT_FALSE(Ed25519KeyFromPem("-----BEGIN PUBLIC KEY-----\nYWJj\n-----END PUBLIC KEY-----\n").has_value());
  EXPECT_FALSE(Ed25519KeyFromPem(std::string(kTestKeyPem).substr(0, 60)).has_value());
  // The build always pins a usable key.
  EXPECT_TRUE(PinnedUpdateKey().has_value());

  // ".sig" is appended to the path and goes before any query; an address with no path gets
  // "/.sig", and a trailing slash is kept.
  const std::pair<std::string, std::string> addresses[] = {
      {"127.0.0.1:8080/version.ini", "127.0.0.1:8080/version.ini.sig"},
      {"127.0.0.1:8080", "127.0.0.1:8080/.sig"},
      {"http://host", "http://host/.sig"},
      {"https://host/v2/version.ini?x=1", "https://host/v2/version.ini.sig?x=1"},
      {"host/", "host/.sig"},
  };
  for (const auto& [address, signature] : addresses) EXPECT_EQ(SignatureAddress(address), signature) << address;
}

TEST(VersionProof, Base64) {
  // Whitespace anywhere is skipped, "=" may only end the last group, and characters outside the
  // standard alphabet are refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::string()},
      {"YWJj", std::string("abc")},
      {"YWI=", std::string("ab")},
      {"YQ==", std::string("a")},
      {"Y W\r\nJj\n", std::string("abc")},
      {"YWJ", std::nullopt},       // cut group
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YWJj", std::nullopt},  // nothing after padding
      {"YW=j", std::nullopt},
      {"YW-j", std::nullopt},      // not the standard alphabet
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(DecodeBase64(text), bytes) << text;
}

TEST(VersionProof, Sha256OfTheSystemLibrary) {
  // The standard SHA-256 values for "abc" and for empty input, checking the library the build
  // links against.
  EXPECT_EQ(crypto::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace mv::update
