// The main of every test binary. Tests open sockets and engines, so they
// refuse to run outside the private network namespace that
// scripts/test.sh (or scripts/netns.sh) enters.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* ns = std::getenv("KAVRI_NETNS");
  if (ns == nullptr || std::strcmp(ns, "1") != 0) {
    std::fprintf(stderr,
                 "refusing to run: tests must run inside a private network namespace "
                 "(use scripts/test.sh or scripts/netns.sh)\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
