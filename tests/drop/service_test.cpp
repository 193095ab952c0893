// The offering side's answers: claims with lockout and expiry, pieces, and
// completion, spoken on raw connections.
#include <gtest/gtest.h>

#include "tests/drop/drop_fixture.h"

namespace kavri::testing {
namespace {

namespace fs = std::filesystem;
using records::DropHelloAck;
using records::HelloAck;

// refused builds the whole DropHelloAck a refused claim must equal: not accepted, an empty file
// list and the given reason. Each comparison therefore checks all three fields at once.
DropHelloAck refused(std::string reason) { return DropHelloAck{false, {}, std::move(reason)}; }

class DropServiceTest : public DropTest {
 protected:
  // offer_one writes one small file under dir/src and offers it. The returned ticket supplies the
  // drop_id, auth_token, pin_code, files and expires_at that the tests claim against.
  records::DropTicket offer_one() {
    write_file(dir / "src" / "f.txt", "content");
    return offer({dir / "src" / "f.txt"});
  }
};

// Failures are counted per drop, not per connection. Two failures on different connections are
// refused as bad secrets. The third destroys the session, records too_many_attempts, and from then
// on even the correct secrets get "not found".
TEST_F(DropServiceTest, ThirdFailureDestroysTheDropAndItsBeacon) {
  UdpPort beacons(net::kBeaconPort);
  auto t = offer_one();
  ASSERT_TRUE(beacons.hears(t.drop_id, 5s)) << "the drop beacon runs";
  // Picking whichever of the two values differs from the real PIN keeps the wrong PIN wrong for
  // any generated code.
  const std::string wrong_pin = t.pin_code == "000000" ? "000001" : "000000";

  auto c1 = connect();
  auto c2 = connect();
  EXPECT_EQ(hello(c1, t.drop_id, "tok_wrong", wrong_pin), refused("Invalid PIN or auth token"));
  EXPECT_EQ(hello(c2, t.drop_id, "", wrong_pin), refused("Invalid PIN or auth token"));
  EXPECT_TRUE(session(t.drop_id));
  // An empty token with an empty PIN counts as a failed attempt, which here is the third.
  EXPECT_EQ(hello(c2, t.drop_id, "", ""), refused("Too many failed attempts. Session destroyed."));
  EXPECT_FALSE(session(t.drop_id));
  EXPECT_EQ(ended(t.drop_id), DropEnd::too_many_attempts);
  EXPECT_EQ(hello(c1, t.drop_id, t.auth_token, t.pin_code),
            refused("Quick Drop session not found or already completed"));

  // Only warn-level events from the drop target are kept. One is expected per failure, numbered
  // 1/3 to 3/3 in order.
  std::vector<std::string> warnings;
  for (const auto& e : sink->events())
    if (e.level == log::Level::warn && e.target == "kavri_core::drop") warnings.push_back(e.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Quick Drop authentication failed for " + t.drop_id + ": attempt 1/3",
                          "Quick Drop authentication failed for " + t.drop_id + ": attempt 2/3",
                          "Quick Drop authentication failed for " + t.drop_id + ": attempt 3/3"}));

  // Whatever was queued before the removal is drained; nothing follows.
  while (beacons.next(200ms)) {
  }
  // Once the beacons already queued are drained, 2.5 seconds pass with no beacon for this drop_id,
  // which shows that removal stopped the beacon.
  EXPECT_FALSE(beacons.hears(t.drop_id, 2500ms));
}

// An accepted claim does not reset the counter. After "x", "y" and the right PIN, failed_attempts
// is still 2, so "z" is the third failure and destroys the drop.
TEST_F(DropServiceTest, FailuresAreNeverForgiven) {
  auto t = offer_one();
  auto c = connect();
  EXPECT_FALSE(hello(c, t.drop_id, "", "x").accepted);
  EXPECT_FALSE(hello(c, t.drop_id, "", "y").accepted);
  EXPECT_TRUE(hello(c, t.drop_id, "", t.pin_code).accepted);
  EXPECT_EQ(session(t.drop_id)->failed_attempts.load(), 2u);
  EXPECT_EQ(hello(c, t.drop_id, "", "z"), refused("Too many failed attempts. Session destroyed."));
  EXPECT_FALSE(session(t.drop_id));
}

