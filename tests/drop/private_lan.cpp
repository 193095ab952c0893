// Quick Drop tests listen on and broadcast to UDP port 42424. Other test
// binaries run at the same time in the same namespace, so this binary moves
// into a LAN of its own before main (before any thread exists, so every
// thread started later lives there too): loopback up, a veth pair with
// 10.213.0.1/24 and a default route through it, so broadcasts come back to
// local listeners. When that cannot be set up, it stays where it was.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool enter_private_lan() {
  const char* ns = std::getenv("KAVRI_NETNS");
  if (ns == nullptr || std::strcmp(ns, "1") != 0) return false;  // test_main refuses to run
  int original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original < 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(original);
    return false;
  }
  int rc = std::system(
      "ip link set lo up && ip link add kvd0 type veth peer name kvd1 && "
      "ip addr add 10.213.0.1/24 dev kvd0 && ip link set kvd0 up && ip link set kvd1 up && "
      "ip route add default via 10.213.0.254 dev kvd0");
  if (rc != 0) {
    std::fprintf(stderr, "test_drop: private LAN setup failed; staying in the inherited namespace\n");
    (void)::setns(original, CLONE_NEWNET);
  }
  ::close(original);
  return rc == 0;
}

[[maybe_unused]] const bool entered = enter_private_lan();

}  // namespace
