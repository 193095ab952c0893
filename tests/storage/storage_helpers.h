#pragma once
// Helpers shared by the storage tests: the b3sum and sqlite3 oracles, test
// data, and a way to make permission bits bite when the tests run as root.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/blake3.h"
#include "tests/support/temp_dir.h"

namespace kavri::storage::test {

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The lowercase-hex digest that b3sum prints for `file`.
inline std::string b3sum_hex(const std::filesystem::path& file) {
  std::string out =
      kavri::testing::run_command("b3sum --no-names " + shell_quote(file.native()));
  return out.substr(0, 64);
}

// Runs one statement with the sqlite3 shell and returns its output (rows
// separated by line breaks, columns by "|").
inline std::string sqlite_shell(const std::filesystem::path& db, std::string_view sql) {
  return kavri::testing::run_command("sqlite3 " + shell_quote(db.native()) + " " +
                                     shell_quote(sql));
}

// Deterministic bytes that differ from chunk to chunk.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

inline std::string as_string(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

// While alive, the calling thread has no capability that overrides file
// permissions, so a directory with mode 000 really cannot be listed even
// when the tests run as root. Capabilities are per thread; the destructor
// raises them again.
class PermissionsBite {
 public:
  PermissionsBite() {
    if (::geteuid() != 0) return;
    if (!get(data_)) return;
    saved_ = data_[0].effective;
    __user_cap_data_struct lowered[2] = {data_[0], data_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = set(lowered);
  }
  ~PermissionsBite() {
    if (!active_) return;
    set(data_);
  }
  PermissionsBite(const PermissionsBite&) = delete;
  PermissionsBite& operator=(const PermissionsBite&) = delete;

 private:
  static bool get(__user_cap_data_struct* data) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &hdr, data) == 0;
  }
  static bool set(__user_cap_data_struct* data) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &hdr, data) == 0;
  }
  __user_cap_data_struct data_[2] = {};
  std::uint32_t saved_ = 0;
  bool active_ = false;
};

}  // namespace kavri::storage::test
