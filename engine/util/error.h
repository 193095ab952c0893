#pragma once
// The engine's one error type: a message plus the chain of its causes,
// outermost first. Adding context wraps an error as the cause of a new
// message; the cause keeps its own text.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kavri {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // A new error whose message is `message` and whose causes are `cause`
  // followed by the causes of `cause`.
  Error(std::string message, const Error& cause);

  // The outermost message.
  const std::string& message() const noexcept { return chain_.front(); }
  // The causes, outermost first (the message itself is not included).
  std::vector<std::string> causes() const;
  // Message followed by the causes.
  const std::vector<std::string>& chain() const noexcept { return chain_; }

  // Wraps this error under `outer`.
  Error context(std::string outer) const { return Error(std::move(outer), *this); }

  const char* what() const noexcept override { return chain_.front().c_str(); }

  // The multi-line form used in log lines and after "Error: " in the console
  // report: the message, then, when there are causes, a blank line,
  // "Caused by:" and the causes (one cause indented by four spaces; several
  // numbered from 0 in a right-aligned field of five). Further lines of a
  // multi-line message are indented to line up with its first line.
  std::string debug() const;

  // The console report: "Error: " + debug() + "\n".
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

// Error from an operating-system error number, with the system's own text.
Error os_error(int errnum);
// Error from a std::error_code, with its own text.
Error os_error(const std::error_code& ec);
// `context` wrapping the current errno.
Error errno_error(std::string context);

// Runs `f` and wraps any kavri::Error or std::exception it throws under
// `context`.
template <class F>
auto with_context(std::string_view context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error& e) {
    throw e.context(std::string(context));
  } catch (const std::system_error& e) {
    throw os_error(e.code()).context(std::string(context));
  } catch (const std::exception& e) {
    throw Error(e.what()).context(std::string(context));
  }
}

}  // namespace kavri
