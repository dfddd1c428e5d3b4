/*
 * Checks the INI layer through its free functions (ReadString, ReadSection, WriteString,
 * DeleteSection) and the Document parser. A parameterised table pins down how a single value is
 * found: section and key names match case-insensitively, blanks are trimmed, one pair of quotes is
 * stripped, and the first duplicate wins. The store tests cover the remaining behaviours: the
 * cache of parsed files seeing every change, UTF-16 files, rewrites that keep unreadable lines
 * byte for byte, refused input, failed writes, file mode and concurrent writers. Every test that
 * touches files first creates a TempDir and then works with relative names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/ini_document.h"
#include "platform/ini_store.h"
#include "test_support.h"

namespace mv::ini {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// One row of the read table: the file's exact bytes, the section and key asked for, and the text
// the read should return.
struct ReadCase {
  const char* name;
  const char* file;
  const char* section;
  const char* key;
  const char* expected;  // nullptr: the default comes back
};

// Keeps test listings readable: the case's name instead of its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class IniReadTest : public ::testing::TestWithParam<ReadCase> {};

// Each case writes its bytes to a fresh a.ini and reads one key with "DEF" as the default, so a
// null expected value means the lookup must fail.
TEST_P(IniReadTest, ReadsWithPrivateProfileRules) {
  TempDir dir;
  const ReadCase& c = GetParam();
  WriteBytes("a.ini", c.file);
  const std::string got = ReadString("a.ini", c.section, c.key, "DEF");
  EXPECT_EQ(got, c.expected ? c.expected : "DEF");
}

// The name generator turns each case's name into its test name, so the names in this list must be
// unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadTest,
    ::testing::Values(
        ReadCase{"plain", "[Setting]\nlanguage=chs\n", "Setting", "language", "chs"},
        ReadCase{"section_case", "[SETTING]\nlanguage=chs\n", "setting", "language", "chs"},
        ReadCase{"key_case", "[Setting]\nLanguage=chs\n", "Setting", "LANGUAGE", "chs"},
        ReadCase{"blanks_trimmed", "  [ Setting ]  \n  language  =   chs  \n", "Setting", "language", "chs"},
        ReadCase{"double_quotes", "[s]\nk=\" a b \"\n", "s", "k", " a b "},
        ReadCase{"single_quotes", "[s]\nk='x'\n", "s", "k", "x"},
        ReadCase{"one_pair_only", "[s]\nk=\"\"x\"\"\n", "s", "k", "\"x\""},
        ReadCase{"unmatched_quote_kept", "[s]\nk=\"x\n", "s", "k", "\"x"},
        ReadCase{"value_keeps_equals", "[s]\nk=a=b\n", "s", "k", "a=b"},
        ReadCase{"empty_value", "[s]\nk=\n", "s", "k", ""},
        ReadCase{"missing_key", "[s]\nother=1\n", "s", "k", nullptr},
        ReadCase{"missing_section", "[t]\nk=1\n", "s", "k", nullptr},
        ReadCase{"key_in_other_section", "[t]\nk=1\n[s]\nj=2\n", "s", "k", nullptr},
        ReadCase{"first_duplicate_key_wins", "[s]\nk=1\nk=2\n", "s", "k", "1"},
        ReadCase{"first_duplicate_section_wins", "[s]\nk=1\n[s]\nk=2\n", "s", "k", "1"},
        ReadCase{"comment_ignored", "[s]\n;k=1\nk=2\n", "s", "k", "2"},
        ReadCase{"crlf", "[s]\r\nk=v\r\n", "s", "k", "v"},
        ReadCase{"utf8_bom", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
        ReadCase{"chinese", "[URL]\nsite=site未知\n", "URL", "site", "site未知"},
        ReadCase{"key_before_any_section", "k=1\n[s]\n", "s", "k", nullptr},
        ReadCase{"no_closing_bracket", "[s\nk=v\n", "s", "k", "v"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads of a file that has not changed skip the parse; every kind of change
// must still show at the next read.
TEST(IniStore, ReadsSeeEveryChangeOfTheFile) {
  // The young file is rewritten with the same size right away, so size and time may look
  // unchanged; the second read must still return 2.
  TempDir dir;
  // A file written twice within one step of the file times, same size.
  WriteBytes("young.ini", "[s]\nk=1\n");
  EXPECT_EQ(ReadString("young.ini", "s", "k", "-"), "1");
  WriteBytes("young.ini", "[s]\nk=2\n");
  EXPECT_EQ(ReadString("young.ini", "s", "k", "-"), "2");

  // Files old enough for their parse to be kept.
  WriteBytes("a.ini", "[s]\nk=1\n");
  WriteBytes("b.ini", "[s]\nk=1\n");
  WriteBytes("other.ini", "[s]\nk=9\n");
  // Sleeping just over two seconds makes a.ini, b.ini and other.ini older than one step of the
  // file times; only then do the reads below keep their parse, which is the case the rest of this
  // test checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(ReadString("a.ini", "s", "k", "-"), "1");
  EXPECT_EQ(ReadString("b.ini", "s", "k", "-"), "1");
  EXPECT_EQ(ReadSection("a.ini", "s"), std::vector<std::string>{"k=1"});

  // Rewritten behind the store's back with the same length, so only a changed time or content can
  // reveal it; both ReadString and ReadSection must see the new value.
  WriteBytes("a.ini", "[s]\nk=2\n");  // in place, same size, by someone else
  EXPECT_EQ(ReadString("a.ini", "s", "k", "-"), "2");
  EXPECT_EQ(ReadSection("a.ini", "s"), std::vector<std::string>{"k=2"});

  // A write through the store must not leave the old parse of b.ini in place.
  ASSERT_TRUE(WriteString("b.ini", "s", "k", "3"));  // through the store
  EXPECT_EQ(ReadString("b.ini", "s", "k", "-"), "3");

  // other.ini was written before the store rewrote b.ini, so the file now at b.ini carries an
  // older time than the parse held for that name; the read must still return 9.
  std::filesystem::rename("other.ini", "b.ini");  // replaced by an older file
  EXPECT_EQ(ReadString("b.ini", "s", "k", "-"), "9");

  // After removal the read falls back to the default, and a new file at the same name is read
  // afresh.
  std::filesystem::remove("b.ini");
  EXPECT_EQ(ReadString("b.ini", "s", "k", "-"), "-");
  WriteBytes("b.ini", "[s]\nk=4\n");
  EXPECT_EQ(ReadString("b.ini", "s", "k", "-"), "4");
}

TEST(IniStore, MissingFileGivesDefault) {
  TempDir dir;
  EXPECT_EQ(ReadString("none.ini", "s", "k", "not found"), "not found");
  EXPECT_TRUE(ReadSection("none.ini", "s").empty());
}

TEST(IniStore, ReadsUtf16LeWithBom) {
  TempDir dir;
  const std::u16string text = u"[String]\r\nmsg_title=提示\r\n";
  std::string bytes = "\xFF\xFE";
  // Builds UTF-16LE by hand: the FF FE mark, then each code unit as low byte then high byte, with
  // CR LF line breaks from the text.
  for (char16_t u : text) bytes += static_cast<char>(u & 0xFF), bytes += static_cast<char>(u >> 8);
  WriteBytes("w.ini", bytes);
  // Section and key are given in different case from the file, so the case-insensitive match also
  // holds for UTF-16 content.
  EXPECT_EQ(ReadString("w.ini", "string", "MSG_TITLE", ""), "提示");

  // A write keeps the file in its encoding and line-break style.
  ASSERT_TRUE(WriteString("w.ini", "String", "k2", "值"));
  const std::string after = ReadBytes("w.ini");
  ASSERT_GE(after.size(), 2u);
  // The rewritten file must still begin with the UTF-16LE mark, and the old key must still read
  // beside the new one.
  EXPECT_EQ(after.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(ReadString("w.ini", "String", "k2", ""), "值");
  EXPECT_EQ(ReadString("w.ini", "String", "msg_title", ""), "提示");
}

TEST(IniStore, WholeSectionReadsAsKeyValueLines) {
  TempDir dir;
  // Comment and blank lines are skipped, blanks around key and value are trimmed, a line without
  // '=' is listed as it stands, quotes are kept in the listing, and the listing stops at the next
  // header; the lookup name "ids" matches [IDS].
  WriteBytes("a.ini", "[IDS]\n; comment\n 1015 = 服务器 \n\nnoequals\nk=\"q\"\n[next]\nx=1\n");
  EXPECT_EQ(ReadSection("a.ini", "ids"),
            (std::vector<std::string>{"1015=服务器", "noequals", "k=\"q\""}));
}

TEST(IniStore, WriteCreatesFileAndSectionAndRoundTripsChinese) {
  TempDir dir;
  ASSERT_TRUE(WriteString("config.ini", "Setting", "language", "chs"));
  // A file the store creates gets LF breaks and no byte-order mark.
  EXPECT_EQ(ReadBytes("config.ini"), "[Setting]\nlanguage=chs\n");
  ASSERT_TRUE(WriteString("config.ini", "Setting", "名字", "中文 值"));
  ASSERT_TRUE(WriteString("config.ini", "Other", "k", "v"));
  EXPECT_EQ(ReadString("config.ini", "Setting", "名字", ""), "中文 值");
  // A new key goes after the last key of its section, and a new section is appended at the end of
  // the file.
  EXPECT_EQ(ReadBytes("config.ini"), "[Setting]\nlanguage=chs\n名字=中文 值\n[Other]\nk=v\n");
}

TEST(IniStore, WriteReplacesInPlaceAndKeepsOtherLines) {
  TempDir dir;
  // The file uses CR LF throughout; it has a comment inside section s and a blank line before [t].
  WriteBytes("a.ini", "; top\r\n[s]\r\nA=1\r\n; note\r\nb=2\r\n\r\n[t]\r\nc=3\r\n");
  // "S" and "a" match [s] and A=1 case-insensitively; the replaced line takes the key as spelled
  // in this call, giving a=9.
  ASSERT_TRUE(WriteString("a.ini", "S", "a", "9"));
  ASSERT_TRUE(WriteString("a.ini", "s", "new", "x"));
  // new=x lands after b=2, the last key line of [s], and before the blank line, and every line
  // keeps its CR LF.
  EXPECT_EQ(ReadBytes("a.ini"), "; top\r\n[s]\r\na=9\r\n; note\r\nb=2\r\nnew=x\r\n\r\n[t]\r\nc=3\r\n");
}

// Lines the store cannot read (a NUL byte, bytes that are no UTF-8, a last
// line without a break) survive every rewrite byte for byte.
TEST(IniStore, RewriteKeepsEveryLineItCannotRead) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // after setting [Setting] ping_tries=5
  };
  using namespace std::string_literals;
  // Every case sets [Setting] ping_tries=5. A NUL at the start or inside a header makes that
  // header unreadable, so a new [Setting] section is appended at the end. Bytes that are no UTF-8
  // stay as they were. With mixed breaks and no final break, the last line gains CR LF and the new
  // line uses CR LF.
  const Case cases[] = {
      {"NUL in a value", "[Setting]\nnote=a\0b\nlanguage=chs\n[URL]\nsite=x\n"s,
       "[Setting]\nnote=a\0b\nlanguage=chs\nping_tries=5\n[URL]\nsite=x\n"s},
      {"NUL first", "\0[Setting]\nlanguage=chs\n"s, "\0[Setting]\nlanguage=chs\n[Setting]\nping_tries=5\n"s},
      {"NUL in a header", "[Sett\0ing]\nlanguage=chs\n[URL]\nsite=x\n"s,
       "[Sett\0ing]\nlanguage=chs\n[URL]\nsite=x\n[Setting]\nping_tries=5\n"s},
      {"not UTF-8", "[Setting]\nname=\xC4\xE3\xBA\xC3\n\xFF\xFE\n"s,
       "[Setting]\nname=\xC4\xE3\xBA\xC3\n\xFF\xFE\nping_tries=5\n"s},
      {"mixed breaks, no final break", "[Setting]\r\na=1\nb=2"s, "[Setting]\r\na=1\nb=2\r\nping_tries=5\r\n"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes("config.ini", c.before);
    // Each case overwrites config.ini with its before bytes, so the cases do not depend on one
    // another.
    ASSERT_TRUE(WriteString("config.ini", "Setting", "ping_tries", "5"));
    EXPECT_EQ(ReadBytes("config.ini"), c.after);
    EXPECT_EQ(ReadString("config.ini", "Setting", "ping_tries", ""), "5");
  }
  // The readable keys around a NUL still read; the line holding it does not.
  WriteBytes("config.ini", "[Setting]\nnote=a\0b\nlanguage=chs\n"s);
  // The NUL makes the whole note line unreadable, so note falls back to the default while language
  // still reads.
  EXPECT_EQ(ReadString("config.ini", "Setting", "language", ""), "chs");
  EXPECT_EQ(ReadString("config.ini", "Setting", "note", "none"), "none");
  // A value that is no UTF-8 reads with replacement characters.
  WriteBytes("config.ini", "[s]\nk=a\xFF\n"s);
  // The expected bytes are one U+FFFD replacement character in UTF-8 after the a.
  EXPECT_EQ(ReadString("config.ini", "s", "k", ""), "a\xEF\xBF\xBD");
}

TEST(IniStore, MissingValueDeletesKey) {
  TempDir dir;
  WriteBytes("a.ini", "[s]\nk=1\nj=2\n");
  // std::nullopt as the value deletes the key; "K" matches k case-insensitively, and j in the same
  // section stays.
  ASSERT_TRUE(WriteString("a.ini", "s", "K", std::nullopt));
  EXPECT_EQ(ReadString("a.ini", "s", "k", "gone"), "gone");
  EXPECT_EQ(ReadString("a.ini", "s", "j", ""), "2");
  // Deleting from a file that does not exist creates nothing.
  ASSERT_TRUE(WriteString("b.ini", "s", "k", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists("b.ini"));
}

TEST(IniStore, RefusesTextThatWouldNotReadBack) {
  TempDir dir;
  WriteBytes("a.ini", "[s]\nk=1\n");
  // A line break in the value, '=' in the key, ']' in the section name and an empty key would each
  // read back differently, so every one is refused and the file stays byte for byte as before.
  EXPECT_FALSE(WriteString("a.ini", "s", "k", "two\nlines"));
  EXPECT_FALSE(WriteString("a.ini", "s", "a=b", "x"));
  EXPECT_FALSE(WriteString("a.ini", "s]", "k", "x"));
  EXPECT_FALSE(WriteString("a.ini", "s", "", "x"));
  EXPECT_EQ(ReadBytes("a.ini"), "[s]\nk=1\n");
}

TEST(IniStore, WriteIntoFolderFailsAndLeavesNoTemporaryFiles) {
  TempDir dir;
  // A folder occupies the target name, so the write must fail.
  std::filesystem::create_directory("config.ini");
  EXPECT_FALSE(WriteString("config.ini", "s", "k", "v"));
  std::filesystem::create_directory("ro");
  // The parent folders do not exist and WriteString does not create them, so this write fails too.
  EXPECT_FALSE(WriteString("ro/missing/x.ini", "s", "k", "v"));
  // Only the two folders made above may remain, so no temporary file from the failed writes is
  // left behind.
  for (const auto& e : std::filesystem::directory_iterator("."))
    EXPECT_TRUE(e.path().filename() == "config.ini" || e.path().filename() == "ro") << e.path();
}

TEST(IniStore, KeepsFileModeOnRewrite) {
  TempDir dir;
  WriteBytes("a.ini", "[s]\nk=1\n");
  // Sets the mode to owner read and write only; the rewrite below must leave exactly that mode.
  std::filesystem::permissions("a.ini", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(WriteString("a.ini", "s", "k", "2"));
  EXPECT_EQ(std::filesystem::status("a.ini").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(IniStore, ConcurrentWritersLoseNoKey) {
  TempDir dir;
  std::vector<std::thread> threads;
  // Four threads each write 25 distinct keys into the same file, 100 keys in all; a rewrite that
  // loses another thread's key would leave fewer than 100.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(WriteString("a.ini", "s", "k" + std::to_string(t) + "_" + std::to_string(i), "v"));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ReadSection("a.ini", "s").size(), 100u);
}

TEST(IniDocument, DeleteSection) {
  TempDir dir;
  WriteBytes("a.ini", "[a]\nx=1\n[b]\ny=2\n[c]\nz=3\n");
  // "B" matches [b] case-insensitively; the header and its key lines go, and the neighbouring
  // sections stay byte for byte.
  ASSERT_TRUE(DeleteSection("a.ini", "B"));
  EXPECT_EQ(ReadBytes("a.ini"), "[a]\nx=1\n[c]\nz=3\n");
}

TEST(IniDocument, GarbledBytesNeverBreakParsing) {
  // The explicit length of 18 keeps the embedded NUL bytes that the literal holds; parsing and
  // looking up must simply not fail, and the result is discarded.
  const std::string junk("\xFF\xFE\x00[\x00s\x00]\x00\n\x00k\x00=\x00\xD8\x00", 18);
  Document d = Document::Parse(junk);
  (void)d.Get("s", "k");
  // \xC3 and \xF0\x9F are cut-off UTF-8 sequences and \x80 is a stray continuation byte; the parse
  // must still find section s.
  Document e = Document::Parse("\xC3\n[s]\n\x80k=\xF0\x9F\n");
  EXPECT_TRUE(e.Section("s").has_value());
  EXPECT_FALSE(e.Get("s", "k").has_value());  // the key begins with a replacement character
}

}  // namespace
}  // namespace mv::ini
