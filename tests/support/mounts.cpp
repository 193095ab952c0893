#include "tests/support/mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace kavri::testing {
namespace {

namespace fs = std::filesystem;

// Names the test that the child process is to run inside its own mounts.
constexpr const char* kInsideVariable = "KAVRI_PRIVATE_MOUNTS";

struct Ran {
  int status;  // the exit status, or 128 + the signal that ended it
  std::string output;  // standard output and error, as they came
};

// Runs `argv` (looked up in PATH) with `env`, and waits for it.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {126, std::string("pipe: ") + std::strerror(errno)};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {126, std::string("fork: ") + std::strerror(errno)};
  }
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Ran ran{0, {}};
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ran.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void skip(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

bool in_private_mounts() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  if (const char* inside = std::getenv(kInsideVariable); inside != nullptr && name == inside) return true;
  if (::geteuid() != 0) {
    skip("mounting file systems needs root");
    return false;
  }
  // The child runs this test alone: whatever would make it run others, or
  // write the report of this run, is left out of its environment.
  std::vector<std::string> env;
  for (std::string& e : environment())
    if (!e.starts_with("GTEST_") && !e.starts_with(std::string(kInsideVariable) + "="))
      env.push_back(std::move(e));
  env.push_back(std::string(kInsideVariable) + "=" + name);
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    skip("cannot find this test program: " + ec.message());
    return false;
  }
  const Ran ran = run({"unshare", "--mount", "--propagation", "private", "--", self.string(),
                       "--gtest_filter=" + name, "--gtest_color=no"},
                      env);
  if (ran.status == 127) {
    skip("no unshare program to give the test mounts of its own");
    return false;
  }
  const std::string::size_type skipped = ran.output.find("[  SKIPPED ] " + name);
  if (ran.status == 0 && skipped != std::string::npos) {
    // The child's reason: the message between its "Skipped" and its summary.
    std::string why = ran.output.substr(0, skipped);
    const std::string::size_type from = why.rfind("Skipped\n");
    skip("in its own mounts: " + (from == std::string::npos ? why : why.substr(from + 8)));
    return false;
  }
  if (ran.status != 0 || ran.output.find("[  PASSED  ] 1 test") == std::string::npos)
    ADD_FAILURE() << "in its own mounts (exit status " << ran.status << "):\n" << ran.output;
  return false;
}

Mounted::~Mounted() {
  if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
}

std::unique_ptr<Mounted> mount_image(const fs::path& image, const fs::path& at, const std::vector<std::string>& mkfs,
                                     unsigned mebibytes, std::string* why_not) {
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(mebibytes) << 20) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) {
      *why_not = "cannot make the image " + image.string() + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  std::vector<std::string> argv = mkfs;
  argv.push_back(image.string());
  Ran made = run(argv, environment());
  if (made.status != 0) {
    *why_not = made.status == 127 ? "no " + mkfs.front() + " on this machine" : mkfs.front() + " failed: " + made.output;
    return nullptr;
  }
  std::error_code ec;
  fs::create_directories(at, ec);
  // mount(8) takes a free loop device (asking the kernel for one, so that
  // tests mounting at the same time never share one) and sets it to be
  // freed with the mount: on the unmount, or when this namespace ends.
  Ran mounted = run({"mount", "-o", "loop", image.string(), at.string()}, environment());
  if (mounted.status != 0) {
    *why_not = "cannot mount an image through a loop device: " + mounted.output;
    return nullptr;
  }
  return std::make_unique<Mounted>(at);
}

std::unique_ptr<Mounted> mount_ramfs(const fs::path& at, std::string* why_not) {
  std::error_code ec;
  fs::create_directories(at, ec);
  if (::mount("none", at.c_str(), "ramfs", 0, nullptr) != 0) {
    *why_not = std::string("cannot mount a ramfs: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<Mounted>(at);
}

}  // namespace kavri::testing
