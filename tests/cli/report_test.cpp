/*
 * Checks the text builders behind the console reports. It covers render_qr's half-block QR
 * drawing, the share, join, drop and receive reports, failure messages for drops and joins, the
 * folder-id and display-path helpers, mode names, and Error::report's layout of causes. The QR
 * tests render text, read the block back into module rows with modules_of_block, and decode it
 * with zbarimg through decode_block, which writes a PGM into a TempDir. The report tests compare
 * exact strings built around kRule, so any change in wording or spacing shows up.
 */
#include "cli/report.h"

#include <gtest/gtest.h>

#include "engine/util/error.h"
#include "tests/cli/qr_image.h"
#include "tests/support/temp_dir.h"

namespace kavri::cli {
namespace {

using kavri::testing::TempDir;

TEST(QrBlock, DecodesBackToTheText) {
  TempDir dir;
  // The inputs are a short word, digits only, a long ticket-like text, and 1202 characters that
  // need a large version.
  const std::string texts[] = {
      "hello",
      "0123456789",  // numeric mode
      "eyJ2ZXJzaW9uIjoxLCJub2RlX2lkIjoibm9kZV8xOWJjMzcwYzVhZjcxZWViIiwiZm9sZGVyX2lkIjoic2hhcmVkIiwi"
      "YWNjZXNzIjoiUmVhZFdyaXRlIiwic3luY19tb2RlIjoiVHdvV2F5IiwiZGlyZWN0X2FkZHJlc3NlcyI6WyIxMC4yMTMu",
      std::string(1200, 'x') + "_-",
  };
  for (const auto& text : texts) {
    auto block = render_qr(text);
    ASSERT_TRUE(block) << text;
    EXPECT_EQ(kavri::testing::decode_block(*block, dir.path()), text);
  }
}

TEST(QrBlock, ShapeQuietZoneAndHalfBlocks) {
  // "hello" at level M is version 1: 21 modules, 29 with the quiet zone,
  // 15 text lines (the last pairs row 28 with a light row).
  auto block = render_qr("hello");
  ASSERT_TRUE(block);
  // A trailing newline would make modules_of_block add a pair of empty rows.
  EXPECT_NE(block->back(), '\n');
  auto rows = kavri::testing::modules_of_block(*block);
  // 4 quiet modules, 21 code modules and 4 more quiet modules make 29 rows. These take 15 text
  // lines of two rows each, so 30 rows come back.
  ASSERT_EQ(rows.size(), 30u);
  for (const auto& r : rows) ASSERT_EQ(r.size(), 29u);
  auto light_row = [&](std::size_t y) {
    for (bool m : rows[y])
      if (m) return false;
    return true;
  };
  // Rows 0 to 3 and 25 to 28 are quiet zone, and row 29 is the light filler in the last text line.
  for (std::size_t y : {0u, 1u, 2u, 3u, 25u, 26u, 27u, 28u, 29u}) EXPECT_TRUE(light_row(y)) << y;
  // Columns 0 to 3 and 25 to 28 are the quiet zone on the left and right.
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x : {0u, 1u, 2u, 3u, 25u, 26u, 27u, 28u}) EXPECT_FALSE(rows[y][x]) << x << "," << y;
  // The finder pattern's top edge: 7 dark modules from (4,4).
  for (std::size_t x = 4; x < 11; ++x) EXPECT_TRUE(rows[4][x]);
  // The first line is all quiet zone: spaces only.
  EXPECT_EQ(block->substr(0, block->find('\n')), std::string(29, ' '));
}

TEST(QrBlock, LevelMIsNotRaised) {
  // 14 bytes fit version 1 at level M (max 14) but not at Q (max 11): a
  // raised level would need version 2. 15 bytes need version 2 at M.
  auto v1 = render_qr("abcdefghijklmn");
  auto v2 = render_qr("abcdefghijklmno");
  ASSERT_TRUE(v1 && v2);
  // The width is the version's module count plus the 8 quiet-zone modules: 21 for version 1 and 25
  // for version 2.
  EXPECT_EQ(kavri::testing::modules_of_block(*v1).front().size(), 21u + 8);
  EXPECT_EQ(kavri::testing::modules_of_block(*v2).front().size(), 25u + 8);
}

TEST(QrBlock, TextTooLongForAnyVersionGivesNone) {
  // '~' is neither a digit nor in the alphanumeric set, so byte mode is used.
  EXPECT_TRUE(render_qr(std::string(2331, '~')).has_value());   // the byte-mode maximum at M
  EXPECT_FALSE(render_qr(std::string(2332, '~')).has_value());
}

// A ticket too long for any QR is still printed. The scan line and drawing are left out, and the
// ticket runs straight into the hosting line.
TEST(Reports, QrLinesLeftOutWhenTheTicketDoesNotFit) {
  ShareReport r;
  r.folder_id = "f";
  r.local_path = "/x";
  r.ticket = std::string(3000, 'a');  // byte mode: at most 2331 at level M
  std::string text = share_report(r);
  EXPECT_EQ(text.find("Scan with"), std::string::npos);
  EXPECT_NE(text.find(r.ticket + "\n\nHosting... Press Ctrl+C to exit.\n"), std::string::npos);
}

TEST(Reports, ShareReportLines) {
  ShareReport r;
  r.folder_id = "Photos";
  // The path contains quotes and a backslash, and it is printed quoted with both escaped.
  r.local_path = "/home/a \"b\"\\c";
  r.port = 5000;
  r.access = records::AccessMode::ReadOnly;
  r.sync_mode = records::SyncMode::Archive;
  r.ticket = "TICKET";
  std::string text = share_report(r);
  std::string head =
      "\n" + std::string(kRule) +
      "\n"
      "FOLDER SHARED: Photos\n"
      "Local Path: \"/home/a \\\"b\\\"\\\\c\"\n"
      "Listening on port: 5000\n"
      "Access: ReadOnly\n"
      "Sync Mode: Archive\n" +
      std::string(kRule) +
      "\n"
      "\nPairing Ticket:\nTICKET\n\nScan with Kavri mobile app:\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // The 34 characters are the hosting line with a newline on each side.
  EXPECT_EQ(text.substr(text.size() - 34), "\nHosting... Press Ctrl+C to exit.\n");
}

// Access defaults to ReadWrite. Addresses are listed in brackets and separated by commas, with
// IPv6 hosts in their own brackets.
TEST(Reports, JoinHeaderAndSummary) {
  records::PairingTicket t;
  t.node_id = "node_1";
  t.folder_id = "f";
  t.direct_addresses = {*records::SocketAddress::parse("10.0.0.2:7"), *records::SocketAddress::parse("[::1]:9")};
  EXPECT_EQ(join_header(t),
            "\nConnecting to peer: node_1\nFolder: f\nAccess: ReadWrite\n"
            "Candidate Addresses: [10.0.0.2:7, [::1]:9]\n");
  t.direct_addresses.clear();
  EXPECT_NE(join_header(t).find("Candidate Addresses: []\n"), std::string::npos);
  std::string rule(kRule);
  // With no entries left unstored, the summary says COMPLETE. Numbers are printed without
  // grouping.
  EXPECT_EQ(join_summary({3, 1, 1234567}),
            "\n" + rule + "\nSYNCHRONIZATION COMPLETE\nFiles Transferred: 3\nFiles Deleted:     1\n"
                          "Bytes Transferred: 1234567 bytes\n" + rule + "\n");
}

TEST(Reports, InitReport) {
  std::string rule(kRule);
  // The database path is quoted, with its backslash doubled.
  EXPECT_EQ(init_report("node_ab", 4242, "C:\\data"),
            rule + "\nKavri Node Initialized\nNode ID: node_ab\nListening Port: 4242\nDatabase: \"C:\\\\data\"\n" +
                rule + "\n");
}

TEST(Reports, DropReportAndCompletion) {
  records::DropTicket d;
  d.drop_id = "drop_1";
  d.pin_code = "012345";
  // The total size is 10 + 5 = 15 bytes over 2 files.
  d.files = {{"a", 10, "h", 1}, {"b", 5, "h", 1}};
  std::string rule(kRule);
  std::string text = drop_report(d, "T");
  std::string head = "\n" + rule +
                     "\nONE-TIME SECURE QUICK DROP CREATED\n"
                     "PIN Code:         [ 012345 ]\n"
                     "Drop ID:          drop_1\n"
                     "Files Included:   2\n"
                     "Total Size:       15 bytes\n"
                     "Security:         TLS 1.3 QUIC + BLAKE3 + 3-attempt lockout\n"
                     "Lifetime:         10 minutes (Ephemeral, self-destructs on delivery)\n" +
                     rule + "\n\nDrop Ticket Payload:\nT\n\nScan with Kavri mobile app:\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // The 64 characters are the waiting line with a newline on each side.
  EXPECT_EQ(text.substr(text.size() - 64), "\nWaiting for recipient to claim drop... (Press Ctrl+C to abort)\n");
  EXPECT_EQ(drop_complete_report(), "\n" + rule +
                                        "\nQUICK DROP COMPLETE: Files securely transferred!\n"
                                        "Session self-destructed from memory.\n" + rule + "\n");
}

// Only a completed end counts as delivery. Other ends add their reason, and an unknown end gives
// the bare message.
TEST(Reports, OnlyACompletedDropIsADelivery) {
  EXPECT_EQ(drop_end_failure(DropEnd::completed), std::nullopt);
  EXPECT_EQ(drop_end_failure(DropEnd::too_many_attempts),
            "Quick Drop ended without delivery: too many failed attempts");
  EXPECT_EQ(drop_end_failure(DropEnd::expired), "Quick Drop ended without delivery: expired");
  EXPECT_EQ(drop_end_failure(std::nullopt), "Quick Drop ended without delivery");
}

TEST(Reports, ReceiveHeaderShortensHashesAndSummary) {
  records::DropTicket d;
  d.drop_id = "drop_9";
  d.direct_addresses = {*records::SocketAddress::parse("127.0.0.1:1")};
  // Hashes are cut to their first 8 characters, and a shorter one such as "abc" is shown whole.
  d.files = {{"photo.jpg", 100, "0123456789abcdef", 1}, {"x", 0, "abc", 1}};
  EXPECT_EQ(receive_header(d),
            "\nConnecting for One-Time Quick Drop: ID=drop_9\nDirect Candidates: [127.0.0.1:1]\nFiles: 2\n"
            "  - photo.jpg (100 bytes, blake3: 01234567)\n  - x (0 bytes, blake3: abc)\n");
  std::string rule(kRule);
  // Each pair is the offered name and the stored name. Pairs whose names match add no "Stored As"
  // line.
  EXPECT_EQ(receive_summary({2, 100, {{"a.txt", "a.txt"}, {"b.txt", "b.txt"}}}),
            "\n" + rule + "\nQUICK DROP DOWNLOAD COMPLETED & VERIFIED\nFiles Verified:    2\n"
                          "Bytes Transferred: 100 bytes\n"
                          "Integrity:         BLAKE3 cryptographic verification PASSED\n" + rule + "\n");
  // A file stored under another name because its own was taken says so.
  EXPECT_EQ(receive_summary({3, 7, {{"a.txt", "a (1).txt"}, {"b", "b"}, {"a.txt", "a (2).txt"}}}),
            "\n" + rule + "\nQUICK DROP DOWNLOAD COMPLETED & VERIFIED\nFiles Verified:    3\n"
                          "Bytes Transferred: 7 bytes\n"
                          "Integrity:         BLAKE3 cryptographic verification PASSED\n"
                          "Stored As:         a (1).txt (the name a.txt was taken)\n"
                          "Stored As:         a (2).txt (the name a.txt was taken)\n" + rule + "\n");
  // So does one whose name was too long for a file name.
  const std::string long_name = std::string(256, 'n') + ".txt";
  // A renamed file whose offered name was too long gets the "too long" wording instead of "was
  // taken".
  EXPECT_EQ(receive_summary({1, 1, {{long_name, "short.txt"}}}),
            "\n" + rule + "\nQUICK DROP DOWNLOAD COMPLETED & VERIFIED\nFiles Verified:    1\n"
                          "Bytes Transferred: 1 bytes\n"
                          "Integrity:         BLAKE3 cryptographic verification PASSED\n"
                          "Stored As:         short.txt (the name " + long_name + " is too long)\n" + rule + "\n");
}

// A peer's names and ids reach the terminal with control and bidirectional
// characters escaped; names without them print as they are.
TEST(Reports, PeersNamesAreEscaped) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"plain (1).txt", "plain (1).txt"},
      {"a\nError: fake line\n.txt", "a\\nError: fake line\\n.txt"},
      {"\x1b]0;TITLE\a\x1b[31mred\x1b[0m.txt", "\\u{1b}]0;TITLE\\u{7}\\u{1b}[31mred\\u{1b}[0m.txt"},
      {"tab\t.txt", "tab\\t.txt"},
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoice\\u{202e}fdp.exe"},
      {"\xE2\x81\xA7x\xE2\x81\xA9\xE2\x80\x8E\xD8\x9C", "\\u{2067}x\\u{2069}\\u{200e}\\u{61c}"},
  };
  std::string rule(kRule);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    records::DropTicket d;
    d.drop_id = c.name;
    d.files = {{c.name, 1, "0123456789", 1}};
    EXPECT_EQ(receive_header(d), "\nConnecting for One-Time Quick Drop: ID=" + c.shown +
                                     "\nDirect Candidates: []\nFiles: 1\n  - " + c.shown +
                                     " (1 bytes, blake3: 01234567)\n");
    // The third field set to true marks a clash with an earlier file of the same drop, which has
    // its own wording.
    drop::DropReceiveSummary s{2, 2, {{c.name, c.name + "1"}, {c.name, c.name + "2", true}}};
    EXPECT_EQ(receive_summary(s), "\n" + rule + "\nQUICK DROP DOWNLOAD COMPLETED & VERIFIED\nFiles Verified:    2\n"
                                  "Bytes Transferred: 2 bytes\n"
                                  "Integrity:         BLAKE3 cryptographic verification PASSED\n"
                                  "Stored As:         " + c.shown + "1 (the name " + c.shown + " was taken)\n"
                                  "Stored As:         " + c.shown + "2 (an earlier file of this drop has the name " +
                                  c.shown + ")\n" + rule + "\n");
    records::PairingTicket t;
    t.node_id = "node_x";
    t.folder_id = c.name;
    EXPECT_EQ(join_header(t), "\nConnecting to peer: node_x\nFolder: " + c.shown +
                                  "\nAccess: ReadWrite\nCandidate Addresses: []\n");
    // One not-stored entry turns the summary to INCOMPLETE and adds a line with its reason in
    // parentheses.
    sync::SyncSummary j{1, 0, 5, {{c.name, "File name too long (os error 36)"}}};
    EXPECT_EQ(join_summary(j), "\n" + rule + "\nSYNCHRONIZATION INCOMPLETE\nFiles Transferred: 1\n"
                               "Files Deleted:     0\nBytes Transferred: 5 bytes\n"
                               "Not Stored:        " + c.shown + " (File name too long (os error 36))\n" + rule + "\n");
  }
}

