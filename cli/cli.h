#pragma once
// The console program kavri: command line, subcommands and entry point.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

namespace CLI {
class App;
}

namespace kavri::cli {

namespace fs = std::filesystem;

// Parsed subcommands. Paths stay as typed.
struct Init {
  fs::path db_dir = ".kavri";
};
struct Share {
  fs::path path;
  std::optional<std::string> folder_id;
  bool ro = false;
  bool archive = false;
  bool backup = false;
  std::uint16_t port = 0;
  fs::path db_dir = ".kavri";
};
struct Join {
  std::string ticket;
  fs::path destination;
  std::uint16_t port = 0;
  fs::path db_dir = ".kavri";
};
struct Drop {
  std::vector<fs::path> files;
  std::uint16_t port = 0;
  fs::path db_dir = ".kavri";
};
struct Receive {
  std::string ticket;
  // The command line's ticket "-": the ticket is read from standard input
  // (one argument holds at most 128 KiB on Linux, the ticket of a drop of a
  // few thousand files more).
  bool ticket_from_stdin = false;
  std::optional<std::string> pin;
  // Set by the menu for an answer of six digits: `pin` is looked for among
  // the drops announced on the LAN, and `ticket` is not used.
  bool by_pin = false;
  fs::path destination = ".";
  std::uint16_t port = 0;
  fs::path db_dir = ".kavri";
};
using Command = std::variant<Init, Share, Join, Drop, Receive>;

// The default text of every port option.
const std::string& port_default_text();

// The grammar of the top-level command "kavri" with its subcommands.
std::unique_ptr<CLI::App> build_cli_command();
void define_subcommands(CLI::App& app);

// The outcome of parsing a command line (without the program name).
struct ParseOutcome {
  std::optional<Command> command;  // none: no subcommand (the menu)
  std::optional<int> exit_status;  // set: end the process with it (help, usage error)
  std::string out;                 // text for standard output (help)
  std::string err;                 // text for standard error (usage error)
};
ParseOutcome parse_command_line(const std::vector<std::string>& args);

// Parses the process's command line; help and usage errors print their
// text and end the process (status 0 and 2).
std::optional<Command> parse_subcommand(int argc, char** argv);

// Runs one subcommand on an engine of its own and prints its report to
// standard output. Errors are thrown (kavri::Error), not printed.
asio::awaitable<void> run_command(Command command);

// The program: installs the console log, parses the command line, builds
// the runtime and runs the subcommand on it, or the menu when none is given.
// Returns normally on success and after the menu; throws the subcommand's
// error.
void run_cli(int argc, char** argv);

// The process entry: returns the exit status.
int cli_main(int argc, char** argv);

}  // namespace kavri::cli
