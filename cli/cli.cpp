/*
 * Implements the kavri command-line program: a CLI11 parser turns the arguments into a Command
 * record, and each command runs as a coroutine on an engine Runtime. run_cli parses before
 * building the runtime. Help or a usage error ends the process at once, with status 0 or 2. With a
 * command it blocks on run_command; without one it runs the interactive menu, whose actions block
 * on the same runtime. Each subcommand starts its own node from its data directory and port and
 * writes its reports to standard output. Any failure is raised as a kavri::Error, which cli_main
 * prints before returning status 1.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <CLI/CLI.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/console_log.h"
#include "cli/menu.h"
#include "cli/report.h"
#include "engine/drop/drop.h"
#include "engine/drop/service.h"
#include "engine/ids.h"
#include "engine/node.h"
#include "engine/records/tickets.h"
#include "engine/storage/partial_file.h"
#include "engine/sync/sync_client.h"
#include "engine/util/clock.h"
#include "engine/util/error.h"
#include "engine/util/runtime.h"

namespace kavri::cli {

namespace {

// Data directory used by every subcommand that is given no --db-dir.
constexpr const char* kDefaultDataDir = ".kavri";
constexpr const char* kPortHelp = "Port to bind QUIC transport";

// A whole number from 0 to 65535, written in decimal.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  std::string_view s = text;
  // One leading plus is accepted, so "+80" gives 80; "+" alone is empty once stripped and is
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checking after every digit keeps the value from overflowing on long input: "65536" fails at
    // its last digit, while "00080" passes as 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

const CLI::Validator& port_validator() {
  static const CLI::Validator v(
      [](std::string& input) -> std::string {
        if (parse_port(input)) return {};
        return "invalid port " + input + ": expected a whole number from 0 to 65535";
      },
      "", "PORT");
  return v;
}

void add_port(CLI::App& sub) {
  // default_str only fills the help text. When --port is absent, port_of falls back to the same
  // text, "0", which lets the system choose the port.
  sub.add_option("-p,--port", kPortHelp)->type_name("PORT")->default_str(port_default_text())->check(port_validator());
}

void add_flag(CLI::App& sub, const std::string& name, std::string description) {
  sub.add_flag(name)->description(std::move(description));
}

// The spellings are a parameter because receive uses -d for --destination, so its data directory
// takes only --db-dir.
void add_db_dir(CLI::App& sub, const std::string& names) {
  sub.add_option(names, "")->type_name("DB_DIR")->default_str(kDefaultDataDir);
}

std::string usage_line(const CLI::App& app) {
  std::string name = app.get_name();
  // The names of all parents are prefixed, so a subcommand's usage reads "kavri share ..." rather
  // than "share ...".
  for (auto* p = app.get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
  CLI::Formatter f;
  std::string usage = f.make_usage(&app, name);
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  return usage;
}

// The deepest subcommand the parser got to, or the top level.
const CLI::App* selected(const CLI::App& app) {
  const CLI::App* at = &app;
  while (true) {
    // Only the first parsed subcommand is followed at each level. The top level accepts at most
    // one, so no other could be chosen.
    auto subs = at->get_subcommands();
    if (subs.empty()) return at;
    at = subs.front();
  }
}

std::string help_of(const CLI::App& app) {
  std::string prev;
  for (auto* p = app.get_parent(); p != nullptr; p = p->get_parent())
    prev = prev.empty() ? p->get_name() : p->get_name() + " " + prev;
  CLI::Formatter f;
  return f.make_help(&app, prev.empty() ? app.get_name() : prev + " " + app.get_name(), CLI::AppFormatMode::Normal);
}

std::string value_or(const CLI::Option* opt, std::string fallback) {
  // A count of zero means the option was not on the command line; the fallback then supplies the
  // default.
  if (opt->count() == 0) return fallback;
  return opt->results().front();
}

std::string required_value(const CLI::App& sub, const std::string& name, const std::string& field) {
  const CLI::Option* opt = sub.get_option(name);
  // to_command runs inside parse_command_line's try, so this parse error becomes a usage message
  // with exit status 2.
  if (opt->count() == 0) throw CLI::RequiredError("the following required argument was not provided: " + field);
  return opt->results().front();
}

bool flag_of(const CLI::App& sub, const std::string& name) {
  const CLI::Option* opt = sub.get_option(name);
  // count() is checked first, so as<bool> is only read for a flag that actually appeared.
  return opt->count() > 0 && opt->as<bool>();
}

std::uint16_t port_of(const CLI::App& sub) {
  // The validator has already checked any given text; parsing again yields the number, and an
  // absent option falls back to "0".
  auto p = parse_port(value_or(sub.get_option("--port"), port_default_text()));
  if (!p) throw CLI::ValidationError("--port", "invalid port");
  return *p;
}

// Flags take no value. The parser would read "--ro=false" as a flag set to
// false; such an argument is a usage error instead. Returns its message.
std::optional<std::string> flag_given_a_value(const CLI::App& sub, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Everything after "--" is positional and is never taken for a flag.
    if (arg == "--") break;
    if (arg.rfind("--", 0) != 0) continue;
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos) continue;
    // For "--ro=false" the name is "ro" and the value reported in the message is "false".
    std::string name = arg.substr(2, eq - 2);
    for (const CLI::Option* opt : sub.get_options()) {
      // A maximum of zero expected items marks a flag; options that take values may use "=" as
      // usual.
      if (opt->get_items_expected_max() != 0) continue;  // takes values
      for (const std::string& lname : opt->get_lnames())
        if (lname == name)
          return fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                             arg.substr(eq + 1), name);
    }
  }
  return std::nullopt;
}

// The record of the parsed subcommand.
std::optional<Command> to_command(const CLI::App& app) {
  // At most one of these can be parsed, since the top level accepts at most one subcommand.
  if (auto* s = app.get_subcommand("init"); s->parsed()) {
    Init c;
    c.db_dir = value_or(s->get_option("--db-dir"), kDefaultDataDir);
    return Command(c);
  }
  if (auto* s = app.get_subcommand("share"); s->parsed()) {
    Share c;
    c.path = required_value(*s, "PATH", "path");
    // Left empty when not given; run_share passes it with the path to resolve_folder_id.
    if (auto* f = s->get_option("--folder-id"); f->count() > 0) c.folder_id = f->results().front();
    c.ro = flag_of(*s, "--ro");
    c.archive = flag_of(*s, "--archive");
    c.backup = flag_of(*s, "--backup");
    c.port = port_of(*s);
    c.db_dir = value_or(s->get_option("--db-dir"), kDefaultDataDir);
    return Command(c);
  }
  if (auto* s = app.get_subcommand("join"); s->parsed()) {
    Join c;
    c.ticket = required_value(*s, "TICKET", "ticket");
    c.destination = required_value(*s, "DESTINATION", "destination");
    c.port = port_of(*s);
    c.db_dir = value_or(s->get_option("--db-dir"), kDefaultDataDir);
    return Command(c);
  }
  if (auto* s = app.get_subcommand("drop"); s->parsed()) {
    Drop c;
    // The list may be empty here. run_drop refuses that with its own usage message rather than a
    // parse error.
    for (const auto& f : s->get_option("FILES")->results()) c.files.emplace_back(f);
    c.port = port_of(*s);
    c.db_dir = value_or(s->get_option("--db-dir"), kDefaultDataDir);
    return Command(c);
  }
  if (auto* s = app.get_subcommand("receive"); s->parsed()) {
    Receive c;
    c.ticket = required_value(*s, "TICKET", "ticket");
    // A ticket of "-" means the ticket is read from standard input when the command runs, so a
    // long ticket can be piped in.
    if (c.ticket == "-") {
      c.ticket.clear();
      c.ticket_from_stdin = true;
    }
    if (auto* p = s->get_option("--pin"); p->count() > 0) c.pin = p->results().front();
    c.destination = value_or(s->get_option("--destination"), ".");
    c.port = port_of(*s);
    c.db_dir = value_or(s->get_option("--db-dir"), kDefaultDataDir);
    return Command(c);
  }
  // Reached when no subcommand was given, which makes run_cli open the interactive menu.
  return std::nullopt;
}

// ---- subcommands ----

asio::awaitable<Node> start_engine(const fs::path& db_dir, std::uint16_t port) {
  std::string dir = db_dir.native();
  auto op = start_node(dir, port);
  // Awaitables are move-only, so each one is moved into co_await here and throughout this file.
  Node node = co_await std::move(op);
  co_return node;
}

asio::awaitable<void> run_init(const Init& c) {
  // init takes no --port; 0 lets the system choose the port that gets reported.
  auto op = start_engine(c.db_dir, 0);
  Node node = co_await std::move(op);
  write_stdout(init_report(node.node_id, node.transport->local_port, c.db_dir));
}

asio::awaitable<void> run_share(const Share& c) {
  auto ex = co_await asio::this_coro::executor;
  std::string folder_id = resolve_folder_id(c.folder_id, c.path);
  auto access = c.ro ? records::AccessMode::ReadOnly : records::AccessMode::ReadWrite;
  // When both --archive and --backup are given, archive wins; with neither, the share is two-way.
  auto mode = c.archive  ? records::SyncMode::Archive
              : c.backup ? records::SyncMode::CameraBackup
                         : records::SyncMode::TwoWay;
  auto start = start_engine(c.db_dir, c.port);
  Node node = co_await std::move(start);
  std::string token = make_folder_token();
  std::string path = c.path.native();
  auto share_op = share_folder(node, path, folder_id, access, mode, token);
  std::string ticket = co_await std::move(share_op);

  // Ctrl+C is taken over before the report invites the user to press it,
  // so that no press after the invitation is lost to the default handling.
  std::optional<asio::signal_set> signals;
  std::optional<Error> register_error;
  try {
    // Registration can fail. The error is held back so that the ticket is still printed, and the
    // command fails right after the report.
    signals.emplace(ex, SIGINT);
  } catch (const std::system_error& e) {
    register_error = os_error(e.code());
  }

  ShareReport report;
  report.folder_id = folder_id;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // When the working directory cannot be read, the path is shown as given instead of made
  // absolute.
  report.local_path = ec ? c.path : absolute_display_path(c.path, cwd);
  report.port = node.transport->local_port;
  report.access = access;
  report.sync_mode = mode;
  report.ticket = ticket;
  write_stdout(share_report(report));
  if (register_error) throw *register_error;

  // The share stays up only while this wait lasts. After Ctrl+C the coroutine returns, and
  // run_cli's runtime shutdown ends the node's tasks.
  auto wait = signals->async_wait(asio::use_awaitable);
  co_await std::move(wait);
  write_stdout("\nStopping share.\n");
}

// Ctrl+C while a join or receive writes files: the temporary files of the
// files in progress are removed, then the program ends by the interrupt as
// it would without this: nothing printed, ended by SIGINT. Should the
// interrupt not be taken over, the default handling stays and the next run
// into the folder removes what was left.
class InterruptRemovesPartialFiles {
 public:
  // If SIGINT cannot be taken over, signals_ stays empty and the default handling applies.
  explicit InterruptRemovesPartialFiles(const asio::any_io_executor& ex) {
    try {
      signals_.emplace(ex, SIGINT);
    } catch (const std::system_error&) {
      return;
    }
    signals_->async_wait([](const std::error_code& ec, int) {
      // When signals_ is destroyed as the command ends, asio cancels the wait with an error, so a
      // normal finish removes nothing.
      if (ec) return;  // the command ended first
      storage::abandon_partial_files();
      // The default disposition is restored before re-raising, so the process ends by SIGINT and
      // its parent sees the usual interrupted status.
      std::signal(SIGINT, SIG_DFL);
      std::raise(SIGINT);
    });
  }

 private:
  std::optional<asio::signal_set> signals_;
};

asio::awaitable<void> run_join(const Join& c) {
  // Decoded before any node starts, so a malformed ticket fails without starting the engine on the
  // data directory.
  records::PairingTicket ticket = records::decode_pairing_ticket(c.ticket);
  write_stdout(join_header(ticket));
  auto start = start_engine(c.db_dir, c.port);
  Node node = co_await std::move(start);
  write_stdout(fmt::format("Synchronizing into {}\n", quoted_path(c.destination)));
  auto ex = co_await asio::this_coro::executor;
  // Lives only until run_join returns. Ctrl+C is taken over only while the sync writes files.
  InterruptRemovesPartialFiles interrupt(ex);
  auto op = sync::sync_from_ticket(node, ticket, c.destination);
  sync::SyncSummary summary = co_await std::move(op);
  write_stdout(join_summary(summary));
  // The summary is printed first, so the user sees the counts even when the command then fails.
  if (auto failure = join_failure(summary)) throw Error(*failure);
}

asio::awaitable<void> run_drop(const Drop& c) {
  // Refused before the engine starts, so an empty drop never opens the data directory.
  if (c.files.empty()) throw Error("No files specified to drop. Usage: kavri drop <file1> <file2>...");
  auto ex = co_await asio::this_coro::executor;
  auto start = start_engine(c.db_dir, c.port);
  Node node = co_await std::move(start);
  std::vector<std::string> paths;
  for (const auto& f : c.files) paths.push_back(f.native());
  auto op = drop::create_drop(node, paths);
  records::DropTicket drop = co_await std::move(op);
  std::string text = records::encode_drop_ticket(drop);
  write_stdout(drop_report(drop, text));

  asio::steady_timer timer(ex);
  std::optional<DropEnd> end;
  while (true) {
    // Polls every 500 ms. node.drops is shared with the engine's tasks, so it is read under its
    // mutex, which is released on each continue or break.
    timer.expires_after(std::chrono::milliseconds(500));
    auto tick = timer.async_wait(asio::use_awaitable);
    co_await std::move(tick);
    // Past its lifetime nobody can claim the drop any more: end it as a late
    // claim would, which also stops its beacon.
    auto now = clock::unix_seconds();
    // With no clock reading, expiry is skipped for that tick. The test is strictly greater, so a
    // drop is still open at exactly expires_at.
    if (now && *now > drop.expires_at) drop::end_drop(*node.drops, drop.drop_id, DropEnd::expired);
    std::lock_guard lock(node.drops->mutex);
    // A session still listed means the drop is open, so the loop keeps waiting.
    if (node.drops->sessions.count(drop.drop_id) != 0) continue;
    auto it = node.drops->ended.find(drop.drop_id);
    // When the drop is neither in sessions nor in ended, end stays empty and drop_end_failure
    // receives that empty value.
    if (it != node.drops->ended.end()) end = it->second;
    break;
  }
  if (auto failure = drop_end_failure(end)) throw Error(*failure);
  write_stdout(drop_complete_report());
}

// All of standard input without the white space around it (a ticket saved
// to a file or echoed ends in a line feed; the ticket's own letters are
// never white space).
std::string read_ticket_from_stdin() {
  std::string text;
  char buf[65536];
  while (true) {
    // Reads raw bytes until end of input. EINTR retries, so a signal arriving mid-read does not
    // fail the command.
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno).context("Failed to read the drop ticket from standard input");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Only space, tab, line feed and carriage return are trimmed, so "abc\r\n" becomes "abc". Empty
  // input gives an empty text for the decoder.
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

asio::awaitable<void> run_receive(const Receive& c) {
  // Standard input is read only when the ticket argument was "-".
  const std::string text = c.ticket_from_stdin ? read_ticket_from_stdin() : c.ticket;
  records::DropTicket ticket = records::decode_drop_ticket(text);
  write_stdout(receive_header(ticket));
  auto start = start_engine(c.db_dir, c.port);
  Node node = co_await std::move(start);
  write_stdout(fmt::format("\nDownloading to directory: {}\n", quoted_path(c.destination)));
  auto ex = co_await asio::this_coro::executor;
  InterruptRemovesPartialFiles interrupt(ex);
  // c.pin, when given, is passed along with the ticket as the --pin override.
  auto op = drop::receive_drop(node, ticket, c.pin, c.destination);
  drop::DropReceiveSummary summary = co_await std::move(op);
  write_stdout(receive_summary(summary));
}

// The menu's receive of a six-digit PIN: the drop is looked for among those
// announced on the LAN.
asio::awaitable<void> run_receive_by_pin(const Receive& c) {
  auto start = start_engine(c.db_dir, c.port);
  Node node = co_await std::move(start);
  write_stdout("\nLooking for the Quick Drop of this PIN on the local network...\n");
  write_stdout(fmt::format("\nDownloading to directory: {}\n", quoted_path(c.destination)));
  // With no PIN set, an empty text is passed.
  auto op = drop::receive_drop_by_pin(node, c.pin.value_or(std::string()), c.destination);
  drop::DropReceiveSummary summary = co_await std::move(op);
  write_stdout(receive_summary(summary));
}

asio::awaitable<void> dispatch(const Command& command) {
  // An alternative that is not listed here leaves the coroutine without doing anything.
  if (auto* c = std::get_if<Init>(&command)) {
    auto op = run_init(*c);
    co_await std::move(op);
  } else if (auto* c = std::get_if<Share>(&command)) {
    auto op = run_share(*c);
    co_await std::move(op);
  } else if (auto* c = std::get_if<Join>(&command)) {
    auto op = run_join(*c);
    co_await std::move(op);
  } else if (auto* c = std::get_if<Drop>(&command)) {
    auto op = run_drop(*c);
    co_await std::move(op);
  } else if (auto* c = std::get_if<Receive>(&command)) {
    // to_command never sets by_pin, so only a Receive built elsewhere, such as by the menu, can
    // take the PIN path.
    auto op = c->by_pin ? run_receive_by_pin(*c) : run_receive(*c);
    co_await std::move(op);
  }
}

// The short wait after starting the desktop app, so that it is on its way
// before the console program ends.
asio::awaitable<void> settle_after_launch() {
  auto ex = co_await asio::this_coro::executor;
  // The wait is a fixed 800 ms.
  asio::steady_timer timer(ex, std::chrono::milliseconds(800));
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace

const std::string& port_default_text() {
  // Built once and shared by the help text and port_of, so the default shown matches the default
  // used.
  static const std::string text = std::to_string(0);
  return text;
}

void define_subcommands(CLI::App& app) {
  auto* init = app.add_subcommand("init", "Show or initialize local node identity");
  add_db_dir(*init, "-d,--db-dir");

  auto* share = app.add_subcommand("share", "Share a local directory and output pairing ticket / QR code");
  // An empty type name keeps a type label out of this positional's help line.
  share->add_option("PATH", "Path to the directory to share")->required()->type_name("");
  share->add_option("-f,--folder-id", "Optional folder ID (defaults to folder directory name)")
      ->type_name("FOLDER_ID");
  add_flag(*share, "--ro", "Share as Read-Only");
  add_flag(*share, "--archive",
           "Share in Archive mode (storage-saver: deletions on sender leave receiver files untouched)");
  add_flag(*share, "--backup", "Share in Camera Backup mode (send-only to peers)");
  add_port(*share);
  add_db_dir(*share, "-d,--db-dir");

  auto* join = app.add_subcommand("join", "Join a shared folder using a pairing ticket");
  join->add_option("TICKET", "Encoded pairing ticket string")->required()->type_name("");
  join->add_option("DESTINATION", "Path where the folder should be synchronized")->required()->type_name("");
  add_port(*join);
  add_db_dir(*join, "-d,--db-dir");

  auto* drop = app.add_subcommand("drop", "One-time secure quick drop: send selected files to a peer with PIN / QR code");
  // These settings let FILES collect any number of paths, including none.
  drop->add_option("FILES", "Files to send")
      ->expected(0, CLI::detail::expected_max_vector_size)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args()
      ->type_name("");
  add_port(*drop);
  add_db_dir(*drop, "-d,--db-dir");

  auto* receive = app.add_subcommand("receive", "Receive a one-time secure quick drop using ticket payload and optional PIN");
  receive->add_option("TICKET", "Drop ticket payload")->required()->type_name("");
  receive->add_option("--pin", "Optional 6-digit PIN override")->type_name("PIN");
  receive->add_option("-d,--destination", "Destination directory to save received files")
      ->type_name("DESTINATION")
      ->default_str(".");
  add_port(*receive);
  add_db_dir(*receive, "--db-dir");

  // help is an ordinary subcommand. parse_command_line answers it before to_command is reached.
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("SUBCOMMAND", "Print help for the subcommand(s)")->type_name("");
}

std::unique_ptr<CLI::App> build_cli_command() {
  auto app = std::make_unique<CLI::App>("Decentralized P2P data replication and streaming engine", "kavri");
  app->set_help_flag("-h,--help", "Print help");
  // Zero or one subcommand is accepted; zero leads to the menu.
  app->require_subcommand(0, 1);
  define_subcommands(*app);
  // The filter returning true lists every subcommand, parsed or not, so each of them gets
  // -h,--help.
  for (auto* sub : app->get_subcommands([](CLI::App*) { return true; })) sub->set_help_flag("-h,--help", "Print help");
  return app;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  auto app = build_cli_command();
  // CLI11's parse of a vector takes the arguments in reverse order, so they are reversed first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  auto usage_error = [&](const CLI::App& at, const std::string& message) {
    outcome.err = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(at));
    outcome.exit_status = 2;
  };
  try {
    app->parse(reversed);
    // "help NAME" prints that subcommand's help and plain "help" prints the top level; both end
    // with status 0.
    if (auto* help = app->get_subcommand("help"); help->parsed()) {
      auto* name = help->get_option("SUBCOMMAND");
      const CLI::App* target = app.get();
      if (name->count() > 0) {
        const std::string& wanted = name->results().front();
        target = nullptr;
        // Matches by name among all subcommands, so "help help" finds the help subcommand itself.
        for (auto* sub : app->get_subcommands([](CLI::App*) { return true; }))
          if (sub->get_name() == wanted) target = sub;
        if (!target) {
          usage_error(*app, fmt::format("unrecognized subcommand '{}'", wanted));
          return outcome;
        }
      }
      outcome.out = help_of(*target);
      outcome.exit_status = 0;
      return outcome;
    }
    // Checked on the original argument order against the options of the subcommand that was
    // parsed.
    if (auto refused = flag_given_a_value(*selected(*app), args)) {
      usage_error(*selected(*app), *refused);
      return outcome;
    }
    outcome.command = to_command(*app);
  } catch (const CLI::CallForHelp&) {
    outcome.out = help_of(*selected(*app));
    outcome.exit_status = 0;
  } catch (const CLI::CallForAllHelp&) {
    outcome.out = help_of(*app);
    outcome.exit_status = 0;
  } catch (const CLI::ParseError& e) {
    // Every other parse failure, including a RequiredError from to_command, is reported with the
    // usage of the deepest subcommand and status 2.
    usage_error(*selected(*app), e.what());
  }
  return outcome;
}

std::optional<Command> parse_subcommand(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = parse_command_line(args);
  // A status is set only for help or a usage error; the process ends here, before any runtime is
  // built.
  if (outcome.exit_status) {
    if (!outcome.out.empty()) write_stdout(outcome.out);
    if (!outcome.err.empty()) write_stderr(outcome.err);
    std::exit(*outcome.exit_status);
  }
  return std::move(outcome.command);
}

asio::awaitable<void> run_command(Command command) {
  // Every failure leaves as a kavri::Error; the system's own errors keep
  // their text.
  std::optional<Error> failure;
  try {
    auto op = dispatch(command);
    co_await std::move(op);
  } catch (const Error& e) {
    failure = e;
  } catch (const std::system_error& e) {
    failure = os_error(e.code());
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  if (failure) throw *failure;
}

void run_cli(int argc, char** argv) {
  install_console_log();
  std::optional<Command> command = parse_subcommand(argc, argv);

  std::optional<Runtime> runtime;
  try {
    // A runtime that cannot be built aborts the process instead of returning status 1.
    runtime.emplace();
  } catch (const std::exception& e) {
    write_stderr(fmt::format("Failed building the Runtime: {}\n", e.what()));
    std::abort();
  }

  // The runtime shuts down when this scope ends, also by an error: the
  // engines' tasks still running (accept loops, beacons) end with it.
  struct Shutdown {
    Runtime& rt;
    // Runs on a normal return and also when run_command throws, before cli_main's catch prints the
    // error.
    ~Shutdown() { rt.shutdown(); }
  } shutdown{*runtime};

  if (command) {
    runtime->block_on(run_command(std::move(*command)));
    return;
  }

  StdConsole console;
  MenuActions actions;
  // Each menu action blocks on the same runtime, so the menu waits for every command to finish.
  actions.run = [&](const Command& c) { runtime->block_on(run_command(c)); };
  actions.launch = [](const fs::path& p) { launch_desktop_app(p); };
  actions.settle = [&] {
    runtime->block_on(settle_after_launch());
  };
  run_menu(console, find_desktop_app(), actions);
}

// Returns 0 on success and 1 after printing an error's report. Usage errors have already exited
// with status 2 in parse_subcommand.
int cli_main(int argc, char** argv) {
  try {
    run_cli(argc, argv);
    return 0;
  } catch (const Error& e) {
    write_stderr(e.report());
  } catch (const std::exception& e) {
    write_stderr(Error(e.what()).report());
  }
  return 1;
}

}  // namespace kavri::cli
