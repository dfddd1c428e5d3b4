// The machine-wide IPsec policy file and how its value reads.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/ipsec_policy.h"
#include "test_support.h"

namespace mv::platform::policy {
namespace {

class IpsecPolicy : public testing::Test {
 protected:
  // Points the policy file into this test's temporary folder, under subfolders that do not exist
  // yet, so the first write must create them; TearDown sets an empty path again.
  void SetUp() override { SetPolicyFilePath((dir_.path() / "etc/marevo/policy.ini").string()); }
  void TearDown() override { SetPolicyFilePath(""); }
  test::TempDir dir_;
};

TEST_F(IpsecPolicy, MissingFileMeansNoValue) {
  EXPECT_FALSE(ReadProhibitIpSec());
  EXPECT_FALSE(IpsecInUse());
}

TEST_F(IpsecPolicy, WriteCreatesFolderAndReadsBack) {
  ASSERT_TRUE(WriteProhibitIpSec(0));
  EXPECT_EQ(ReadProhibitIpSec(), std::optional<std::uint32_t>(0));
  EXPECT_TRUE(IpsecInUse());
  ASSERT_TRUE(WriteProhibitIpSec(1));
  EXPECT_FALSE(IpsecInUse());
  EXPECT_EQ(test::ReadBytes(dir_.path() / "etc/marevo/policy.ini"), "[RasMan]\nProhibitIpSec=1\n");
}

TEST_F(IpsecPolicy, OnlyTheLowestByteCounts) {
  // Only the low byte of the stored number decides. 256 and 0x100 have low byte 0, so IPsec counts
  // as in use, while 0x0101 has low byte 1. An empty value, a word, -1 and 4294967296 (one past 32
  // bits) give no value, which counts as not in use.
  struct Case {
    const char* stored;
    bool inUse;
  } cases[] = {{"0", true}, {"1", false}, {"256", true}, {"0x100", true}, {"0x0101", false},
               {"", false}, {"no", false}, {"4294967296", false}, {"-1", false}};
  for (const auto& c : cases) {
    test::WriteBytes(dir_.path() / "etc/marevo/policy.ini", std::string("[RasMan]\nProhibitIpSec=") + c.stored + "\n");
    EXPECT_EQ(IpsecInUse(), c.inUse) << c.stored;
  }
}

TEST_F(IpsecPolicy, UnwritablePlaceFails) {
  // A plain file named etc stands where the folder must be created, so the write has to report
  // failure.
  test::WriteBytes(dir_.path() / "etc", "a file where the folder should be");
  EXPECT_FALSE(WriteProhibitIpSec(0));
}

}  // namespace
}  // namespace mv::platform::policy
