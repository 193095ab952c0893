/*
 * Drives run_menu through a scripted console and a recording harness, then checks the exact text
 * it writes, the commands it builds from typed answers and when it stops reading. ScriptedConsole
 * supplies a fixed queue of answer lines and keeps standard output and standard error apart.
 * Harness gives run_menu its run, launch and settle callbacks and records each call. Each test
 * builds a fresh console and harness, calls run_menu once, and then inspects the captured text,
 * the read count and the recorded commands. The last tests exercise read_console_line,
 * wait_for_enter and find_desktop_app on their own.
 */
#include "cli/menu.h"

#include <deque>

#include <gtest/gtest.h>

#include "engine/util/error.h"
#include "tests/support/temp_dir.h"

namespace kavri::cli {
namespace {

// Console double: everything written is appended to out_ or err_, and answers come from the queue
// in order.
class ScriptedConsole : public Console {
 public:
  // The answers go into a deque so read_line can take them from the front.
  explicit ScriptedConsole(std::vector<std::string> lines) : lines_(lines.begin(), lines.end()) {}
  void out(std::string_view text) override { out_ += text; }
  void err(std::string_view text) override { err_ += text; }
  // Every call is counted, including calls after the queue has run dry, which return nullopt as
  // end of input. Tests use reads_ to prove the menu stopped reading.
  std::optional<std::string> read_line() override {
    ++reads_;
    if (lines_.empty()) return std::nullopt;
    std::string l = lines_.front();
    lines_.pop_front();
    return l;
  }
  std::string out_, err_;
  int reads_ = 0;
  std::deque<std::string> lines_;
};

// Records what run_menu asks for, with no real work done.
struct Harness {
  std::vector<Command> ran;
  std::vector<fs::path> launched;
  int settled = 0;
  // When set, every run call throws this error after recording its command, so a test can see both
  // the command and the error text.
  std::optional<Error> fail_with;

