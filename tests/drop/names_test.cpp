// The receiver's local names for offered names, and reading drop beacons.
#include <gtest/gtest.h>

#include "engine/drop/drop.h"

namespace kavri::testing {
namespace {

using drop::detail::local_file_name;
using drop::detail::parse_drop_beacon;

// Pairs an offered name with the local name expected for it.
struct NameCase {
  std::string offered;
  std::string local;
};

// The local name is the last plain component of the offered name. Both "\" and "/" separate
// components, and drive, UNC, verbatim and device prefixes are dropped. Invalid UTF-8 does not
// pass through unchanged.
TEST(DropLocalName, LastPlainComponentOfAWindowsPath) {
  const NameCase cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"a/b/c.txt", "c.txt"},
      {"C:\\dir\\c.txt", "c.txt"},
      {"C:/dir/c.txt", "c.txt"},
      {"C:c.txt", "c.txt"},
      {"dir\\", "dir"},
      {"a/./b/.", "b"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"\\\\server\\share\\x.bin", "x.bin"},
      {"//server/share/x.bin", "x.bin"},
      {"\\\\?\\C:\\dir\\v.txt", "v.txt"},
      {"\\\\?\\UNC\\server\\share\\u.txt", "u.txt"},
      {"\\\\.\\pipe\\p", "p"},
      {"...", "..."},
      {"a..b", "a..b"},
      {"na\xefme", "na\xef\xbf\xbdme"},
      // not a plain name: file_ and the position
      {"", "file_7"},
      {".", "file_7"},
      {"..", "file_7"},
      {"a/..", "file_7"},
      {"/", "file_7"},
      {"\\", "file_7"},
      {"C:", "file_7"},
      {"C:\\", "file_7"},
      {"\\\\server\\share", "file_7"},
      {"\\\\server\\share\\", "file_7"},
      {"\\\\?\\C:\\", "file_7"},
      {"\\\\.\\COM1", "file_7"},
      {"\\\\?\\C:\\x\\.", "file_7"},
      // in a verbatim path "/" does not separate; such a name still never
      // leads out of the destination
      {"\\\\?\\C:\\x/../../y", "file_7"},
  };
  // With position 7, every name that yields no plain component falls back to file_7.
  for (const auto& c : cases) EXPECT_EQ(local_file_name(c.offered, 7), c.local) << c.offered;
  // The fallback appends the position in decimal, including 0 and numbers of two digits.
  EXPECT_EQ(local_file_name("", 0), "file_0");
  EXPECT_EQ(local_file_name("..", 12), "file_12");
}

// Treats the datagram as coming from 10.213.0.7. The parsed address pairs that source address with
// the beacon's quic_port.
std::optional<drop::DiscoveredDrop> beacon(const std::string& text) {
  return parse_drop_beacon(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                           {10, 213, 0, 7});
}

TEST(DropBeaconReading, AcceptsOnlyDropBeacons) {
  auto d = beacon(R"({"drop_id":"drop_1","kavri_drop_beacon":true,"node_id":"node_n","quic_port":5000})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->address.to_string(), "10.213.0.7:5000");
  EXPECT_EQ(d->node_id, "node_n");
  EXPECT_EQ(d->drop_id, "drop_1");

  struct PortCase {
    std::string port;
    std::uint16_t expected;
  };
  // quic_port keeps only the low 16 bits of an unsigned 64-bit value: 70000 becomes 70000 − 65536
  // = 4464, 65536 becomes 0, and the largest 64-bit value becomes 65535.
  for (const PortCase& c : {PortCase{"70000", 4464}, PortCase{"65536", 0}, PortCase{"0", 0},
                            PortCase{"18446744073709551615", 65535}}) {
    auto p = beacon(R"({"kavri_drop_beacon":true,"node_id":"n","drop_id":"d","quic_port":)" + c.port + "}");
    ASSERT_TRUE(p) << c.port;
    EXPECT_EQ(p->address.port, c.expected) << c.port;
  }

  // Rejected: text that is not a JSON object, a flag that is not the boolean true, a missing or
  // mistyped node_id, drop_id or quic_port, a port that is negative or not an integer literal, and
  // folder or device beacons.
  const std::string ignored[] = {
      "",
      "not json",
      "{\"kavri_drop_beacon\":true,",
      "[1,2,3]",
      "true",
      R"({"kavri_drop_beacon":false,"node_id":"n","drop_id":"d","quic_port":1})",
      R"({"kavri_drop_beacon":"true","node_id":"n","drop_id":"d","quic_port":1})",
      R"({"kavri_drop_beacon":1,"node_id":"n","drop_id":"d","quic_port":1})",
      R"({"kavri_drop_beacon":true,"drop_id":"d","quic_port":1})",
      R"({"kavri_drop_beacon":true,"node_id":"n","quic_port":1})",
      R"({"kavri_drop_beacon":true,"node_id":"n","drop_id":"d"})",
      R"({"kavri_drop_beacon":true,"node_id":7,"drop_id":"d","quic_port":1})",
      R"({"kavri_drop_beacon":true,"node_id":"n","drop_id":null,"quic_port":1})",
      R"({"kavri_drop_beacon":true,"node_id":"n","drop_id":"d","quic_port":"1"})",
      R"({"kavri_drop_beacon":true,"node_id":"n","drop_id":"d","quic_port":-1})",
      R"({"kavri_drop_beacon":true,"node_id":"n","drop_id":"d","quic_port":1.5})",
      R"({"kavri_drop_beacon":true,"node_id":"n","drop_id":"d","quic_port":1e3})",
      R"({"folder_id":"f","kavri_beacon":true,"node_id":"n","quic_port":1})",
      R"({"device_name":"x","device_type":"desktop","ip":"1.2.3.4","kavri_beacon":true,"node_id":"n","port":45455,"quic_port":45455})",
  };
  for (const auto& text : ignored) EXPECT_FALSE(beacon(text)) << text;
}

}  // namespace
}  // namespace kavri::testing
