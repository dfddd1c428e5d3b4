// The IKE daemon's control messages: wire bytes, decoding of what comes back,
// and one exchange over a local socket.
#include <gtest/gtest.h>

#include "fake_vici.h"
#include "platform/linux/vici.h"
#include "test_support.h"

namespace mv::platform::vici {
namespace {

TEST(Vici, EncodesSectionsValuesAndListsAsOnTheWire) {
  Message inner;
  inner.Add("k", "v");
  Message m;
  m.AddSection("s", std::move(inner)).AddList("l", {"a", "bc"});
  const std::string expected = std::string("\x01\x01s", 3) + std::string("\x03\x01k\x00\x01v", 6) + "\x02" +
                               std::string("\x04\x01l", 3) + std::string("\x05\x00\x01" "a", 4) +
                               std::string("\x05\x00\x02" "bc", 5) + "\x06";
  EXPECT_EQ(Encode(m), expected);
  const std::string packet = EncodeRequest("initiate", Message().Add("child", "c"));
  EXPECT_EQ(packet.substr(0, 4), std::string("\x00\x00\x00\x14", 4));
  EXPECT_EQ(packet.substr(4, 10), std::string("\x00\x08initiate", 10));
  const auto back = Decode(Encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(RenderConf(*back), RenderConf(m));
}

TEST(Vici, RejectsMalformedMessages) {
  const std::string cases[] = {
      std::string("\x03\x05" "ab", 4),               // name runs past the end
      std::string("\x03\x01k\x00\x09v", 6),          // value runs past the end
      std::string("\x01\x01s", 3),                   // section never closed
      std::string("\x02", 1),                        // close without open
      std::string("\x04\x01l\x03", 4),               // list holding a key
      std::string("\x09", 1),                        // unknown element
      std::string(40, '\x01'),                       // nested deeper than allowed
  };
  for (const auto& c : cases) EXPECT_FALSE(Decode(c)) << testing::PrintToString(c);
  EXPECT_TRUE(Decode(""));
}

TEST(Vici, CallsTheDaemonOverItsSocket) {
  test::TempDir dir;
  const std::string socket = (dir.path() / "charon.vici").string();
  {
    test::FakeVici daemon(socket, {"initiate"});
    std::string why;
    EXPECT_TRUE(Succeeded(Call(socket, "load-conn", Message().Add("x", "1"), 2000), &why));
    EXPECT_FALSE(Succeeded(Call(socket, "initiate", Message().Add("child", "c"), 2000), &why));
    EXPECT_EQ(why, "negotiation failed");
    ASSERT_EQ(daemon.Commands(), (std::vector<std::string>{"load-conn", "initiate"}));
    EXPECT_EQ(daemon.Requests()[1].message.Get("child"), std::optional<std::string>("c"));
  }
  EXPECT_FALSE(Call(socket, "load-conn", Message(), 500)) << "no daemon";
}

}  // namespace
}  // namespace mv::platform::vici