  MenuActions actions() {
    MenuActions a;
    a.run = [this](const Command& c) {
      ran.push_back(c);
      // The throw comes after push_back, so a failing command still appears in ran.
      if (fail_with) throw *fail_with;
    };
    a.launch = [this](const fs::path& p) { launched.push_back(p); };
    a.settle = [this] { ++settled; };
    return a;
  }
};

// Compared byte for byte. Counting its occurrences in the output tells how many times the menu was
// shown.
const std::string kMenu =
    "\nSelect an action:\n"
    "  1) Launch Desktop GUI (kavri_app)\n"
    "  2) Share a folder (Generate Pairing Ticket & QR code)\n"
    "  3) Join a shared folder (Sync with phone or PC)\n"
    "  4) Quick Drop files (One-time transfer with PIN)\n"
    "  5) Receive Quick Drop files\n"
    "  6) Show Node Identity\n"
    "  0) Exit\n"
    "\nEnter choice [0-6]: ";

const std::string kBanner =
    "========================================================\n"
    "  Kavri - Secure Direct Photo & Folder Sync\n"
    "  Decentralized P2P replication engine\n"
    "========================================================\n";

// Counts overlapping matches because each search restarts one past the last hit, so count("aaa",
// "aa") is 2.
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Each exit word works with blanks, a tab or a carriage return around it. The output is then only
// the banner, one menu and the exit line.
TEST(Menu, ExitWords) {
  for (std::string word : {"0", "q", "exit", "  q  ", "\texit\r"}) {
    ScriptedConsole c({word});
    Harness h;
    run_menu(c, std::nullopt, h.actions());
    EXPECT_EQ(c.out_, kBanner + kMenu + "Exiting Kavri.\n") << word;
    EXPECT_TRUE(h.ran.empty());
    EXPECT_TRUE(c.err_.empty());
  }
}

// With no answers at all, read_line returns nullopt. The menu takes that as choice 0 and exits.
TEST(Menu, EndOfInputAnswersZero) {
  ScriptedConsole c({});
  Harness h;
  run_menu(c, std::nullopt, h.actions());
  EXPECT_EQ(c.out_, kBanner + kMenu + "Exiting Kavri.\n");
}

TEST(Menu, InvalidChoicesShowTheMenuAgain) {
  // Exit words are matched case-sensitively, so "Q", "EXIT" and "quit" are rejected, along with
  // "00", an empty line and an out-of-range number. The six rejections give six messages and seven
  // menus: the first one plus one after each rejection.
  ScriptedConsole c({"Q", " 7 ", "EXIT", "00", "", "quit", "0"});
  Harness h;
  run_menu(c, std::nullopt, h.actions());
  EXPECT_EQ(count(c.out_, "Invalid option. Please enter 0-6.\n"), 6u);
  EXPECT_EQ(count(c.out_, kMenu), 7u);
  EXPECT_TRUE(h.ran.empty());
}

// When an app path is given, a "detected" line precedes the first menu. Choice 1 launches it,
// calls settle once and ends the menu, so the queued "0" is never read.
TEST(Menu, DesktopAppFoundAndLaunched) {
  ScriptedConsole c({"1", "0"});
  Harness h;
  run_menu(c, fs::path("kavri_app"), h.actions());
  EXPECT_EQ(c.out_, kBanner + "Desktop GUI detected: \"kavri_app\"\n" + kMenu +
                        "Launching Kavri Desktop GUI...\nApplication started. This console will now close.\n");
  EXPECT_EQ(h.launched, (std::vector<fs::path>{"kavri_app"}));
  EXPECT_EQ(h.settled, 1);
  EXPECT_EQ(c.reads_, 1);  // the menu ended after the launch
}

// Without an app path, choice 1 prints the not-found text and the download line and shows the menu
// again. The "0" that follows then exits.
TEST(Menu, DesktopAppMissing) {
  ScriptedConsole c({"1", "0"});
  Harness h;
  run_menu(c, std::nullopt, h.actions());
  EXPECT_EQ(c.out_, kBanner + kMenu +
                        "\nKavri Desktop GUI (kavri_app) was not found in the current directory.\n"
                        "You can download the full Windows package with GUI from " +
                        std::string(kDownloadPageUrl) + "\n" + kMenu + "Exiting Kavri.\n");
  EXPECT_TRUE(h.launched.empty());
}

// Each empty required answer abandons its action before anything runs. A file list made only of
// commas and blanks counts as empty. Four menus means the first one plus one return per abandoned
// action.
TEST(Menu, EmptyRequiredAnswersReturnToTheMenu) {
  ScriptedConsole c({"2", "", "3", "  ", "4", " , ,, ", "0"});
  Harness h;
  run_menu(c, std::nullopt, h.actions());
  EXPECT_NE(c.out_.find("Enter folder path to share: Folder path cannot be empty.\n"), std::string::npos);
  EXPECT_NE(c.out_.find("Paste Pairing Ticket: Ticket cannot be empty.\n"), std::string::npos);
  EXPECT_NE(c.out_.find("Enter file path(s) to send (separated by comma): No files provided.\n"),
            std::string::npos);
  EXPECT_EQ(c.out_.find("Mode ["), std::string::npos);  // the mode is not asked for an empty path
  EXPECT_TRUE(h.ran.empty());
  EXPECT_EQ(count(c.out_, kMenu), 4u);
}

TEST(Menu, ShareModes) {
  struct Case {
    std::string mode;
    bool ro, archive;
  } cases[] = {{"1", false, false}, {"2", true, false}, {"3", false, true}, {"", false, false}, {"9", false, false}};
  for (const auto& k : cases) {
    ScriptedConsole c({"2", " ./Photos ", k.mode, ""});
    Harness h;
    run_menu(c, std::nullopt, h.actions());
    ASSERT_EQ(h.ran.size(), 1u);
    const Share& s = std::get<Share>(h.ran[0]);
    EXPECT_EQ(s.path, "./Photos");
    EXPECT_FALSE(s.folder_id);
    EXPECT_EQ(s.ro, k.ro) << k.mode;
    EXPECT_EQ(s.archive, k.archive) << k.mode;
    EXPECT_FALSE(s.backup);
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.db_dir, ".kavri");
    EXPECT_NE(c.out_.find("Mode [1=Two-Way, 2=Read-Only, 3=Archive (Storage Saver)]: "), std::string::npos);
    // Ends with the pause, after which nothing more is read.
    EXPECT_EQ(c.out_.substr(c.out_.size() - 23), "\nPress Enter to exit...");
    // Four reads: the choice, the path, the mode and the pause. The 23 characters checked above
    // are the newline plus "Press Enter to exit...", and the menu does not come back after them.
    EXPECT_EQ(c.reads_, 4);
  }
}

TEST(Menu, JoinAndReceiveDefaults) {
  {
    // An empty destination gives "KavriSync", without the "./" that the prompt shows.
    ScriptedConsole c({"3", "TICKET", "", ""});
    Harness h;
    run_menu(c, std::nullopt, h.actions());
    ASSERT_EQ(h.ran.size(), 1u);
    const Join& j = std::get<Join>(h.ran[0]);
    EXPECT_EQ(j.ticket, "TICKET");
    EXPECT_EQ(j.destination, "KavriSync");
    EXPECT_NE(c.out_.find("Destination folder [default: ./KavriSync]: "), std::string::npos);
  }
  {
    // The destination is trimmed just as the other answers are.
    ScriptedConsole c({"3", "T", " out ", ""});
    Harness h;
    run_menu(c, std::nullopt, h.actions());
    EXPECT_EQ(std::get<Join>(h.ran.at(0)).destination, "out");
  }
  {
    // An empty drop answer still runs Receive as an empty ticket. The prompts sit side by side in
    // the output because the console echoes no input.
    ScriptedConsole c({"5", "", "", ""});
    Harness h;
    run_menu(c, std::nullopt, h.actions());
    ASSERT_EQ(h.ran.size(), 1u);
    const Receive& r = std::get<Receive>(h.ran[0]);
    EXPECT_EQ(r.ticket, "");  // passed on unchanged
    EXPECT_FALSE(r.pin);
    EXPECT_EQ(r.destination, ".");
    EXPECT_EQ(r.db_dir, ".kavri");
    EXPECT_NE(c.out_.find("Enter Drop Ticket or PIN: Destination folder [default: .]: "), std::string::npos);
  }
}

// Exactly six digits at "Enter Drop Ticket or PIN: " receive by PIN over the
// LAN; every other answer is a ticket.
TEST(Menu, SixDigitsAreAPinAnythingElseATicket) {
  {
    // Trimming happens before the six-digit test, and the leading zero is kept in the PIN.
    ScriptedConsole c({"5", " 012345 ", "inbox", ""});
    Harness h;
    run_menu(c, std::nullopt, h.actions());
    ASSERT_EQ(h.ran.size(), 1u);
    const Receive& r = std::get<Receive>(h.ran[0]);
    EXPECT_TRUE(r.by_pin);
    EXPECT_EQ(r.pin, "012345");
    EXPECT_EQ(r.ticket, "");
    EXPECT_EQ(r.destination, "inbox");
  }
  // Each entry fails the exact-six-ASCII-digits rule in its own way: it is too short, too long,
  // has a letter, a sign or an inner space, is made of bytes outside ASCII, or is plain ticket
  // text.
  const std::string tickets[] = {"12345", "1234567", "12345a", "-12345", "123 456",
                                 "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96",
                                 "eyJ2ZXJzaW9uIjoxfQ"};
  for (const auto& t : tickets) {
    ScriptedConsole c({"5", t, "", ""});
    Harness h;
    run_menu(c, std::nullopt, h.actions());
    ASSERT_EQ(h.ran.size(), 1u) << t;
    const Receive& r = std::get<Receive>(h.ran[0]);
    EXPECT_FALSE(r.by_pin) << t;
    EXPECT_FALSE(r.pin) << t;
    EXPECT_EQ(r.ticket, t);
  }
}

// Answers lose Unicode white space at both ends (no-break space, em space,
// ideographic space, next line), not only ASCII blanks.
TEST(Menu, AnswersAreTrimmedOfUnicodeWhiteSpace) {
  // The answers are choice 6, choice 4 and the file list. The fourth, empty answer is taken by the
  // pause after the drop.
  ScriptedConsole c({"\xC2\xA0" "6\xE2\x80\x83", "\xE3\x80\x80" "4 ", "a.txt,\xC2\x85 b.txt\xC2\xA0", ""});
  Harness h;
  run_menu(c, std::nullopt, h.actions());
  ASSERT_EQ(h.ran.size(), 2u);
  // Choice 6 runs Init and returns to the menu at once, so Init is recorded before Drop.
  EXPECT_TRUE(std::holds_alternative<Init>(h.ran[0]));
  EXPECT_EQ(std::get<Drop>(h.ran[1]).files, (std::vector<fs::path>{"a.txt", "b.txt"}));
}

TEST(Menu, DropSplitsAtCommas) {
  // Empty and blank pieces between commas are dropped, and the order of the remaining files is
  // kept.
  ScriptedConsole c({"4", " ,a.txt, , ,b.txt,,", ""});
  Harness h;
  run_menu(c, std::nullopt, h.actions());
  ASSERT_EQ(h.ran.size(), 1u);
  EXPECT_EQ(std::get<Drop>(h.ran[0]).files, (std::vector<fs::path>{"a.txt", "b.txt"}));
}

// Each case gives just enough answers to reach its run call. Drop asks no mode or destination, so
// it needs one answer fewer. Choice 6 goes back to the menu, so its case ends with "0".
TEST(Menu, ErrorLinesGoToStandardErrorWithTheOutermostMessage) {
  struct Case {
    std::vector<std::string> input;
    std::string line;
  } cases[] = {
      {{"2", "p", "1", ""}, "Error sharing folder: outer\n"},
      {{"3", "t", "", ""}, "Error synchronizing folder: outer\n"},
      {{"4", "a", ""}, "Error creating drop: outer\n"},
      {{"5", "t", "", ""}, "Error receiving drop: outer\n"},
      {{"6", "0"}, "Error initializing node: outer\n"},
  };
  for (const auto& k : cases) {
    ScriptedConsole c(k.input);
    Harness h;
    // Only "outer" should reach standard error. The inner cause must not appear in the line.
    h.fail_with = Error("inner").context("outer");
    run_menu(c, std::nullopt, h.actions());
    EXPECT_EQ(c.err_, k.line);
    // Nothing about the failure goes to standard output.
    EXPECT_EQ(c.out_.find("outer"), std::string::npos);
  }
}

// Each choice 6 runs Init with the default data directory and shows the menu again without a
// pause. That gives three menus for two runs.
TEST(Menu, ChoiceSixReturnsToTheMenuAtOnce) {
  ScriptedConsole c({"6", "6", "exit"});
  Harness h;
  run_menu(c, std::nullopt, h.actions());
  ASSERT_EQ(h.ran.size(), 2u);
  EXPECT_EQ(std::get<Init>(h.ran[0]).db_dir, ".kavri");
  EXPECT_EQ(c.out_.find("Press Enter"), std::string::npos);
  EXPECT_EQ(count(c.out_, kMenu), 3u);
}

// Only "2" is queued, so the path prompt meets end of input and gets "0". The mode prompt also
// gets "0", which is not a read-only choice, and the share still runs with that path.
TEST(Menu, EndOfInputInsideAnActionAnswersZero) {
  ScriptedConsole c({"2"});
  Harness h;
  run_menu(c, std::nullopt, h.actions());
  ASSERT_EQ(h.ran.size(), 1u);
  EXPECT_EQ(std::get<Share>(h.ran[0]).path, "0");
  EXPECT_FALSE(std::get<Share>(h.ran[0]).ro);
}

// Prompts are written with no newline. A blank line gives an empty string, while end of input
// gives "0". wait_for_enter writes a newline before its own prompt.
TEST(ConsoleLine, PromptTrimAndEnd) {
  ScriptedConsole c({"  x y \t", ""});
  EXPECT_EQ(read_console_line(c, "P: "), "x y");
  EXPECT_EQ(read_console_line(c, "Q: "), "");
  EXPECT_EQ(read_console_line(c, "R: "), "0");
  EXPECT_EQ(c.out_, "P: Q: R: ");
  wait_for_enter(c);
  EXPECT_EQ(c.out_, "P: Q: R: \nPress Enter to exit...");
}

// The search order is the program directory's kavri_app (returned as a full path), then
// ./kavri_app, then build/runner/kavri_app, and nothing when none exists. A missing program
// directory skips the first check.
TEST(DesktopApp, CandidatesInOrder) {
  kavri::testing::TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  // Declared after dir, so it is destroyed first and the working directory is restored before the
  // temporary directory is removed.
  struct Restore {
    fs::path p;
    ~Restore() { fs::current_path(p); }
  } restore{old};

  fs::create_directories("prog");
  EXPECT_FALSE(find_desktop_app(dir.path() / "prog"));
  fs::create_directories("build/runner");
  kavri::testing::write_file("build/runner/kavri_app", "");
  EXPECT_EQ(find_desktop_app(dir.path() / "prog"), fs::path("build/runner/kavri_app"));
  // A directory named kavri_app also counts, and it outranks build/runner.
  fs::create_directories("kavri_app");  // any kind of entry counts
  EXPECT_EQ(find_desktop_app(dir.path() / "prog"), fs::path("kavri_app"));
  kavri::testing::write_file("prog/kavri_app", "");
  // The program directory's entry wins over both relative ones.
  EXPECT_EQ(find_desktop_app(dir.path() / "prog"), dir.path() / "prog" / "kavri_app");
  EXPECT_EQ(find_desktop_app(std::nullopt), fs::path("kavri_app"));
}

}  // namespace
}  // namespace kavri::cli
