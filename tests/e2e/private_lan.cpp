// The programs started by these tests announce shares and drops with UDP
// broadcasts to port 42424, which other test binaries running at the same
// time in the same namespace listen on. So this binary moves into a LAN of
// its own before main, while it has one thread: every program it starts
// inherits it. The LAN: loopback up, a veth pair with 10.213.0.1/24 and a
// default route through it (broadcasts come back to local listeners). When
// that cannot be set up it stays in the namespace it was started in, which
// is private too (test_main refuses to run elsewhere).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool enter_own_lan() {
  const char* ns = std::getenv("KAVRI_NETNS");
  if (ns == nullptr || std::strcmp(ns, "1") != 0) return false;
  int original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original < 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(original);
    return false;
  }
  int rc = std::system(
      "ip link set lo up && ip link add kve0 type veth peer name kve1 && "
      "ip addr add 10.213.0.1/24 dev kve0 && ip link set kve0 up && ip link set kve1 up && "
      "ip route add default via 10.213.0.254 dev kve0");
  if (rc != 0) {
    std::fprintf(stderr, "test_e2e: own LAN setup failed; staying in the inherited namespace\n");
    (void)::setns(original, CLONE_NEWNET);
  }
  ::close(original);
  return rc == 0;
}

[[maybe_unused]] const bool entered = enter_own_lan();

}  // namespace
