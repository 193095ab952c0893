/*
 * Runs a callback on a fresh thread that unshares into a new network namespace, so only that
 * thread moves; any exception from setup or the callback is rethrown to the caller after the join.
 */
#include "tests/net/net_support.h"

#include <sched.h>

#include <cstdlib>
#include <thread>

namespace kavri::net::testing {

void in_private_netns(bool lan, const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      if (::unshare(CLONE_NEWNET) != 0) throw errno_error("unshare(CLONE_NEWNET)");
      if (lan) {
        // Child processes start in this thread's namespace.
        int rc = std::system("ip link set lo up && ip route add default dev lo");
        if (rc != 0) throw Error("setting up the private namespace failed");
      }
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kavri::net::testing
