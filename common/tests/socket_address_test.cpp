/*
 * Runs tables of address texts through SocketAddress::parse, then checks either the printed form
 * or the loopback verdict. Both tests build their addresses from text, so the loopback table
 * relies on the parsing that the first one checks.
 */
#include "socket_address.h"

#include <gtest/gtest.h>

namespace talvora {
namespace {

TEST(SocketAddress, ParsesNumericAddressesOnly) {
  struct Case {
    const char* text;
    bool valid;
    const char* printed;
  };
  const Case cases[] = {
      {"127.0.0.1:40000", true, "127.0.0.1:40000"},
      {"10.0.0.1:40000", true, "10.0.0.1:40000"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"[::1]:5", true, "[::1]:5"},
      {"[::ffff:127.0.0.2]:5", true, "[::ffff:127.0.0.2]:5"},
      {"[2001:db8::1]:65535", true, "[2001:db8::1]:65535"},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1:99999999999", false, ""},
      {"127.0.0.1:-1", false, ""},
      {"127.0.0.1:80x", false, ""},
      {"localhost:80", false, ""},
      {"relay.example:40000", false, ""},
      {"::1:80", false, ""},
      {"[::1]80", false, ""},
      {"[::1]:", false, ""},
      {"[::1", false, ""},
      {"[127.0.0.1]:80", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    const auto address = SocketAddress::parse(c.text);
    // Must stop the test on a mismatch, because reading the value of a failed Result, or the error
    // of a good one, throws.
    ASSERT_EQ(address.ok(), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_NE(address.error().message.find("expected IP:PORT"), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(address->to_string(), c.printed);
    // Printing and parsing again must restore the family, bytes and port.
    EXPECT_EQ(SocketAddress::parse(address->to_string()).value(), *address) << c.text;
  }
}

TEST(SocketAddress, LoopbackIsIpv4Block127AndIpv6OneIncludingMappedIpv4) {
  struct Case {
    const char* text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:1", true},
      {"127.255.0.9:1", true},
      {"127.0.0.0:1", true},
      {"126.255.255.255:1", false},
      {"128.0.0.1:1", false},
      {"10.0.0.1:1", false},
      {"0.0.0.0:1", false},
      {"[::1]:1", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"[::ffff:127.9.8.7]:1", true},
      {"[::ffff:10.0.0.1]:1", false},
      {"[::127.0.0.1]:1", false},  // IPv4-compatible, not mapped
      {"[::]:1", false},
      {"[::2]:1", false},
      {"[fe80::1]:1", false},
      {"[1::1]:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketAddress::parse(c.text).value().is_loopback(), c.loopback) << c.text;
  }
}

}  // namespace
}  // namespace talvora
