// The app without its engine library: it opens normally, shows its
// engine-less texts, and every engine action gives its engine-less answer.
#include <QClipboard>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include "tests/app/app_harness.h"

namespace kavri::app::testing {
namespace {

class NoEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.created());
    ASSERT_TRUE(app.waitForStartup());
  }
  HomeScreenState& state() { return *app.state(); }
  AppWindow app;
};

TEST_F(NoEngine, DiagnosticsShowTheEngineAsInitializing) {
  app.click(app.item("diagnosticsButton"));
  ASSERT_TRUE(app.waitForText("Kavri System Diagnostics"));
  EXPECT_EQ(app.textOf("diagEngine"), "Initializing");
  EXPECT_EQ(app.textOf("diagNodeId"), "node_auto_gen");
  EXPECT_EQ(app.textOf("diagPort"), "45454 (UDP)");
  EXPECT_EQ(app.textOf("diagVersion"), "v1.0.1 (build 2)");
  for (const char* text : {"Kavri Engine", "Node ID", "Listening Port", "Encryption", "TLS 1.3 End-to-End",
                           "Integrity Check", "BLAKE3 Cryptographic Chunking", "Zero-Custody",
                           "Direct Peer-to-Peer (No Cloud Servers)", "App Version", "Check for Updates", "Close"})
    EXPECT_TRUE(app.showsText(text)) << text;
  EXPECT_FALSE(state().engineReady());
  EXPECT_EQ(state().enginePort(), 0);
  EXPECT_TRUE(state().localNodeId().isNull());
}

}  // namespace
}  // namespace kavri::app::testing