// A join that passed entries over says so in its summary and ends with an
// error; one that stored everything is a plain success.
TEST(Reports, JoinThatStoredLessThanItWasOffered) {
  // The failure text counts the skipped entries in singular or plural form and does not depend on
  // their reasons.
  EXPECT_EQ(join_failure(sync::SyncSummary{3, 1, 9, {}}), std::nullopt);
  EXPECT_EQ(join_failure(sync::SyncSummary{1, 0, 5, {{"a", "File name too long (os error 36)"}}}),
            "1 entry of the folder could not be stored: the destination cannot hold its name");
  EXPECT_EQ(join_failure(sync::SyncSummary{1, 0, 5, {{"a", "x"}, {"b", "y"}}}),
            "2 entries of the folder could not be stored: the destination cannot hold their names");
  std::string rule(kRule);
  EXPECT_EQ(join_summary(sync::SyncSummary{0, 0, 0, {{"a", "x"}, {"d/b", "y"}}}),
            "\n" + rule + "\nSYNCHRONIZATION INCOMPLETE\nFiles Transferred: 0\nFiles Deleted:     0\n"
                           "Bytes Transferred: 0 bytes\nNot Stored:        a (x)\nNot Stored:        d/b (y)\n" +
                rule + "\n");
}

// Without a given id, the last path component is taken after trailing separators and "." are
// dropped. "..", ".", the root and an empty path give an empty id, and "a/.." is not resolved.
// Valid UTF-8 is kept, and an invalid byte becomes the UTF-8 replacement character.
TEST(FolderId, FromPathAsTyped) {
  struct Case {
    std::string path;
    std::string id;
  } cases[] = {
      {"Photos", "Photos"},         {"/home/me/Photos", "Photos"}, {"a/b/", "b"},  {"a/b//", "b"},
      {"a/b/.", "b"},               {".", ""},                     {"..", ""},     {"a/..", ""},
      {"/", ""},                    {"./", ""},                    {"", ""},       {"a/./b", "b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"}, {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_folder_id(std::nullopt, c.path), c.id) << c.path;
  // A given id is used as is, even when it is empty.
  EXPECT_EQ(resolve_folder_id(std::string("given"), "."), "given");
  EXPECT_EQ(resolve_folder_id(std::string(""), "Photos"), "");
}

// Relative paths are joined to the given base and normalised as text, with no file-system access.
// ".." stops at the root, and a trailing separator is kept.
TEST(LocalPath, AbsoluteAndNormalisedWithoutTheFileSystem) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"Photos", "/home/me/Photos"},  {".", "/home/me"},        {"./a/../b", "/home/me/b"},
      {"../x", "/home/x"},            {"/abs//p/./q", "/abs/p/q"}, {"../../../..", "/"},
      {"dir/", "/home/me/dir/"},      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_display_path(c.path, "/home/me").native(), c.want) << c.path;
}

