// The engine bridge against a stand-in engine library with scripted
// answers: loading and binding, the not-initialised answers, and the rules
// for texts crossing the boundary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services/p2p_bridge.h"
#include "tests/app/fake_control.h"

namespace kavri::app::testing {
namespace {

// The answers expected with no usable library or before init: false, null optionals, port 0 and
// sync status -1.
void expectNotInitialisedAnswers(P2PBridge& bridge) {
  EXPECT_FALSE(bridge.initNode());
  EXPECT_FALSE(bridge.isInitialized());
  EXPECT_EQ(bridge.getNodeId(), std::nullopt);
  EXPECT_EQ(bridge.getPort(), 0);
  EXPECT_EQ(bridge.shareFolder("/tmp", "tmp"), std::nullopt);
  EXPECT_EQ(bridge.syncTicket("ticket", "KavriSync"), -1);
  EXPECT_EQ(bridge.createDrop({"/tmp/a"}), std::nullopt);
  EXPECT_EQ(bridge.receiveDrop("", "./in", QStringLiteral("123456")), std::nullopt);
}

TEST(BridgeLoading, MissingLibraryGivesEveryNotInitialisedAnswer) {
  P2PBridge bridge("/nonexistent/libkavri_ffi.so");
  EXPECT_FALSE(bridge.libraryLoaded());
  expectNotInitialisedAnswers(bridge);
}

TEST(BridgeLoading, OneMissingExportIsTheSameAsNoLibrary) {
  // The fake is reset before the bridge loads the same library, so the call counts checked at the
  // end reflect only this test.
  FakeControl fake(FAKE_ENGINE_INCOMPLETE_LIBRARY);
  fake.reset();
  P2PBridge bridge(FAKE_ENGINE_INCOMPLETE_LIBRARY);
  EXPECT_FALSE(bridge.libraryLoaded());
  expectNotInitialisedAnswers(bridge);
  // The ten exports that were there are never reached.
  for (const char* name : {"kavri_init", "kavri_get_node_id", "kavri_get_port", "kavri_share_folder",
                           "kavri_sync_ticket", "kavri_create_drop", "kavri_receive_drop"})
    EXPECT_EQ(fake.calls(name), 0) << name;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  // fake is declared before bridge, so it is constructed first and destroyed after the bridge.
  FakeControl fake{FAKE_ENGINE_LIBRARY};
  P2PBridge bridge{FAKE_ENGINE_LIBRARY};
};

TEST_F(Bridge, InitPassesTheDataDirectoryAndPortZero) {
  ASSERT_TRUE(bridge.libraryLoaded());
  EXPECT_TRUE(bridge.initNode());
  EXPECT_TRUE(bridge.isInitialized());
  // The fake records arguments as text: the data directory comes first, and port 0 comes second.
  EXPECT_EQ(fake.lastArg("kavri_init", 0), ".kavri_mobile");
  EXPECT_EQ(fake.lastArg("kavri_init", 1), "0");
  // A second start reuses the engine.
  EXPECT_TRUE(bridge.initNode());
  EXPECT_EQ(fake.calls("kavri_init"), 1);
}

TEST_F(Bridge, NullHandleLeavesTheBridgeUninitialised) {
  // When init is made to fail, the bridge must not count as initialised, and later calls must stay
  // on the bridge's side.
  fake.setInit(false);
  EXPECT_FALSE(bridge.initNode());
  EXPECT_FALSE(bridge.isInitialized());
  // No operation reaches the library.
  EXPECT_EQ(bridge.syncTicket("t", "KavriSync"), -1);
  EXPECT_EQ(bridge.getNodeId(), std::nullopt);
  EXPECT_EQ(bridge.getPort(), 0);
  EXPECT_EQ(fake.calls("kavri_sync_ticket"), 0);
  EXPECT_EQ(fake.calls("kavri_get_node_id"), 0);
}

TEST_F(Bridge, SyncBeforeInitAnswersMinusOneWithoutACall) {
  EXPECT_EQ(bridge.syncTicket("t", "KavriSync"), -1);
  EXPECT_EQ(bridge.createDrop({"a"}), std::nullopt);
  EXPECT_EQ(fake.calls("kavri_sync_ticket"), 0);
  EXPECT_EQ(fake.calls("kavri_create_drop"), 0);
}

TEST_F(Bridge, NullAnswersAreNullAndReleaseNothing) {
  ASSERT_TRUE(bridge.initNode());
  // Queues a null answer for each of the four calls that return text.
  for (const char* which : {"node_id", "share", "create", "receive"}) fake.pushText(which, std::nullopt);
  EXPECT_EQ(bridge.getNodeId(), std::nullopt);
  EXPECT_EQ(bridge.shareFolder("p", "n"), std::nullopt);
  EXPECT_EQ(bridge.createDrop({"a"}), std::nullopt);
  EXPECT_EQ(bridge.receiveDrop("", "d", std::nullopt), std::nullopt);
  // A null pointer from the library never goes to kavri_free_string.
  EXPECT_EQ(fake.calls("kavri_free_string"), 0);
}

TEST_F(Bridge, TextsAreCopiedAndReleasedOnce) {
  ASSERT_TRUE(bridge.initNode());
  fake.pushText("node_id", std::string("node_0123456789abcdef"));
  fake.pushText("share", std::string("ticket \xc3\xa4\xe2\x82\xac"));
  EXPECT_EQ(bridge.getNodeId(), QStringLiteral("node_0123456789abcdef"));
  EXPECT_EQ(bridge.shareFolder("p", "n"), QString::fromUtf8("ticket \xc3\xa4\xe2\x82\xac"));
  // Two texts were copied and two were freed, with none left live and no bad free, so each string
  // is released exactly once after it is copied.
  EXPECT_EQ(fake.frees(), 2);
  EXPECT_EQ(fake.liveStrings(), 0);
  EXPECT_EQ(fake.badFrees(), 0);
}

struct BadText {
  const char* name;
  std::string bytes;
};

// Adds a byte case as a parameter to the Bridge fixture, so that each case starts from a reset
// fake.
class BridgeInvalidUtf8 : public Bridge, public ::testing::WithParamInterface<BadText> {};

TEST_P(BridgeInvalidUtf8, IsReleasedExactlyOnceAndFails) {
  ASSERT_TRUE(bridge.initNode());
  const std::string& bytes = GetParam().bytes;
  for (const char* which : {"node_id", "share", "create", "receive"}) fake.pushText(which, bytes);
  // Each call that returns text throws BridgeError on bytes that are not valid UTF-8, yet the
  // count of frees below is 4: the string is still released.
  EXPECT_THROW(bridge.getNodeId(), BridgeError);
  EXPECT_THROW(bridge.shareFolder("p", "n"), BridgeError);
  EXPECT_THROW(bridge.createDrop({"a"}), BridgeError);
  EXPECT_THROW(bridge.receiveDrop("", "d", QStringLiteral("1")), BridgeError);
  EXPECT_EQ(fake.frees(), 4);
  EXPECT_EQ(fake.liveStrings(), 0);
  EXPECT_EQ(fake.badFrees(), 0);
}

// The name lambda labels each instance after its case, for example
// BridgeBytes/BridgeInvalidUtf8.IsReleasedExactlyOnceAndFails/overlong.
INSTANTIATE_TEST_SUITE_P(
    BridgeBytes, BridgeInvalidUtf8,
    ::testing::Values(BadText{"stray_byte", "{\"error\":\"\xff\"}"}, BadText{"overlong", "{\"a\":\"\xc0\x80\"}"},
                      BadText{"surrogate", "{\"a\":\"\xed\xa0\x80\"}"}, BadText{"cut_short", "{\"a\":\"\xe2\x82\"}"},
                      BadText{"above_max", "{\"a\":\"\xf4\x90\x80\x80\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

class BridgeNotAnObject : public Bridge, public ::testing::WithParamInterface<const char*> {};

TEST_P(BridgeNotAnObject, IsReleasedOnceAndFails) {
  ASSERT_TRUE(bridge.initNode());
  fake.pushText("create", std::string(GetParam()));
  fake.pushText("receive", std::string(GetParam()));
  EXPECT_THROW(bridge.createDrop({"a"}), BridgeError);
  EXPECT_THROW(bridge.receiveDrop("", "d", QStringLiteral("1")), BridgeError);
  EXPECT_EQ(fake.frees(), 2);
  EXPECT_EQ(fake.liveStrings(), 0);
}

// Valid JSON that is not an object, malformed or empty text, trailing data and a cut-off object
// must all fail for the two calls that decode objects; these instances get numeric names.
INSTANTIATE_TEST_SUITE_P(BridgeAnswers, BridgeNotAnObject,
                         ::testing::Values("[1,2]", "\"text\"", "42", "null", "true", "not json", "",
                                           "{\"a\":1} trailing", "{\"a\":"));

TEST_F(Bridge, ObjectAnswersAreDecoded) {
  ASSERT_TRUE(bridge.initNode());
  // total_bytes is 18446744073709551615, the largest std::uint64_t; the check below requires it
  // back exactly, which a double could not hold.
  fake.pushText("create", std::string(R"({"drop_id":"drop_1","pin_code":"123456","success":true,"total_bytes":18446744073709551615})"));
  auto r = bridge.createDrop({"a"});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["pin_code"], "123456");
  EXPECT_EQ((*r)["total_bytes"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(fake.frees(), 1);
}

TEST_F(Bridge, NullPinIsTheNullPointerAndAnAbsentTicketIsEmptyText) {
  ASSERT_TRUE(bridge.initNode());
  fake.pushText("receive", std::string(R"({"success":false,"error":"x"})"));
  bridge.receiveDrop("", "./received_drop", std::nullopt);
  EXPECT_EQ(fake.lastArg("kavri_receive_drop", 0), "");  // the ticket: text, never NULL
  // A pin of std::nullopt reaches the library as a null pointer, which the fake records as
  // nullopt.
  EXPECT_EQ(fake.lastArg("kavri_receive_drop", 1), std::nullopt);
  EXPECT_EQ(fake.lastArg("kavri_receive_drop", 2), "./received_drop");
  // An empty PIN is text too.
  bridge.receiveDrop("", "d", QString(""));
  EXPECT_EQ(fake.lastArg("kavri_receive_drop", 1), "");
  bridge.receiveDrop("", "d", QStringLiteral("654321"));
  EXPECT_EQ(fake.lastArg("kavri_receive_drop", 1), "654321");
}

TEST_F(Bridge, ArgumentsReachTheLibraryAsUtf8) {
  ASSERT_TRUE(bridge.initNode());
  fake.pushText("create", std::string(R"({"success":false})"));
  bridge.shareFolder(QString::fromUtf8("/home/u/\xc3\x84pfel"), QStringLiteral("Trip"));
  EXPECT_EQ(fake.lastArg("kavri_share_folder", 0), "/home/u/\xc3\x84pfel");
  EXPECT_EQ(fake.lastArg("kavri_share_folder", 1), "Trip");
  // Read-write, archive mode.
  EXPECT_EQ(fake.lastArg("kavri_share_folder", 2), "0");
  EXPECT_EQ(fake.lastArg("kavri_share_folder", 3), "2");
  // One compact JSON array of strings, in list order.
  bridge.createDrop({QStringLiteral("/b/z.jpg"), QStringLiteral("/a/say \"hi\".txt"), QString::fromUtf8("\xc3\xa9")});
  // Embedded quotes are escaped, and non-ASCII text passes through as raw UTF-8 bytes.
  EXPECT_EQ(fake.lastArg("kavri_create_drop", 0), "[\"/b/z.jpg\",\"/a/say \\\"hi\\\".txt\",\"\xc3\xa9\"]");
  // syncTicket hands back the library's status unchanged, negative values included.
  fake.setSyncStatus(-2);
  EXPECT_EQ(bridge.syncTicket("T", "KavriSync"), -2);
  EXPECT_EQ(fake.lastArg("kavri_sync_ticket", 0), "T");
  EXPECT_EQ(fake.lastArg("kavri_sync_ticket", 1), "KavriSync");
  fake.setPort(51234);
  EXPECT_EQ(bridge.getPort(), 51234);
}

}  // namespace
}  // namespace kavri::app::testing
