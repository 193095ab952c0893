/*
 * Error keeps its messages in one vector, outermost first. The cause constructor copies the
 * cause's whole chain after the new message, so repeated context() calls build chains of any
 * depth. debug() lays the chain out as text, and os_error and errno_error build errors from system
 * error numbers.
 */
#include "engine/util/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kavri {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(std::string message, const Error& cause) {
  chain_.reserve(cause.chain_.size() + 1);
  chain_.push_back(std::move(message));
  chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
}

std::vector<std::string> Error::causes() const {
  // Every constructor pushes a message, so chain_ is never empty and begin() + 1 is valid.
  return {chain_.begin() + 1, chain_.end()};
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    // Only lines after the first are indented: "a\nb" with indent 4 becomes "a\n    b".
    if (start != 0) out.append(indent, ' ');
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
}

}  // namespace

std::string Error::debug() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    // The index is right-aligned in five columns, giving "\n    0: ". The continuation indent of 7
    // is those five columns plus ": ".
    out += fmt::format("\n{:>5}: ", i - 1);
    append_indented(out, chain_[i], 7);
  }
  return out;
}

std::string Error::report() const { return "Error: " + debug() + "\n"; }

Error os_error(int errnum) {
  return Error(fmt::format("{} (os error {})", std::strerror(errnum), errnum));
}

Error os_error(const std::error_code& ec) {
  // Only these categories hold errno values; other codes keep their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error(ec.value());
  return Error(ec.message());
}

Error errno_error(std::string context) {
  // errno is read before any other call can overwrite it.
  int e = errno;
  return os_error(e).context(std::move(context));
}

}  // namespace kavri
