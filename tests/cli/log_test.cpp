/*
 * Tests for the console log filter and line formatter. LogFilter::parse reads an optional
 * comma-separated directive string into an ordered list; bare levels are replaced by an info
 * catch-all, target=level entries enable finer levels for that target and its ::-separated
 * children, the most specific matching target wins, and malformed entries are skipped and
 * optionally collected. format_log_line lays out timestamp, right-aligned level, target and
 * message on one line, with optional ANSI colour around the level.
 */
#include <gtest/gtest.h>

#include "cli/console_log.h"

namespace kavri::cli {
namespace {

using log::Level;

// No input, including unset, empty, "off" or "error", can hide error, warn or info for any target.
TEST(LogFilter, InfoAndAboveAlwaysPass) {
  const std::optional<std::string_view> texts[] = {std::nullopt, "", "off", "error", "kavri_core=off",
                                                   "kavri_core::net=error,warn", "trace"};
  for (auto text : texts) {
    LogFilter f = LogFilter::parse(text);
    // "other" matches no directive, so it falls to the catch-all.
    for (auto target : {"kavri_core", "kavri_core::net", "other"}) {
      EXPECT_TRUE(f.enabled(Level::error, target));
      EXPECT_TRUE(f.enabled(Level::warn, target));
      EXPECT_TRUE(f.enabled(Level::info, target)) << (text ? *text : "unset") << " " << target;
    }
  }
}

TEST(LogFilter, TargetDirectivesAddFinerLevels) {
  struct Case {
    std::string_view text;
    Level level;
    std::string_view target;
    // shown is the expected result of enabled for that level and target.
    bool shown;
  } cases[] = {
      {"", Level::debug, "kavri_core", false},
      {"debug", Level::debug, "kavri_core", false},  // a bare level is the catch-all: replaced by info
      {"kavri_core::net=debug", Level::debug, "kavri_core::net", true},
      {"kavri_core::net=debug", Level::trace, "kavri_core::net", false},
      {"kavri_core::net=debug", Level::debug, "kavri_core", false},
      {"kavri_core::net=debug", Level::debug, "kavri_core::sync", false},
      {"kavri_core::net=debug", Level::debug, "kavri_core::network", false},
      {"kavri_core=debug", Level::debug, "kavri_core::sync", true},
      {"kavri_core=debug", Level::debug, "kavri_core::storage::watcher", true},
      {"kavri_core=debug", Level::debug, "kavri_corex", false},
      {"kavri_core=trace,kavri_core::net=info", Level::debug, "kavri_core::net", false},  // most specific wins
      {"kavri_core=trace,kavri_core::net=info", Level::debug, "kavri_core::drop", true},
      {"kavri_core", Level::trace, "kavri_core::drop", true},  // a bare target: every level
      {"KAVRI_CORE=debug", Level::debug, "kavri_core", false},
      {"kavri_core=DEBUG", Level::debug, "kavri_core", true},
      {"kavri_core=4", Level::debug, "kavri_core", true},
      {" kavri_core = debug , ", Level::debug, "kavri_core", true},
  };
  // The cases show prefixes match only at a :: boundary, targets compare case-sensitively while
  // levels accept any case or the number 4 for debug, and spaces and empty entries are ignored.
  for (const auto& c : cases)
    EXPECT_EQ(LogFilter::parse(c.text).enabled(c.level, c.target), c.shown) << c.text << " " << c.target;
}

TEST(LogFilter, BadDirectivesAreSkippedAndReported) {
  std::vector<std::string> rejected;
  // Rejected are an unknown level, a space in a target, an empty target and brackets in a target;
  // the valid net directive still applies.
  LogFilter f = LogFilter::parse("kavri_core=loud,bad target,=info,kavri_core::net=debug,x[y]=debug", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"kavri_core=loud", "bad target", "=info", "x[y]=debug"}));
  EXPECT_TRUE(f.enabled(Level::debug, "kavri_core::net"));
  // The rejected kavri_core=loud adds nothing, so kavri_core stays at info.
  EXPECT_FALSE(f.enabled(Level::debug, "kavri_core"));
  // The catch-all is always last and always info.
  ASSERT_FALSE(f.directives().empty());
  // The catch-all has no target.
  EXPECT_FALSE(f.directives().back().target);
  EXPECT_EQ(f.directives().back().level, Level::info);
}

TEST(LogLine, LayoutWithAndWithoutColour) {
  std::string plain = format_log_line(Level::info, "kavri_core::net", "hello", false);
  // 2026-01-02T03:04:05.123456Z  INFO kavri_core::net: hello
  ASSERT_EQ(plain.size(), 27 + 1 + 5 + 1 + 15 + 2 + 5 + 1);
  EXPECT_EQ(plain[4], '-');
  EXPECT_EQ(plain[10], 'T');
  EXPECT_EQ(plain[26], 'Z');
  EXPECT_EQ(plain.substr(27), "  INFO kavri_core::net: hello\n");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(format_log_line(Level::warn, "t", "m", false).substr(27), "  WARN t: m\n");

  std::string coloured = format_log_line(Level::warn, "t", "m", true);
  // Colour wraps the padded level in yellow and a reset, leaving the rest unchanged.
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_EQ(coloured.back(), '\n');
  // Exactly one newline, and it ends the line.
  EXPECT_EQ(std::count(coloured.begin(), coloured.end(), '\n'), 1);
}

}  // namespace
}  // namespace kavri::cli
