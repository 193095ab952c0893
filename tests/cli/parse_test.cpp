/*
 * Checks parse_command_line, which turns the arguments after the program name into a ParseOutcome.
 * The outcome holds either a command to run, or an exit status with text for standard output or
 * standard error, or neither, which means the interactive menu. parse wraps the call. parsed_as
 * also fails the test when the outcome carries a status or another subcommand. The tests cover
 * usage errors (status 2, usage text on err), help (status 0, text on out), defaults, and the
 * forms an option value can take.
 */
#include <gtest/gtest.h>

#include "cli/cli.h"

namespace kavri::cli {
namespace {

ParseOutcome parse(std::vector<std::string> args) { return parse_command_line(args); }

// On a wrong or missing subcommand it records a failure and returns a default T. This avoids
// std::get throwing and lets the test's other checks still run.
template <class T>
T parsed_as(std::vector<std::string> args) {
  ParseOutcome o = parse(args);
  EXPECT_FALSE(o.exit_status) << o.err;
  EXPECT_TRUE(o.command);
  if (!o.command || !std::holds_alternative<T>(*o.command)) {
    ADD_FAILURE() << "wrong subcommand";
    return T{};
  }
  return std::get<T>(*o.command);
}

// An empty argument list gives neither status nor command, which leaves the caller to open the
// menu.
TEST(CommandLine, NoSubcommandMeansTheMenu) {
  ParseOutcome o = parse({});
  EXPECT_FALSE(o.exit_status);
  EXPECT_FALSE(o.command);
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  // Covered here: a port outside 0 to 65535 or not written in plain decimal, an option without its
  // value, an unknown subcommand or option, a missing or extra positional, and a value given to a
  // flag. All of them end the same way.
  const std::vector<std::vector<std::string>> cases = {
      {"share"},                         // missing path
      {"share", "-p", "70000", "x"},     // port out of range
      {"share", "--port=-1", "x"},
      {"share", "--port", "abc", "x"},
      {"share", "--port", "0x10", "x"},
      {"share", "x", "--port"},          // option without value
      {"nope"},                          // unknown subcommand
      {"--version"},                     // there is no version option
      {"-V"},
      {"init", "--bogus"},
      {"join", "ticket"},                // missing destination
      {"receive"},                       // missing ticket
      {"receive", "t", "-d"},
      {"help", "nope"},
      {"share", "a", "b"},               // one path only
      {"share", "--ro=false", "x"},      // flags take no value
      {"share", "x", "--archive=0"},
      {"share", "--backup=true", "x"},
      {"share", "--ro=", "x"},
  };
  for (const auto& args : cases) {
    ParseOutcome o = parse(args);
    std::string line;
    // Joins the arguments only to label failure messages.
    for (auto& a : args) line += a + " ";
    ASSERT_TRUE(o.exit_status) << line;
    EXPECT_EQ(*o.exit_status, 2) << line;
    EXPECT_FALSE(o.command) << line;
    EXPECT_NE(o.err.find("Usage: kavri"), std::string::npos) << line << o.err;
    EXPECT_TRUE(o.out.empty()) << line;
  }
}

// Every help form ends with status 0, an empty err, and each listed phrase somewhere in out.
TEST(CommandLine, HelpEndsWithStatusZeroOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--help"}, {"Decentralized P2P data replication and streaming engine", "init", "share", "join", "drop",
                    "receive", "Show or initialize local node identity",
                    "Receive a one-time secure quick drop using ticket payload and optional PIN"}},
      {{"-h"}, {"Usage: kavri"}},
      {{"help"}, {"One-time secure quick drop: send selected files to a peer with PIN / QR code"}},
      {{"help", "share"},
       {"PATH", "Path to the directory to share", "FOLDER_ID", "--ro", "Share as Read-Only", "--archive",
        "Share in Archive mode (storage-saver: deletions on sender leave receiver files untouched)", "--backup",
        "Share in Camera Backup mode (send-only to peers)", "PORT", "Port to bind QUIC transport", "DB_DIR",
        ".kavri", "Optional folder ID (defaults to folder directory name)"}},
      {{"share", "--help"}, {"Usage: kavri share", "Path to the directory to share"}},
      {{"join", "-h"}, {"TICKET", "Encoded pairing ticket string", "DESTINATION",
                        "Path where the folder should be synchronized"}},
      {{"drop", "--help"}, {"FILES", "Files to send"}},
      {{"receive", "--help"},
       {"Drop ticket payload", "--pin", "PIN", "Optional 6-digit PIN override", "-d,--destination",
        "Destination directory to save received files", "--db-dir"}},
      {{"init", "--help"}, {"-d,--db-dir", "DB_DIR"}},
  };
  for (const auto& c : cases) {
    ParseOutcome o = parse(c.args);
    ASSERT_TRUE(o.exit_status) << c.args[0];
    EXPECT_EQ(*o.exit_status, 0);
    EXPECT_TRUE(o.err.empty());
    for (const auto& s : c.shown) EXPECT_NE(o.out.find(s), std::string::npos) << s << "\n" << o.out;
  }
  // The version option does not exist, not even in the help.
  EXPECT_EQ(parse({"--help"}).out.find("version"), std::string::npos);
  // receive's -d is the destination, not the data directory.
  EXPECT_EQ(parse({"receive", "--help"}).out.find("-d,--db-dir"), std::string::npos);
}