TEST_F(DropServiceTest, EitherSecretSuffices) {
  auto t = offer_one();
  auto c = connect();
  struct Case {
    std::string token, pin;
    bool accepted;
  };
  // A claim passes when either secret matches exactly, whatever the other holds. The fourth case
  // appends a character to both secrets and the fifth truncates both, so both fail. They lift
  // failed_attempts to 2, one short of lockout.
  const Case cases[] = {{t.auth_token, "999999x", true},
                        {"", t.pin_code, true},
                        {t.auth_token, t.pin_code, true},
                        {t.auth_token + " ", t.pin_code + "0", false},
                        {t.auth_token.substr(0, 19), t.pin_code.substr(0, 5), false}};
  for (const Case& k : cases) {
    auto ack = hello(c, t.drop_id, k.token, k.pin);
    EXPECT_EQ(ack.accepted, k.accepted) << k.token << " " << k.pin;
    if (k.accepted) {
      EXPECT_EQ(ack.files, t.files);
      EXPECT_EQ(ack.reason, std::nullopt);
    }
  }
  // The three accepted claims each log one authentication line for this drop, and the two rejected
  // cases are the only counted failures.
  EXPECT_EQ(session(t.drop_id)->failed_attempts.load(), 2u);
  EXPECT_EQ(sink->matching("Quick Drop peer authenticated: ID=" + t.drop_id).size(), 3u);
  EXPECT_EQ(hello(c, "drop_000000000000", t.auth_token, t.pin_code),
            refused("Quick Drop session not found or already completed"));
}

// The expiry bound is inclusive. A claim when the clock reads exactly expires_at is accepted. One
// second later the claim is refused, the session is removed and expired is recorded.
TEST_F(DropServiceTest, ClaimAtTheExpirySecondCountsAsInTime) {
  auto t = offer_one();
  auto c = connect();
  clock::set_for_testing(static_cast<std::int64_t>(t.expires_at));
  EXPECT_TRUE(hello(c, t.drop_id, "", t.pin_code).accepted);
  clock::set_for_testing(-5);  // before 1970: no expiry test
  EXPECT_TRUE(hello(c, t.drop_id, "", t.pin_code).accepted);
  clock::set_for_testing(static_cast<std::int64_t>(t.expires_at) + 1);
  EXPECT_EQ(hello(c, t.drop_id, t.auth_token, t.pin_code), refused("Quick Drop session has expired"));
  EXPECT_FALSE(session(t.drop_id));
  EXPECT_EQ(ended(t.drop_id), DropEnd::expired);
  EXPECT_EQ(hello(c, t.drop_id, t.auth_token, t.pin_code),
            refused("Quick Drop session not found or already completed"));
}

