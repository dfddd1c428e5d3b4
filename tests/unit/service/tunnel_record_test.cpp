/*
 * Checks the tunnel record's text form both ways. Each record written by SerializeRecord must
 * parse back equal to itself. Every incomplete, repeated, unknown or out-of-range text must parse
 * to no record at all.
 */
#include <gtest/gtest.h>

#include "service/tunnel_record.h"

namespace mv::service {
namespace {

TEST(TunnelRecord, WhatIsWrittenIsReadBack) {
  // The rows cover a zero owner with an empty device, an owner one below the unsigned 32-bit
  // maximum, a device name holding '_', '.' and '-', and records whose later flags and text fields
  // are set.
  const TunnelRecord records[] = {
      {1000, 4, 1, 4242, 987654321, true, "marevo0", false, false, "", ""},
      {0, 1, 0, 0, 0, false, "", false, false, "", ""},
      {4294967294u, 5, 2, 1, 1, false, "tap_0.x-1", false, false, "", ""},
      {1000, 4, 0, 4242, 99, false, "marevo0", true, true, "marevo0", "198.19.0.2"},
      {1000, 1, 0, 0, 0, false, "", true, false, "", ""},
  };
  for (const auto& r : records) {
    // The serialized text is traced so that a failing row shows which text did not come back
    // equal.
    SCOPED_TRACE(SerializeRecord(r));
    EXPECT_EQ(ParseRecord(SerializeRecord(r)), std::optional<TunnelRecord>(r));
  }
}

// A record that is not one of ours is never acted on: it could name any
// process or device.
TEST(TunnelRecord, AnythingElseIsNotARecord) {
  // The valid text is used as a prefix below, so the repeated-key and unknown-key cases fail only
  // because of the one line appended to it.
  const std::string good = SerializeRecord({1000, 4, 1, 4242, 99, true, "marevo0", true, true, "marevo0", "10.0.0.1"});
  // The last case is built with an explicit length of 19 so that the NUL after the owner stays
  // inside the string; a plain literal would end there.
  const std::string cases[] = {
      "",
      "owner=1000\n",                               // no type
      "type=4\n",                                   // no owner
      good + "owner=0\n",                           // repeated key
      good + "script=/bin/sh\n",                    // unknown key
      "owner=1000\ntype=2\n",                       // no such type
      "owner=1000\ntype=4\nroute=3\n",
      "owner=-1\ntype=4\n",
      "owner=1000\ntype=4\nopenvpn_pid=-5\n",
      "owner=1000\ntype=4\nopenvpn_pid=12x\n",
      "owner=1000\ntype=4\nrouted_before=1\n",
      "owner=1000\ntype=4\nroutes_before=yes\n",
      "owner=1000\ntype=4\ndevice=../../etc\n",
      "owner=1000\ntype=4\ndevice=a-name-far-too-long\n",
      "owner=1000\ntype=4\ndevice=eth0 up\n",
      "owner=1000\ntype=4\nguard=2\n",
      "owner=1000\ntype=4\nhold=\n",
      "owner=1000\ntype=4\ndns_link=../x\n",
      "owner=1000\ntype=4\nserver_route=10.0.0.1/0\n",
      "owner=1000\ntype=4\nserver_route=0.0.0\n",
      "owner=1000\ntype=4\nserver_route=default\n",
      "owner 1000\ntype=4\n",
      std::string("owner=1000\0\ntype=4\n", 19),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseRecord(text), std::nullopt);
  }
}

}  // namespace
}  // namespace mv::service