// The data directory defaults to ".kavri" and takes both "-d x" and "--db-dir=value".
TEST(CommandLine, InitDefaultsAndDataDirectory) {
  EXPECT_EQ(parsed_as<Init>({"init"}).db_dir, ".kavri");
  EXPECT_EQ(parsed_as<Init>({"init", "-d", "x"}).db_dir, "x");
  EXPECT_EQ(parsed_as<Init>({"init", "--db-dir=C:\\data"}).db_dir, "C:\\data");
}

TEST(CommandLine, ShareArgumentsAndFlags) {
  Share s = parsed_as<Share>({"share", "./Photos"});
  EXPECT_EQ(s.path, "./Photos");  // as typed
  EXPECT_FALSE(s.folder_id);
  EXPECT_FALSE(s.ro || s.archive || s.backup);
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.db_dir, ".kavri");

  // Flags and options may come before or after the path, in any order: -f is the folder id, -p the
  // port and -d the data directory.
  s = parsed_as<Share>({"share", "--ro", "--archive", "p", "--backup", "-f", "id", "-p", "65535", "-d", "db"});
  EXPECT_TRUE(s.ro && s.archive && s.backup);
  EXPECT_EQ(s.folder_id, "id");
  EXPECT_EQ(s.port, 65535);
  EXPECT_EQ(s.db_dir, "db");
  EXPECT_EQ(s.path, "p");

  // The three forms of an option value.
  EXPECT_EQ(parsed_as<Share>({"share", "--port", "5000", "p"}).port, 5000);
  EXPECT_EQ(parsed_as<Share>({"share", "--port=5000", "p"}).port, 5000);
  EXPECT_EQ(parsed_as<Share>({"share", "-p", "5000", "p"}).port, 5000);
}

TEST(CommandLine, FlagsTakeNoValue) {
  ParseOutcome o = parse({"share", "x", "--archive=0"});
  ASSERT_TRUE(o.exit_status);
  EXPECT_EQ(*o.exit_status, 2);
  // rfind with position 0 only matches at the start, so this checks that err begins with the error
  // line, a blank line and the share usage.
  EXPECT_EQ(o.err.rfind("error: unexpected value '0' for '--archive' found; no more were expected\n\n"
                        "Usage: kavri share ",
                        0),
            0u)
      << o.err;
  // After "--" it is a path like any other.
  EXPECT_EQ(parsed_as<Share>({"share", "--", "--ro=false"}).path, "--ro=false");
}

// join takes a port after its two positionals.
TEST(CommandLine, JoinDropReceive) {
  Join j = parsed_as<Join>({"join", "TICKET", "dest", "-p", "7"});
  EXPECT_EQ(j.ticket, "TICKET");
  EXPECT_EQ(j.destination, "dest");
  EXPECT_EQ(j.port, 7);

  // drop accepts an empty file list.
  EXPECT_TRUE(parsed_as<Drop>({"drop"}).files.empty());
  // Options may sit between the files without splitting the list.
  Drop d = parsed_as<Drop>({"drop", "a", "-p", "9", "b", "c"});
  EXPECT_EQ(d.files, (std::vector<fs::path>{"a", "b", "c"}));
  EXPECT_EQ(d.port, 9);

  Receive r = parsed_as<Receive>({"receive", "T", "-d", "inbox"});
  EXPECT_EQ(r.ticket, "T");
  EXPECT_EQ(r.destination, "inbox");
  EXPECT_EQ(r.db_dir, ".kavri");
  EXPECT_FALSE(r.pin);
  // --db-dir sets the data directory, so the destination keeps its default ".". A PIN is taken as
  // given, even at two digits.
  r = parsed_as<Receive>({"receive", "T", "--db-dir", "inbox", "--pin", "12"});
  EXPECT_EQ(r.destination, ".");
  EXPECT_EQ(r.db_dir, "inbox");
  EXPECT_EQ(r.pin, "12");  // the form is not checked here
  EXPECT_FALSE(r.ticket_from_stdin);
  // "-" reads the ticket from standard input when the command runs.
  r = parsed_as<Receive>({"receive", "-", "-d", "inbox"});
  EXPECT_TRUE(r.ticket_from_stdin);
  EXPECT_EQ(r.ticket, "");
  EXPECT_EQ(r.destination, "inbox");
}

// This is the text shown for the port default, which matches the default port 0 seen above.
TEST(CommandLine, PortDefaultText) { EXPECT_EQ(port_default_text(), "0"); }

}  // namespace
}  // namespace kavri::cli