// Chunk k starts at byte k*1048576. For big, 2*1048576+1000 bytes long, chunk 2 is the last 1000
// bytes, and chunk 3 or a huge index returns empty data. A deleted file or file index 3 gets no
// reply.
TEST_F(DropServiceTest, PiecesAreReadWhereTheyStart) {
  const std::string big = patterned(2 * 1048576 + 1000, 3);
  write_file(dir / "src" / "big.bin", big);
  write_file(dir / "src" / "small.txt", "small");
  write_file(dir / "src" / "gone.txt", "soon gone");
  auto t = offer({dir / "src" / "big.bin", dir / "src" / "small.txt", dir / "src" / "gone.txt"});
  fs::remove(dir / "src" / "gone.txt");

  auto c = connect();
  // Without an accepted claim on this connection nothing is served.
  EXPECT_EQ(ask(c, records::DropRequestChunk{t.drop_id, 0, 0}), std::nullopt);
  ASSERT_TRUE(hello(c, t.drop_id, t.auth_token, "").accepted);

  // bytes turns text into the byte vector a piece reply carries, so expected data can be written
  // as strings.
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    std::uint32_t file, chunk;
    std::optional<std::vector<std::uint8_t>> data;
  };
  const Case cases[] = {
      {0, 0, bytes(std::string_view(big).substr(0, 1048576))},
      {0, 2, bytes(std::string_view(big).substr(2 * 1048576))},
      {0, 1, bytes(std::string_view(big).substr(1048576, 1048576))},
      {0, 3, std::vector<std::uint8_t>{}},
      {0, 4000000000u, std::vector<std::uint8_t>{}},
      {1, 0, bytes("small")},
      {1, 1, std::vector<std::uint8_t>{}},
      {2, 0, std::nullopt},  // the file is gone: no reply
      {3, 0, std::nullopt},  // no such file
  };
  for (const Case& k : cases) EXPECT_EQ(piece(c, t.drop_id, k.file, k.chunk), k.data) << k.file << "/" << k.chunk;
  // Expiry does not stop a granted receiver.
  clock::set_for_testing(static_cast<std::int64_t>(t.expires_at) + 100);
  EXPECT_EQ(piece(c, t.drop_id, 1, 0), bytes("small"));
  // Serving a piece after expiry leaves the session in place; only claims are checked against
  // expires_at.
  EXPECT_TRUE(session(t.drop_id));
}

TEST_F(DropServiceTest, CompletionAndGrantsThatOutliveTheDrop) {
  auto t = offer_one();
  auto stranger = connect();
  auto c1 = connect();
  auto c2 = connect();
  // A connection without an accepted claim cannot complete the drop.
  EXPECT_EQ(ask(stranger, records::DropComplete{t.drop_id}), std::nullopt);
  EXPECT_TRUE(session(t.drop_id));
  ASSERT_TRUE(hello(c1, t.drop_id, "", t.pin_code).accepted);
  ASSERT_TRUE(hello(c2, t.drop_id, t.auth_token, "").accepted);

  // done is what a granted connection receives for DropComplete: an accepted HelloAck with no
  // reason.
  const WireMessage done = HelloAck{true, std::nullopt};
  EXPECT_EQ(ask(c1, records::DropComplete{t.drop_id}), done);
  EXPECT_FALSE(session(t.drop_id));
  EXPECT_EQ(ended(t.drop_id), DropEnd::completed);
  EXPECT_EQ(sink->matching("Quick Drop completed by recipient: self-destructing ID=" + t.drop_id).size(), 1u);

  // The other granted connection: pieces refused, completion answered.
  EXPECT_EQ(piece(c2, t.drop_id, 0, 0), std::nullopt);
  // A connection granted before the drop ended still gets done for DropComplete, and so does c1
  // when it repeats the request. Piece requests, by contrast, go unanswered.
  EXPECT_EQ(ask(c2, records::DropComplete{t.drop_id}), done);
  EXPECT_EQ(ask(c1, records::DropComplete{t.drop_id}), done);
  EXPECT_EQ(hello(c2, t.drop_id, t.auth_token, t.pin_code),
            refused("Quick Drop session not found or already completed"));
}

// Completion after a lockout is still answered with done. The recorded end stays too_many_attempts
// instead of becoming completed.
TEST_F(DropServiceTest, LateCompletionKeepsTheLockoutAsTheReason) {
  auto t = offer_one();
  auto granted = connect();
  ASSERT_TRUE(hello(granted, t.drop_id, "", t.pin_code).accepted);
  auto other = connect();
  // The lockout comes from a separate connection while granted keeps its earlier accepted claim.
  for (int i = 0; i < 3; ++i) hello(other, t.drop_id, "", "bad");
  EXPECT_EQ(ended(t.drop_id), DropEnd::too_many_attempts);
  const WireMessage done = HelloAck{true, std::nullopt};
  EXPECT_EQ(ask(granted, records::DropComplete{t.drop_id}), done);
  EXPECT_EQ(ended(t.drop_id), DropEnd::too_many_attempts);
}

}  // namespace
}  // namespace kavri::testing
