/*
 * Turns the KAVRI_LOG text into a list of directives, decides for each event whether it passes,
 * formats passing events as time-stamped lines and writes them to standard output under the same
 * lock used for report text. LogFilter::parse keeps only the target directives and appends an info
 * catch-all. As a result, enabled() lets error, warn and info through for every target and
 * consults target directives only for debug and trace. install_console_log must run once per
 * process, before any log event: it reads the environment, warns on standard error about skipped
 * directives, and aborts if a sink is already set.
 */
#include "cli/console_log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "engine/util/debug_format.h"

namespace kavri::cli {

namespace {

// A function-local static, so the one mutex exists before its first use from any thread or static
// initializer; writes to standard output and standard error share it.
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

// Flushing while still holding the lock makes each text reach the stream whole before another
// writer's text can start.
void write_locked(std::FILE* f, std::string_view text) {
  std::lock_guard lock(output_mutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Trims ASCII white space only; directive text is trimmed with it around commas and the equals
// sign.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Allows only ASCII letters, digits, '_', ':', '-' and '.'; an empty target is invalid, so a piece
// such as "=debug" is rejected.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// True when `directive` names `target` or one of its sub-targets.
bool covers(std::string_view directive, std::string_view target) {
  // Matches only on a "::" boundary: directive "a::b" covers "a::b" and "a::b::c" but not "a::bc"
  // or "a".
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Lowers ASCII letters only, so level names match in any case without depending on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool parse_level(std::string_view text, std::optional<log::Level>& level) {
  std::string l = lower(text);
  if (l == "off" || l == "0") {
    level.reset();
  } else if (l == "error" || l == "1") {
    level = log::Level::error;
  } else if (l == "warn" || l == "2") {
    level = log::Level::warn;
  } else if (l == "info" || l == "3") {
    level = log::Level::info;
  } else if (l == "debug" || l == "4") {
    level = log::Level::debug;
  } else if (l == "trace" || l == "5") {
    level = log::Level::trace;
  } else {
    // On failure `level` is left untouched, so the callers here always pass a fresh empty
    // optional.
    return false;
  }
  return true;
}

LogFilter LogFilter::parse(std::optional<std::string_view> text, std::vector<std::string>* rejected) {
  LogFilter f;
  if (text) {
    std::string_view rest = *text;
    while (true) {
      // Splits on every comma; an empty piece, such as the one in "debug,,trace" or after a
      // trailing comma, is skipped without being reported.
      std::size_t comma = rest.find(',');
      std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty()) {
        Directive d;
        bool ok = true;
        std::size_t eq = piece.find('=');
        // Without '=' a piece is first tried as a level, so a target literally named "info" or "3"
        // cannot be written bare.
        if (eq == std::string_view::npos) {
          std::optional<log::Level> lvl;
          if (parse_level(piece, lvl)) {
            d.level = lvl;  // a bare level is the catch-all
          } else if (valid_target(piece)) {
            d.target = std::string(piece);  // a bare target enables all its levels
            d.level = log::Level::trace;
          } else {
            ok = false;
          }
        } else {
          std::string_view target = trim(piece.substr(0, eq));
          std::optional<log::Level> lvl;
          // Both sides must parse; "net=verbose" or "n et=debug" is rejected whole, as the trimmed
          // piece.
          ok = valid_target(target) && parse_level(trim(piece.substr(eq + 1)), lvl);
          d.target = std::string(target);
          d.level = lvl;
        }
        if (ok) {
          f.directives_.push_back(std::move(d));
        } else if (rejected) {
          rejected->emplace_back(piece);
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Whatever catch-all the text or the default gave is replaced by "info";
  // the target directives stay. (The default "error" is itself a catch-all.)
  std::vector<Directive> kept;
  for (auto& d : f.directives_)
    if (d.target) kept.push_back(std::move(d));
  // The catch-all is always last and always info, which matches enabled() treating an event with
  // no covering target directive as filtered at info.
  kept.push_back(Directive{std::nullopt, log::Level::info});
  f.directives_ = std::move(kept);
  return f;
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  // Levels at info or coarser pass before any directive is read. Example: with
  // "kavri_core=debug,kavri_core::net=off", a debug event from "kavri_core::net::x" picks the
  // longer "kavri_core::net" and is dropped, while a debug event from "kavri_core::db" passes.
  if (level <= log::Level::info) return true;
  // The most specific target directive decides; later ones win ties.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) continue;
    if (!covers(*d.target, target)) continue;
    if (!best || d.target->size() >= best->target->size()) best = &d;
  }
  if (!best) return false;  // the catch-all is info
  // An off directive has no level and blocks every finer event of the targets it covers.
  return best->level && level <= *best->level;
}

std::string format_log_line(log::Level level, std::string_view target, std::string_view message,
                            bool colour) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  // The sub-second part of now: the whole seconds are cut off first, so the value is 0 to 999999.
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // Fills the broken-down UTC time; its fields need +1900 for the year and +1 for the month.
  gmtime_r(&t, &tm);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string_view name = log::level_name(level);
  // {:>5} right-aligns the level name to five columns, so messages line up across levels.
  if (!colour) return fmt::format("{} {:>5} {}: {}\n", stamp, name, target, message);
  std::string_view code;
  // Picks an ANSI SGR foreground colour per level; the stamp and target are dimmed with code 2,
  // and each span is reset with 0.
  switch (level) {
    case log::Level::error: code = "31"; break;
    case log::Level::warn: code = "33"; break;
    case log::Level::info: code = "32"; break;
    case log::Level::debug: code = "34"; break;
    case log::Level::trace: code = "35"; break;
  }
  return fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, code, name,
                     target, message);
}

void write_stdout(std::string_view text) { write_locked(stdout, text); }
void write_stderr(std::string_view text) { write_locked(stderr, text); }

void ConsoleSink::write(log::Level level, std::string_view target, std::string_view message) {
  write_stdout(format_log_line(level, target, message, colour_));
}

void install_console_log() {
  std::vector<std::string> rejected;
  // An unset variable and an empty one both end with only the info catch-all.
  const char* env = std::getenv(kLogFilterVariable);
  std::optional<std::string_view> text;
  if (env) text = env;
  LogFilter filter = LogFilter::parse(text, &rejected);
  for (const auto& r : rejected)
    write_stderr(fmt::format("warning: ignoring invalid {} directive {}\n", kLogFilterVariable, debug_str(r)));
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour is turned off only when NO_COLOR is set and non-empty; an empty NO_COLOR keeps colour.
  bool colour = !(no_colour && *no_colour);
  // A second installation is fatal: the process aborts instead of replacing the sink.
  if (log::sink()) {
    write_stderr("Unable to install global subscriber\n");
    std::abort();
  }
  log::set_sink(std::make_shared<ConsoleSink>(std::move(filter), colour));
}

}  // namespace kavri::cli
