#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <filesystem>

#include "login/base64.h"
#include "login/credentials.h"
#include "test_support.h"

namespace mv::login {
namespace {

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C.UTF-8");
    std::filesystem::create_directory("config");
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
  test::TempDir dir_;
};

// The record built by hand, byte by byte.
std::string Image(const std::string& name, const std::string& pwText, std::uint8_t autoLogin,
                  std::uint8_t remember, std::uint8_t type) {
  std::string img(1036, '\0');
  img.replace(0, name.size(), name);
  img.replace(512, pwText.size(), pwText);
  img[1024] = static_cast<char>(autoLogin);
  img[1028] = static_cast<char>(remember);
  img[1032] = static_cast<char>(type);
  return img;
}

TEST_F(Credentials, RecordLayout) {
  struct Case {
    const char* name;
    const char* password;
    bool autoLogin;
    bool remember;
    std::string image;
  } cases[] = {
      {"alice", "secret", true, true, Image("alice", "c2VjcmV0", 1, 1, 4)},
      {"alice", "secret", false, false, Image("alice", "", 0, 0, 4)},
      {"用户", "密码", false, true, Image("用户", "5a+G56CB", 0, 1, 4)},
  };
  for (const auto& c : cases) {
    CredentialRecord r;
    r.connectionType = 4;
    FillRecord(r, c.name, c.password, c.autoLogin, c.remember);
    EXPECT_EQ(SerializeRecord(r), c.image) << c.name;
    EXPECT_EQ(SavedUserName(r), c.name);
    EXPECT_EQ(SavedPassword(r), c.remember ? c.password : "");
  }
  // A negative connection type is stored as its 32-bit two's complement.
  CredentialRecord r;
  r.connectionType = -2;
  EXPECT_EQ(SerializeRecord(r).substr(1032), "\xFE\xFF\xFF\xFF");
}

TEST_F(Credentials, FillClearsOldValuesAndKeepsConnectionType) {
  CredentialRecord r;
  r.connectionType = 5;
  FillRecord(r, "a-much-longer-name", "a-much-longer-password", true, true);
  FillRecord(r, "bob", "pw", false, false);
  EXPECT_EQ(SerializeRecord(r), Image("bob", "", 0, 0, 5));
}

TEST_F(Credentials, LongPasswordsAcrossLinesAndOverflow) {
  // 100 bytes encode to two lines with "\r\n"; they still decode.
  const std::string longPw(100, 'p');
  CredentialRecord r;
  FillRecord(r, "u", longPw, true, true);
  EXPECT_NE(std::string(r.password.data()).find("\r\n"), std::string::npos);
  EXPECT_EQ(SavedPassword(r), longPw);

  // The largest password whose text still leaves a zero in the field, and
  // the first one that does not fit: that one is not remembered at all.
  std::size_t fits = 0;
  for (std::size_t n = 300; n < 420; ++n)
    if (Base64().Encode(std::string(n, 'x')).size() < 512) fits = n;
  FillRecord(r, "u", std::string(fits, 'x'), true, true);
  EXPECT_EQ(SavedPassword(r), std::string(fits, 'x'));
  FillRecord(r, "u", std::string(fits + 1, 'x'), true, true);
  EXPECT_EQ(SavedPassword(r), "");
  EXPECT_EQ(r.rememberPassword, 1);

  // User names are cut to 511 bytes so the field keeps its zero.
  FillRecord(r, std::string(600, 'n'), "", false, false);
  EXPECT_EQ(SavedUserName(r), std::string(511, 'n'));
}

TEST_F(Credentials, WriteIsPrivateAndWhole) {
  CredentialRecord r;
  r.connectionType = 3;
  FillRecord(r, "carol", "pw", true, true);
  ASSERT_TRUE(WriteCredentials("config/usr.db", r));
  EXPECT_EQ(test::ReadBytes("config/usr.db"), SerializeRecord(r));
  struct stat st {};
  ASSERT_EQ(::stat("config/usr.db", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rewrite replaces the whole file, leaves no temporary file, and takes
  // the password out of reach of others even when an older copy was not.
  ASSERT_EQ(::chmod("config/usr.db", 0644), 0);
  FillRecord(r, "d", "", false, false);
  ASSERT_TRUE(WriteCredentials("config/usr.db", r));
  EXPECT_EQ(test::ReadBytes("config/usr.db"), Image("d", "", 0, 0, 3));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("config"), {}), 1);
  ASSERT_EQ(::stat("config/usr.db", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No folder: the write fails and nothing is made.
  EXPECT_FALSE(WriteCredentials("missing/usr.db", r));
}

TEST_F(Credentials, ReadingOverlaysWhatTheFileHolds) {
  CredentialRecord before;
  FillRecord(before, "old", "old", true, true);
  before.connectionType = 5;

  struct Case {
    std::string file;
    const char* name;
    const char* password;
    int autoLogin;
    int remember;
    int type;
    const char* why;
  } cases[] = {
      {Image("erin", "cHc=", 1, 1, 4), "erin", "pw", 1, 1, 4, "whole record"},
      {Image("erin", "cHc=", 1, 1, 4) + std::string(500, 'x'), "erin", "pw", 1, 1, 4, "longer file"},
      {Image("erin", "cHc=", 1, 1, 4).substr(0, 516), "erin", "pw", 0, 0, 5, "short file"},
      {Image("erin", "", 1, 1, 4).substr(0, 1030), "erin", "", 1, 1, 5, "cut in a flag"},
      {"", "", "", 0, 0, 5, "empty file"},
  };
  for (const auto& c : cases) {
    test::WriteBytes("config/usr.db", c.file);
    CredentialRecord r = before;
    ASSERT_TRUE(ReadCredentials("config/usr.db", r)) << c.why;
    EXPECT_EQ(SavedUserName(r), c.name) << c.why;
    EXPECT_EQ(SavedPassword(r), c.password) << c.why;
    EXPECT_EQ(r.autoLogin, c.autoLogin) << c.why;
    EXPECT_EQ(r.rememberPassword, c.remember) << c.why;
    EXPECT_EQ(r.connectionType, c.type) << c.why;
  }

  // Missing file or a folder of that name: the record stays as it was.
  std::filesystem::remove("config/usr.db");
  CredentialRecord r = before;
  EXPECT_FALSE(ReadCredentials("config/usr.db", r));
  std::filesystem::create_directory("config/usr.db");
  EXPECT_FALSE(ReadCredentials("config/usr.db", r));
  EXPECT_EQ(SerializeRecord(r), SerializeRecord(before));
}

}  // namespace
}  // namespace mv::login
