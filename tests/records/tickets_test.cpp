// Tickets: text form, strict base64url, JSON step and expiry.
#include <gtest/gtest.h>

#include "engine/records/base64url.h"
#include "engine/records/tickets.h"
#include "engine/util/clock.h"
#include "tests/records/helpers.h"

namespace kavri::records {
namespace {

using testing::bytes;

class TicketTest : public ::testing::Test {
 protected:
  // Clears the clock override after every test so a fixed time cannot carry into the next one.
  void TearDown() override { clock::set_for_testing(std::nullopt); }
};

PairingTicket sample_pairing(std::uint64_t expires_at) {
  PairingTicket t;
  t.node_id = "node_0123456789abcdef";
  t.folder_id = "photos";
  t.access = AccessMode::ReadOnly;
  t.sync_mode = SyncMode::Archive;
  t.direct_addresses = {*SocketAddress::parse("10.213.0.1:4000"), *SocketAddress::parse("127.0.0.1:4000")};
  t.auth_token = "tok_0123456789ab";
  t.expires_at = expires_at;
  return t;
}

// The two file hashes, 64 characters and "x", show that encoding puts no rule on hash text.
DropTicket sample_drop(std::uint64_t expires_at) {
  DropTicket t;
  t.drop_id = "drop_0123456789ab";
  t.pin_code = "004217";
  t.auth_token = "tok_0123456789abcdef";
  t.node_id = "node_0123456789abcdef";
  t.direct_addresses = {*SocketAddress::parse("127.0.0.1:1")};
  t.files = {{"a.jpg", 3, std::string(64, '0'), 1}, {"b.bin", 1048577, "x", 2}};
  t.expires_at = expires_at;
  return t;
}

// Lets tests build tickets from hand-written JSON.
std::string b64(std::string_view json) { return base64url_encode(bytes(json)); }

// Works like read_error but for any callable: it gives the Error message, or "" when nothing is
// thrown.
std::string error_of(auto&& f) {
  try {
    f();
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

// No padding is written: 1, 2 and 3 bytes give 2, 3 and 4 characters. The URL alphabet uses '-'
// and '_', and each output decodes back to its input.
TEST(Base64Url, EncodesWithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(bytes(c.in)), c.out);
    Base64Fault fault{};
    auto back = base64url_decode(c.out, fault);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
  }
}

TEST(Base64Url, StrictDecodingFaults) {
  struct Case {
    std::string text, what;
    std::size_t pos;
  } cases[] = {
      {"Zm9vY", "invalid length", 4},
      {"Zm9v!mFy", "invalid symbol", 4},
      {"Zm8=", "invalid symbol", 3},
      {"Zm+v", "invalid symbol", 2},
      {"Zm/v", "invalid symbol", 2},
      {"Zm9v\n", "invalid length", 4},
      {"Zm9 v", "invalid length", 4},
      {"Zh", "non-zero trailing bits", 1},
      {"Zm9", "non-zero trailing bits", 2},
      {"Z!", "invalid symbol", 1},
  };
  for (const auto& c : cases) {
    Base64Fault fault{};
    EXPECT_FALSE(base64url_decode(c.text, fault).has_value()) << c.text;
    EXPECT_EQ(fault.what, c.what) << c.text;
    EXPECT_EQ(fault.position, c.pos) << c.text;
  }
}

TEST_F(TicketTest, PairingTicketRoundTrip) {
  clock::set_for_testing(1700000000);
  // The new ticket gets version 1 and an expiry of now plus the lifetime: 1700000000 + 86400 =
  // 1700086400.
  auto t = make_pairing_ticket("node_x", "photos", AccessMode::ReadWrite, SyncMode::CameraBackup,
                               {*SocketAddress::parse("127.0.0.1:9")}, "tok_y", 86400);
  EXPECT_EQ(t.version, 1u);
  EXPECT_EQ(t.expires_at, 1700086400u);
  EXPECT_EQ(decode_pairing_ticket(encode_pairing_ticket(t)), t);

  std::string json;
  pairing_ticket_to_json(sample_pairing(5), json);
  // Keys are written in declaration order, enums as variant names, and addresses as text.
  EXPECT_EQ(json,
            "{\"version\":1,\"node_id\":\"node_0123456789abcdef\",\"folder_id\":\"photos\","
            "\"access\":\"ReadOnly\",\"sync_mode\":\"Archive\","
            "\"direct_addresses\":[\"10.213.0.1:4000\",\"127.0.0.1:4000\"],"
            "\"auth_token\":\"tok_0123456789ab\",\"expires_at\":5}");
}

TEST_F(TicketTest, DropTicketRoundTrip) {
  // With the clock at 100 and expiry at 700, the drop ticket is still valid when decoded.
  clock::set_for_testing(100);
  auto t = sample_drop(700);
  EXPECT_EQ(decode_drop_ticket(encode_drop_ticket(t)), t);
  std::string json;
  drop_ticket_to_json(t, json);
  // The first 87 bytes fix the order of the first four keys.
  EXPECT_EQ(json.substr(0, 87),
            "{\"version\":1,\"drop_id\":\"drop_0123456789ab\",\"pin_code\":\"004217\",\"auth_token\":\"tok_012345");
}

TEST_F(TicketTest, Base64FaultsReportedWithPrefixBeforeJson) {
  clock::set_for_testing(100);
  std::string good = encode_pairing_ticket(sample_pairing(0));
  // A line feed appended: the length decides which fault is reported.
  std::string with_lf = good + "\n";
  // Only a total length of 4k+1 triggers the length fault, at the newline's index. Otherwise the
  // newline at index good.size() is reported as a bad symbol.
  std::string expect_lf = with_lf.size() % 4 == 1
                              ? "invalid length at " + std::to_string(with_lf.size() - 1)
                              : "invalid symbol at " + std::to_string(good.size());
  EXPECT_EQ(error_of([&] { decode_pairing_ticket(with_lf); }), "Invalid base64url ticket: " + expect_lf);
  EXPECT_EQ(error_of([&] { decode_pairing_ticket("abcde!gh"); }), "Invalid base64url ticket: invalid symbol at 5");
  EXPECT_EQ(error_of([&] { decode_drop_ticket("abcde!gh"); }), "Invalid base64url drop ticket: invalid symbol at 5");
  // Drop tickets use their own prefix, and "abcde" has length 4k+1.
  EXPECT_EQ(error_of([&] { decode_drop_ticket("abcde"); }), "Invalid base64url drop ticket: invalid length at 4");
  EXPECT_EQ(error_of([&] { decode_pairing_ticket("Zh"); }),
            "Invalid base64url ticket: non-zero trailing bits at 1");
  // Padding and the standard alphabet are refused.
  std::string json;
  pairing_ticket_to_json(sample_pairing(0), json);
  while (json.size() % 3 != 1) json += ' ';
  std::string padded = b64(json) + "==";
  EXPECT_EQ(error_of([&] { decode_pairing_ticket(padded); }),
            "Invalid base64url ticket: invalid symbol at " + std::to_string(padded.size() - 2));
  // An empty text has no bytes and fails in the JSON step, without prefix.
  EXPECT_EQ(error_of([&] { decode_pairing_ticket(""); }), "EOF while parsing a value at line 1 column 0");
}

TEST_F(TicketTest, JsonStep) {
  clock::set_for_testing(100);
  std::string drop_text = encode_drop_ticket(sample_drop(0));
  // Each decoder refuses the other kind of ticket at the JSON step with a missing-field error.
  EXPECT_EQ(error_of([&] { decode_pairing_ticket(drop_text); }).substr(0, 36),
            "missing field `folder_id` at line 1 ");
  std::string pairing_text = encode_pairing_ticket(sample_pairing(0));
  EXPECT_EQ(error_of([&] { decode_drop_ticket(pairing_text); }).substr(0, 34),
            "missing field `drop_id` at line 1 ");

  // Version 2 is accepted and kept, the unknown "future" key is skipped, and sync_mode may take
  // the object form.
  std::string v2 = b64(
      "{\"version\":2,\"node_id\":\"n\",\"folder_id\":\"f\",\"access\":\"ReadWrite\",\"sync_mode\":{\"Archive\":null},"
      "\"direct_addresses\":[],\"auth_token\":\"t\",\"expires_at\":0,\"future\":{\"a\":[1]}}");
  auto t = decode_pairing_ticket(v2);
  EXPECT_EQ(t.version, 2u);
  EXPECT_EQ(t.sync_mode, SyncMode::Archive);

  std::string lower = b64(
      "{\"version\":1,\"node_id\":\"n\",\"folder_id\":\"f\",\"access\":\"ReadWrite\",\"sync_mode\":\"archive\","
      "\"direct_addresses\":[],\"auth_token\":\"t\",\"expires_at\":0}");
  EXPECT_EQ(error_of([&] { decode_pairing_ticket(lower); }).substr(0, 26), "unknown variant `archive`,");

  // The array form takes the eight fields by position; seven elements are refused at the closing
  // bracket.
  std::string array8 = b64("[1,\"n\",\"f\",\"ReadOnly\",\"TwoWay\",[\"127.0.0.1:1\"],\"t\",0]");
  EXPECT_EQ(decode_pairing_ticket(array8).access, AccessMode::ReadOnly);
  const std::string array7_json = "[1,\"n\",\"f\",\"ReadOnly\",\"TwoWay\",[\"127.0.0.1:1\"],\"t\"]";
  std::string array7 = b64(array7_json);
  EXPECT_EQ(error_of([&] { decode_pairing_ticket(array7); }),
            "invalid length 7, expected struct PairingTicket with 8 elements at line 1 column " +
                std::to_string(array7_json.size()));
  std::string drop7 = b64("[1,\"d\",\"p\",\"t\",\"n\",[],[]]");
  EXPECT_EQ(error_of([&] { decode_drop_ticket(drop7); }),
            "invalid length 7, expected struct DropTicket with 8 elements at line 1 column 25");
}

TEST_F(TicketTest, ExpiryBoundary) {
  const std::uint64_t at = 1700000000;
  std::string pairing = encode_pairing_ticket(sample_pairing(at));
  std::string drop = encode_drop_ticket(sample_drop(at));
  struct Case {
    std::optional<std::int64_t> now;
    bool expired;
  } cases[] = {{at - 1, false}, {at, false}, {at + 1, true}, {-1, false}};
  for (const auto& c : cases) {
    clock::set_for_testing(c.now);
    EXPECT_EQ(error_of([&] { decode_pairing_ticket(pairing); }), c.expired ? "Pairing ticket has expired" : "");
    EXPECT_EQ(error_of([&] { decode_drop_ticket(drop); }), c.expired ? "Drop ticket has expired" : "");
  }
  // 0 never expires.
  clock::set_for_testing(std::int64_t{4000000000});
  EXPECT_NO_THROW(decode_pairing_ticket(encode_pairing_ticket(sample_pairing(0))));
  // Before 1970 the lifetime alone becomes the expiry.
  clock::set_for_testing(-100);
  EXPECT_EQ(make_pairing_ticket("n", "f", AccessMode::ReadWrite, SyncMode::TwoWay, {}, "t", 86400).expires_at,
            86400u);
}

}  // namespace
}  // namespace kavri::records