// The display names match the enumerator names.
TEST(Modes, DisplayNames) {
  EXPECT_EQ(format_sync_mode(records::SyncMode::TwoWay), "TwoWay");
  EXPECT_EQ(format_sync_mode(records::SyncMode::CameraBackup), "CameraBackup");
  EXPECT_EQ(format_sync_mode(records::SyncMode::Archive), "Archive");
  EXPECT_EQ(format_access_mode(records::AccessMode::ReadWrite), "ReadWrite");
  EXPECT_EQ(format_access_mode(records::AccessMode::ReadOnly), "ReadOnly");
}

// One cause is printed unnumbered. Several causes are numbered from 0, outermost first.
// Continuation lines are indented to line up with the text above, and an error with no cause
// prints just its own line.
TEST(ErrorReport, OneCauseSeveralCausesAndContinuationLines) {
  Error one = Error("inner").context("outer");
  EXPECT_EQ(one.report(), "Error: outer\n\nCaused by:\n    inner\n");
  Error two = Error("C").context("B").context("A");
  EXPECT_EQ(two.report(), "Error: A\n\nCaused by:\n    0: B\n    1: C\n");
  EXPECT_EQ(Error("line1\nline2").context("top").report(), "Error: top\n\nCaused by:\n    line1\n    line2\n");
  EXPECT_EQ(Error("x\ny").context("m").context("top").report(),
            "Error: top\n\nCaused by:\n    0: m\n    1: x\n       y\n");
  EXPECT_EQ(Error("alone").report(), "Error: alone\n");
}

}  // namespace
}  // namespace kavri::cli
