#pragma once
// The console program's log output: a level filter read from KAVRI_LOG and a
// sink that writes one line per event to standard output.

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/log.h"

namespace kavri::cli {

// The environment variable that holds the log filter directives.
inline constexpr const char* kLogFilterVariable = "KAVRI_LOG";

// Which events pass. Events at info, warn and error pass for every target;
// a target directive can only let finer levels of that target through.
class LogFilter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: the catch-all directive
    std::optional<log::Level> level;    // none: off
  };

  // Reads a comma-separated directive list ("debug",
  // "kavri_core::net=debug", "kavri_core"). Directives that do not parse are
  // skipped; each is appended to `rejected` when it is given. An unset,
  // empty or directive-less text starts from "error". Then the catch-all
  // "info" replaces any catch-all level the text gave.
  static LogFilter parse(std::optional<std::string_view> text,
                         std::vector<std::string>* rejected = nullptr);

  bool enabled(log::Level level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // the catch-all last
};

// Parses one level name ("off", "error", "warn", "info", "debug", "trace",
// any case, or 0 to 5). Returns false when `text` names no level; `level`
// is then unchanged. Off leaves `level` empty.
bool parse_level(std::string_view text, std::optional<log::Level>& level);

// One event as a console line, ending with a line feed: time stamp (UTC,
// microseconds), level, target, message; with terminal colours when asked.
std::string format_log_line(log::Level level, std::string_view target, std::string_view message,
                            bool colour);

// Writes to standard output under the lock shared with the log sink, then
// flushes, so report text and log lines never interleave inside a line.
void write_stdout(std::string_view text);
// The same for standard error.
void write_stderr(std::string_view text);

// The process's log sink: filters with a LogFilter and writes each passing
// event as one line to standard output.
class ConsoleSink : public log::Sink {
 public:
  ConsoleSink(LogFilter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {}
  bool enabled(log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void write(log::Level level, std::string_view target, std::string_view message) override;

 private:
  LogFilter filter_;
  bool colour_;
};

// Installs the console sink for this process: filter from KAVRI_LOG (a
// warning on standard error for every skipped directive), colour unless
// NO_COLOR is set to a non-empty value.
void install_console_log();

}  // namespace kavri::cli
