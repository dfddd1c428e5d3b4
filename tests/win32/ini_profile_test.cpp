// The program's INI store against the system's private-profile functions,
// on the same files: the store keeps their semantics (and adds UTF-8 files,
// whole-file rewrites and a lock), so both must read the same values.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ini_store.h"
#include "platform/win32/wide.h"
#include "test_support.h"

namespace mv::ini {
namespace {

// The system's reading of a key, with the caller's default.
std::string ProfileString(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& def) {
  wchar_t buf[1024] = {};
  const std::wstring path = win32::Wide(mv::test::TempDirPathFor(file));
  ::GetPrivateProfileStringW(win32::Wide(section).c_str(), win32::Wide(key).c_str(), win32::Wide(def).c_str(), buf,
                             1024, path.c_str());
  return win32::Narrow(buf);
}

std::vector<std::string> ProfileSection(const std::string& file, const std::string& section) {
  wchar_t buf[4096] = {};
  const std::wstring path = win32::Wide(mv::test::TempDirPathFor(file));
  const DWORD n = ::GetPrivateProfileSectionW(win32::Wide(section).c_str(), buf, 4096, path.c_str());
  std::vector<std::string> lines;
  for (const wchar_t* p = buf; p < buf + n && *p; p += wcslen(p) + 1) lines.push_back(win32::Narrow(p));
  return lines;
}

struct ReadCase {
  const char* what;
  const char* file;
  const char* section;
  const char* key;
};

const ReadCase kReads[] = {
    {"plain", "[Setting]\r\nlanguage=eng\r\n", "Setting", "language"},
    {"names without regard to case", "[SETTING]\r\nLanguage=chs\r\n", "setting", "LANGUAGE"},
    {"blanks around names and values", "[Setting]\r\n  key  =  some value  \r\n", "Setting", "key"},
    {"double quotes stripped", "[s]\r\nk=\"quoted value\"\r\n", "s", "k"},
    {"only an outer pair of quotes", "[s]\r\nk=\"a\" and \"b\"\r\n", "s", "k"},
    {"one quote alone stays", "[s]\r\nk=\"open\r\n", "s", "k"},
    {"empty value", "[s]\r\nk=\r\n", "s", "k"},
    {"first of two keys", "[s]\r\nk=1\r\nk=2\r\n", "s", "k"},
    {"missing key", "[s]\r\nk=1\r\n", "s", "other"},
    {"missing section", "[s]\r\nk=1\r\n", "t", "k"},
    {"key before any section", "k=1\r\n[s]\r\nk=2\r\n", "s", "k"},
    {"equals sign in the value", "[s]\r\nurl=a=b=c\r\n", "s", "url"},
    {"LF line ends", "[s]\nk=lf\n", "s", "k"},
    {"last line without line end", "[s]\r\nk=end", "s", "k"},
};

class IniAgainstProfile : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(IniAgainstProfile, ReadsTheSameValues) {
  for (const auto& c : kReads) {
    test::WriteBytes("t.ini", c.file);
    EXPECT_EQ(ReadString("t.ini", c.section, c.key, "not found"), ProfileString("t.ini", c.section, c.key, "not found"))
        << c.what;
  }
  EXPECT_EQ(ReadString("missing.ini", "s", "k", "def"), ProfileString("missing.ini", "s", "k", "def"));
}

// The one difference: the system takes ";k=1" as the key ";k", the store
// takes the line as a comment (on every system), so a setting that was
// commented out stays out.
TEST_F(IniAgainstProfile, ACommentedLineIsNoKey) {
  test::WriteBytes("t.ini", "[s]\r\n;k=1\r\n");
  EXPECT_EQ(ReadString("t.ini", "s", ";k", "not found"), "not found");
  EXPECT_EQ(ReadSection("t.ini", "s"), ProfileSection("t.ini", "s"));
}

TEST_F(IniAgainstProfile, ReadsTheSameSections) {
  test::WriteBytes("t.ini", "[s]\r\na=1\r\n  b = two  \r\n; comment\r\n\r\nc=\"q\"\r\n[t]\r\nd=4\r\n");
  EXPECT_EQ(ReadSection("t.ini", "S"), ProfileSection("t.ini", "S"));
  EXPECT_EQ(ReadSection("t.ini", "t"), ProfileSection("t.ini", "t"));
  EXPECT_EQ(ReadSection("t.ini", "none"), ProfileSection("t.ini", "none"));
}

TEST_F(IniAgainstProfile, EachReadsWhatTheOtherWrote) {
  // Ours writes a new file and section; the system reads them.
  ASSERT_TRUE(WriteString("ours.ini", "Setting", "language", std::string("cht")));
  ASSERT_TRUE(WriteString("ours.ini", "Setting", "mode", std::string("2")));
  EXPECT_EQ(ProfileString("ours.ini", "setting", "LANGUAGE", "-"), "cht");
  EXPECT_EQ(ProfileString("ours.ini", "Setting", "mode", "-"), "2");
  // A missing value deletes the key.
  ASSERT_TRUE(WriteString("ours.ini", "Setting", "mode", std::nullopt));
  EXPECT_EQ(ProfileString("ours.ini", "Setting", "mode", "-"), "-");
  EXPECT_EQ(ProfileString("ours.ini", "Setting", "language", "-"), "cht");

  // The system writes; ours reads, changes one key and keeps the rest.
  const std::wstring theirs = win32::Wide(test::TempDirPathFor("theirs.ini"));
  ASSERT_TRUE(::WritePrivateProfileStringW(L"URL", L"loginURL", L"a.example", theirs.c_str()));
  ASSERT_TRUE(::WritePrivateProfileStringW(L"URL", L"site", L"b.example", theirs.c_str()));
  ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, theirs.c_str());  // flush the system's cache
  EXPECT_EQ(ReadString("theirs.ini", "url", "LOGINURL", "-"), "a.example");
  ASSERT_TRUE(WriteString("theirs.ini", "URL", "site", std::string("c.example")));
  EXPECT_EQ(ProfileString("theirs.ini", "URL", "site", "-"), "c.example");
  EXPECT_EQ(ProfileString("theirs.ini", "URL", "loginURL", "-"), "a.example");
}

}  // namespace
}  // namespace mv::ini
