// Offering files: what the ticket and the session describe, the secrets'
// forms, and the refusals.
#include <regex>

#include <gtest/gtest.h>

#include "tests/drop/drop_fixture.h"

namespace kavri::testing {
namespace {

namespace fs = std::filesystem;

// Runs the external b3sum tool on one file with the path in single quotes, and keeps the first 64
// characters of its output, the hex digest, as a reference independent of the engine.
std::string b3sum(const fs::path& p) {
  return run_command("b3sum --no-names '" + p.string() + "'").substr(0, 64);
}

TEST_F(DropTest, CreateDescribesRegularFilesInOrder) {
  auto src = dir / "src";
  write_file(src / "one.bin", patterned(1048576, 1));
  write_file(src / "two.bin", patterned(1048577, 2));
  write_file(src / "empty", "");
  write_file(src / "sub" / "one.bin", "other");
  fs::create_directories(src / "folder");
  fs::create_symlink(src / "one.bin", src / "link");

  // The two clock readings bracket creation, so the expiry must lie 600 seconds after some instant
  // between them.
  const auto before = *clock::unix_seconds();
  // The directory and the missing path are skipped without failing the offer. The link is
  // followed: it keeps its own name but takes the size and digest of its target. The second
  // one.bin keeps its name even though an earlier file already has it.
  auto ticket = offer({src / "folder", src / "one.bin", src / "missing", src / "two.bin", src / "empty",
                       src / "link", src / "sub" / "one.bin"});
  const auto after = *clock::unix_seconds();

  struct Expected {
    std::string name;
    std::uint64_t size;
    fs::path path;
    std::uint32_t chunks;
  };
  // Chunks are 1048576 bytes: exactly one megabyte is 1 chunk, one byte more makes 2, and an empty
  // file still counts as 1 chunk.
  const Expected expected[] = {{"one.bin", 1048576, src / "one.bin", 1},
                               {"two.bin", 1048577, src / "two.bin", 2},
                               {"empty", 0, src / "empty", 1},
                               {"link", 1048576, src / "one.bin", 1},
                               {"one.bin", 5, src / "sub" / "one.bin", 1}};
  ASSERT_EQ(ticket.files.size(), std::size(expected));
  for (std::size_t i = 0; i < ticket.files.size(); ++i) {
    EXPECT_EQ(ticket.files[i].name, expected[i].name) << i;
    EXPECT_EQ(ticket.files[i].size, expected[i].size) << i;
    EXPECT_EQ(ticket.files[i].blake3_hash, b3sum(expected[i].path)) << i;
    EXPECT_EQ(ticket.files[i].chunk_count, expected[i].chunks) << i;
  }
  // Pins the empty file's digest to a fixed literal as well as to the b3sum output.
  EXPECT_EQ(ticket.files[2].blake3_hash, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

  EXPECT_EQ(ticket.version, 1u);
  EXPECT_EQ(ticket.node_id, a.node_id);
  EXPECT_TRUE(std::regex_match(ticket.drop_id, std::regex("drop_[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(ticket.pin_code, std::regex("[0-9]{6}")));
  EXPECT_TRUE(std::regex_match(ticket.auth_token, std::regex("tok_[0-9a-f]{16}")));
  EXPECT_GE(ticket.expires_at, before + 600);
  EXPECT_LE(ticket.expires_at, after + 600);
  // The loopback address of a's transport port comes last among the direct addresses.
  ASSERT_FALSE(ticket.direct_addresses.empty());
  EXPECT_EQ(ticket.direct_addresses.back(), loopback_of(a));

  // The registry's session must carry the same secrets, files and expiry as the ticket, start with
  // no failed attempts, and have a live beacon stop.
  auto s = session(ticket.drop_id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pin_code, ticket.pin_code);
  EXPECT_EQ(s->auth_token, ticket.auth_token);
  EXPECT_EQ(s->files, ticket.files);
  EXPECT_EQ(s->expires_at, ticket.expires_at);
  EXPECT_EQ(s->failed_attempts.load(), 0u);
  EXPECT_TRUE(s->beacon_stop);
  // The session keeps the paths as offered, so the link stays src/link rather than its target, and
  // skipped paths are absent.
  const std::vector<fs::path> paths = {src / "one.bin", src / "two.bin", src / "empty", src / "link",
                                       src / "sub" / "one.bin"};
  EXPECT_EQ(s->paths, paths);

  // The log names the drop, never its secrets.
  EXPECT_EQ(sink->matching("Created Quick Drop: ID=" + ticket.drop_id).size(), 1u);
  // Checks every logged event, not just the creation line, for the PIN and the token.
  for (const auto& e : sink->events()) {
    EXPECT_EQ(e.message.find(ticket.pin_code), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(ticket.auth_token), std::string::npos) << e.message;
  }
}

// Offering the same file twice gives two sessions, each with its own ID and token, and both stay
// registered.
TEST_F(DropTest, CreateEachDropHasItsOwnSecrets) {
  write_file(dir / "f", "x");
  auto t1 = offer({dir / "f"});
  auto t2 = offer({dir / "f"});
  EXPECT_NE(t1.drop_id, t2.drop_id);
  EXPECT_NE(t1.auth_token, t2.auth_token);
  EXPECT_TRUE(session(t1.drop_id));
  EXPECT_TRUE(session(t2.drop_id));
}

// An empty list, a list of only directories, and a missing path beside a directory all fail with
// the same message.
TEST_F(DropTest, CreateRefusals) {
  fs::create_directories(dir / "folder");
  write_file(dir / "ok", "fine");
  const std::vector<std::vector<std::string>> nothing = {
      {}, {(dir / "folder").string()}, {(dir / "missing").string(), (dir / "folder").string()}};
  for (const auto& paths : nothing) EXPECT_EQ(offer_error(paths), "No valid files provided for quick drop");
  // A regular file that cannot be read fails the whole creation.
  EXPECT_NE(offer_error({(dir / "ok").string(), "/proc/self/mem"}), "");
  // No refused creation leaves a session behind, including the one that held a readable file
  // before the unreadable one.
  std::lock_guard lock(a.drops->mutex);
  EXPECT_TRUE(a.drops->sessions.empty());
}

}  // namespace
}  // namespace kavri::testing
