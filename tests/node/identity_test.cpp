// The node's identity file as people edit it: white space around the id is
// not part of it, Unicode white space included.
#include <gtest/gtest.h>

#include "tests/node/node_fixture.h"

namespace kavri::testing {
namespace {

TEST(NodeIdentity, UnicodeWhiteSpaceAroundTheIdIsNotPartOfIt) {
  TempDir dir;
  write_file(dir / "data" / "node_id.txt", "\xE2\x80\x83\xC2\xA0node_0123456789abcdef\xE3\x80\x80\r\n");
  Runtime rt(1);
  Node node = rt.block_on(start_node((dir / "data").string(), 0));
  EXPECT_EQ(node.node_id, "node_0123456789abcdef");
  node = Node{};
  rt.shutdown();
}

}  // namespace
}  // namespace kavri::testing
