/*
 * Drives the interactive console menu. Each choice is read through a Console, turned into a
 * Command with its database in ".kavri", and handed to MenuActions::run, so the dialogue depends
 * only on those two interfaces. Failures of a run are caught and printed, not thrown out of
 * run_menu. Choices 2 to 5 end the menu after one run and an Enter; choice 6 and invalid input
 * loop back to the menu. The file also locates the desktop app and spawns it in a session of its
 * own.
 */
#include "cli/menu.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/console_log.h"
#include "cli/report.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

// The POSIX process environment, passed unchanged to the spawned app.
extern char** environ;

namespace kavri::cli {

namespace {

// Answers lose Unicode white space at both ends.
std::string trim(std::string_view s) { return std::string(trim_unicode_space(s)); }

// Every menu action uses this relative folder, so the database lives below the working directory
// the menu was started in.
const fs::path kMenuDataDir = ".kavri";

// Exactly six ASCII digits.
bool is_pin(std::string_view answer) {
  // "123456" is a PIN; "12345", "1234567" and "12a456" are not, and are taken as tickets.
  if (answer.size() != 6) return false;
  for (char c : answer)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string error_message(std::exception_ptr e) {
  try {
    // Rethrows to learn the type: kavri::Error is caught first so its message() is used rather
    // than what().
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.message();
  } catch (const std::exception& err) {
    return err.what();
  }
}

// Runs `command`; on failure prints `label` and the outermost message on
// standard error.
void run_reporting(Console& console, const MenuActions& actions, const Command& command,
                   std::string_view label) {
  try {
    actions.run(command);
  } catch (...) {
    // The label leads the message, e.g. "Error sharing folder: " followed by the error text, on
    // standard error.
    console.err(fmt::format("{}{}\n", label, error_message(std::current_exception())));
  }
}

void print_menu(Console& c) {
  c.out(
      "\nSelect an action:\n"
      "  1) Launch Desktop GUI (kavri_app)\n"
      "  2) Share a folder (Generate Pairing Ticket & QR code)\n"
      "  3) Join a shared folder (Sync with phone or PC)\n"
      "  4) Quick Drop files (One-time transfer with PIN)\n"
      "  5) Receive Quick Drop files\n"
      "  6) Show Node Identity\n"
      "  0) Exit\n");
}

bool entry_exists(const fs::path& p) {
  struct stat st;
  // stat follows symbolic links and accepts any entry type, so a directory with the app's name
  // also counts as found.
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

void StdConsole::out(std::string_view text) { write_stdout(text); }
void StdConsole::err(std::string_view text) { write_stderr(text); }

std::optional<std::string> StdConsole::read_line() {
  char* buf = nullptr;
  std::size_t cap = 0;
  // getline allocates and grows `buf`, which is freed on both paths. Its byte count is used
  // instead of strlen, so a NUL inside the line is kept.
  ssize_t n = ::getline(&buf, &cap, stdin);
  if (n < 0) {
    std::free(buf);
    return std::nullopt;
  }
  std::string line(buf, static_cast<std::size_t>(n));
  std::free(buf);
  // Only the line feed is removed here; other trailing white space is left for trim.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::string read_console_line(Console& console, std::string_view prompt) {
  console.out(prompt);
  auto line = console.read_line();
  // End of input reads as "0", which the main loop takes as exit, so a closed standard input ends
  // the menu instead of looping on it.
  if (!line) return "0";
  return trim(*line);
}

void wait_for_enter(Console& console) {
  console.out("\nPress Enter to exit...");
  (void)console.read_line();
}

void run_menu(Console& c, const std::optional<fs::path>& desktop_app, const MenuActions& actions) {
  c.out(fmt::format("{0}\n  Kavri - Secure Direct Photo & Folder Sync\n  Decentralized P2P replication engine\n{0}\n",
                    kRule));
  if (desktop_app) c.out(fmt::format("Desktop GUI detected: {}\n", quoted_path(*desktop_app)));

  while (true) {
    print_menu(c);
    // Choices are compared after trimming, so " 1 " selects 1.
    std::string choice = read_console_line(c, "\nEnter choice [0-6]: ");
    if (choice == "0" || choice == "q" || choice == "exit") {
      c.out("Exiting Kavri.\n");
      return;
    }
    if (choice == "1") {
      if (!desktop_app) {
        c.out(fmt::format(
            "\nKavri Desktop GUI (kavri_app) was not found in the current directory.\n"
            "You can download the full Windows package with GUI from {}\n",
            kDownloadPageUrl));
        continue;
      }
      c.out("Launching Kavri Desktop GUI...\n");
      try {
        actions.launch(*desktop_app);
      } catch (...) {
        // The outcome of the start is not examined; say what went wrong.
        c.err(fmt::format("Could not start the desktop app: {}\n", error_message(std::current_exception())));
      }
      c.out("Application started. This console will now close.\n");
      actions.settle();
      return;
    }
    if (choice == "2") {
      std::string path = read_console_line(c, "Enter folder path to share: ");
      if (path.empty()) {
        c.out("Folder path cannot be empty.\n");
        continue;
      }
      std::string mode = read_console_line(c, "Mode [1=Two-Way, 2=Read-Only, 3=Archive (Storage Saver)]: ");
      Share s;
      s.path = path;
      // Any answer other than "2" or "3", including an empty one, gives a two-way read-write
      // share; read-only and archive are never both set.
      s.ro = mode == "2";
      s.archive = mode == "3";
      s.db_dir = kMenuDataDir;
      run_reporting(c, actions, Command(s), "Error sharing folder: ");
      wait_for_enter(c);
      return;
    }
    if (choice == "3") {
      std::string ticket = read_console_line(c, "Paste Pairing Ticket: ");
      if (ticket.empty()) {
        c.out("Ticket cannot be empty.\n");
        continue;
      }
      std::string dest = read_console_line(c, "Destination folder [default: ./KavriSync]: ");
      Join j;
      j.ticket = ticket;
      // An empty answer means a relative "KavriSync" under the working directory.
      j.destination = dest.empty() ? fs::path("KavriSync") : fs::path(dest);
      j.db_dir = kMenuDataDir;
      run_reporting(c, actions, Command(j), "Error synchronizing folder: ");
      wait_for_enter(c);
      return;
    }
    if (choice == "4") {
      std::string answer = read_console_line(c, "Enter file path(s) to send (separated by comma): ");
      Drop d;
      std::size_t start = 0;
      // Splits on commas and trims each piece: "a.jpg, ,b.jpg," yields the two files a.jpg and
      // b.jpg. A comma cannot be part of a path given here.
      while (true) {
        std::size_t comma = answer.find(',', start);
        std::string piece = trim(std::string_view(answer).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) d.files.emplace_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (d.files.empty()) {
        c.out("No files provided.\n");
        continue;
      }
      d.db_dir = kMenuDataDir;
      run_reporting(c, actions, Command(d), "Error creating drop: ");
      wait_for_enter(c);
      return;
    }
    if (choice == "5") {
      std::string ticket = read_console_line(c, "Enter Drop Ticket or PIN: ");
      std::string dest = read_console_line(c, "Destination folder [default: .]: ");
      Receive r;
      if (is_pin(ticket)) {
        // Six digits are a PIN, never a ticket: look for its drop on the LAN.
        r.pin = ticket;
        r.by_pin = true;
      } else {
        r.ticket = ticket;
      }
      r.destination = dest.empty() ? fs::path(".") : fs::path(dest);
      r.db_dir = kMenuDataDir;
      run_reporting(c, actions, Command(r), "Error receiving drop: ");
      wait_for_enter(c);
      return;
    }
    if (choice == "6") {
      Init i;
      i.db_dir = kMenuDataDir;
      run_reporting(c, actions, Command(i), "Error initializing node: ");
      // Showing the identity returns to the menu instead of ending it.
      continue;
    }
    c.out("Invalid option. Please enter 0-6.\n");
  }
}

std::optional<fs::path> find_desktop_app(const std::optional<fs::path>& program_dir) {
  if (program_dir) {
    fs::path next_to = *program_dir / std::string(kDesktopAppName);
    if (entry_exists(next_to)) return next_to;
  }
  fs::path here{std::string(kDesktopAppName)};
  if (entry_exists(here)) return here;
  fs::path built{std::string(kDesktopAppBuildPath)};
  if (entry_exists(built)) return built;
  return std::nullopt;
}

std::optional<fs::path> find_desktop_app() {
  std::error_code ec;
  // /proc/self/exe is the Linux link to the running executable; if it cannot be read, only the
  // working-directory candidates are tried.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::optional<fs::path> dir;
  if (!ec && exe.has_parent_path()) dir = exe.parent_path();
  return find_desktop_app(dir);
}

void launch_desktop_app(const fs::path& path) {
  // `program` must outlive posix_spawn because argv points into its buffer, which must be writable
  // for the char* array.
  std::string program = path.native();
  char* argv[] = {program.data(), nullptr};
  // Detached: a session of its own, so that the terminal's job control
  // (Ctrl+C, hang-up) that ends this program leaves the app running; the
  // signal mask and handling start afresh, as from a shell. No shell, the
  // streams and the environment inherited, and no wait: the console program
  // ends shortly after and the app is then no child of it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The empty set unblocks every signal in the child, and the full set resets the handling of
  // every signal to its default action; the flags make posix_spawn apply both and start a new
  // session.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so a bare "kavri_app" is found only relative to the working
  // directory; it returns an error number rather than setting errno.
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
  // The attribute object is destroyed before the throw, so it is released on both paths.
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw os_error(rc);
}

}  // namespace kavri::cli
