// The main of every test binary. Tests open sockets and engines, so they
// refuse to run outside the private network namespace that
// scripts/test.sh (or scripts/netns.sh) enters. Tests that mount file
// system images do it in the binary's own mount namespace, entered here
// while the process still has one thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/volumes.h"

int main(int argc, char** argv) {
  kavri::testing::enter_private_mount_namespace();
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
