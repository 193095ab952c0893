/*
 * Builds the text the subcommands print: framed reports for share, join, init, drop and receive,
 * plus the pieces they use, such as a QR block drawn in terminal characters, quoted paths, address
 * lists and mode names. Each function returns a string and prints nothing, so callers choose the
 * stream and hold the lock. Paths are handled lexically, without touching the filesystem:
 * resolve_folder_id takes a default folder id from the last component, and absolute_display_path
 * normalises against a given working directory. The failure functions return a message only when
 * the outcome falls short.
 */
#include "cli/report.h"

#include <stdexcept>

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include "engine/util/debug_format.h"
#include "engine/util/utf8.h"

namespace kavri::cli {

namespace fs = std::filesystem;

namespace {

// The margin of four light modules on each side that the QR standard asks for.
constexpr int kQuietZone = 4;
// The longest file name, in bytes.
constexpr std::size_t kNameMax = 255;

// opening_rule puts a blank line before the rule; closing_rule does not.
std::string opening_rule() { return fmt::format("\n{}\n", kRule); }
std::string closing_rule() { return fmt::format("{}\n", kRule); }

// The QR lines of a report: the caption, the block and a line feed; nothing
// when the text does not fit into a QR code.
std::string qr_section(const std::string& ticket) {
  auto block = render_qr(ticket);
  // Text too long for any QR version gives no section at all, and the report still carries the
  // ticket as plain text.
  if (!block) return {};
  return "Scan with Kavri mobile app:\n" + *block + "\n";
}

}  // namespace

std::optional<std::string> render_qr(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::optional<QrCode> qr;
  try {
    std::vector<QrSegment> segs;
    // makeSegments takes a C string, which would stop at a NUL, so text containing one is encoded
    // as raw bytes instead.
    if (text.find('\0') == std::string_view::npos) {
      std::string s(text);
      segs = QrSegment::makeSegments(s.c_str());
    } else {
      segs.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    // Level M exactly: no raising of the level when it would fit.
    qr = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  } catch (const std::length_error&) {
    // encodeSegments throws length_error when the data does not fit even version 40 at level M.
    return std::nullopt;
  }
  const int size = qr->getSize();
  // Worked size: version 1 has 21 modules, so full is 21 + 2*4 = 29 columns, and the loop below
  // emits 15 text lines, the last holding only a top half.
  const int full = size + 2 * kQuietZone;
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    // Coordinates in the quiet zone or beyond the code read as light.
    return x >= 0 && y >= 0 && x < size && y < size && qr->getModule(x, y);
  };
  std::string out;
  // Each text line packs two module rows: a full block when both are dark, an upper half for top
  // only, a lower half for bottom only, and a space for neither.
  for (int y = 0; y < full; y += 2) {
    if (y != 0) out += '\n';
    for (int x = 0; x < full; ++x) {
      bool top = dark(x, y);
      // With an odd `full`, the final pass has no bottom row, which counts as light.
      bool bottom = y + 1 < full && dark(x, y + 1);
      if (top && bottom) out += "\u2588";
      else if (top) out += "\u2580";
      else if (bottom) out += "\u2584";
      else out += ' ';
    }
  }
  return out;
}

std::string quoted_path(const fs::path& path) { return debug_str(path.native()); }

// Renders like "[a, b]" with each address's to_string; an empty list prints "[]".
std::string format_addresses(const std::vector<records::SocketAddress>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ", ";
    out += addresses[i].to_string();
  }
  out += "]";
  return out;
}

std::string_view format_sync_mode(records::SyncMode mode) {
  switch (mode) {
    case records::SyncMode::TwoWay: return "TwoWay";
    case records::SyncMode::CameraBackup: return "CameraBackup";
    case records::SyncMode::Archive: return "Archive";
  }
  // Reached only for a value outside the enumerators, which then prints as the first mode; the
  // access-mode fallback below works the same way.
  return "TwoWay";
}

std::string_view format_access_mode(records::AccessMode mode) {
  switch (mode) {
    case records::AccessMode::ReadWrite: return "ReadWrite";
    case records::AccessMode::ReadOnly: return "ReadOnly";
  }
  return "ReadWrite";
}


// An explicit id wins. Otherwise the last component that is neither empty nor "." names the
// folder: "a/b/./" gives "b", while "/", "." and "a/.." give an empty id, since ".." is not
// resolved.
std::string resolve_folder_id(const std::optional<std::string>& folder_id, const fs::path& path) {
  if (folder_id) return *folder_id;
  const std::string& p = path.native();
  std::string_view last;
  bool any = false;
  std::size_t start = 0;
  // `<=` lets the text after the last slash form a final component; start then passes the end and
  // the loop stops.
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string_view comp(p.data() + start, slash - start);
    if (!comp.empty() && comp != ".") {
      last = comp;
      any = true;
    }
    start = slash + 1;
  }
  if (!any || last == "..") return "";
  return lossy_utf8(last);
}

// Purely lexical: symbolic links are not followed and ".." above the root is dropped. Example: cwd
// "/srv/u" and path "../x/./y/" give "/srv/x/y/", and "/.." gives "/".
fs::path absolute_display_path(const fs::path& path, const fs::path& cwd) {
  std::string p = path.native();
  // A relative path is joined to cwd with a slash; any doubled slashes this creates are dropped
  // below as empty components.
  std::string full = (!p.empty() && p.front() == '/') ? p : cwd.native() + "/" + p;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size();
    std::string_view comp(full.data() + start, slash - start);
    if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!comp.empty() && comp != ".") {
      parts.push_back(comp);
    }
    start = slash + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out.append(part);
  }
  if (out.empty()) return "/";
  // A trailing slash in the input is kept, so a directory written as "dir/" still displays with
  // its slash.
  if (!p.empty() && p.back() == '/') out += '/';
  return out;
}

// The framed facts come first, then the ticket text, its QR block when one fits, and the hosting
// notice last.
std::string share_report(const ShareReport& r) {
  std::string out = opening_rule();
  out += fmt::format("FOLDER SHARED: {}\n", r.folder_id);
  out += fmt::format("Local Path: {}\n", quoted_path(r.local_path));
  out += fmt::format("Listening on port: {}\n", r.port);
  out += fmt::format("Access: {}\n", format_access_mode(r.access));
  out += fmt::format("Sync Mode: {}\n", format_sync_mode(r.sync_mode));
  out += closing_rule();
  out += fmt::format("\nPairing Ticket:\n{}\n\n", r.ticket);
  out += qr_section(r.ticket);
  out += "Hosting... Press Ctrl+C to exit.\n";
  return out;
}

std::string join_header(const records::PairingTicket& t) {
  std::string out = fmt::format("\nConnecting to peer: {}\n", printable_name(t.node_id));
  out += fmt::format("Folder: {}\n", printable_name(t.folder_id));
  out += fmt::format("Access: {}\n", format_access_mode(t.access));
  out += fmt::format("Candidate Addresses: {}\n", format_addresses(t.direct_addresses));
  return out;
}

std::string join_summary(const sync::SyncSummary& s) {
  std::string out = opening_rule();
  // Any entry that could not be stored marks the run incomplete, even when every other file
  // transferred.
  out += s.not_stored.empty() ? "SYNCHRONIZATION COMPLETE\n" : "SYNCHRONIZATION INCOMPLETE\n";
  out += fmt::format("Files Transferred: {}\n", s.files_transferred);
  out += fmt::format("Files Deleted:     {}\n", s.files_deleted);
  out += fmt::format("Bytes Transferred: {} bytes\n", s.bytes_transferred);
  for (const sync::NotStored& n : s.not_stored)
    out += fmt::format("Not Stored:        {} ({})\n", printable_name(n.relative_path), n.reason);
  out += closing_rule();
  return out;
}

std::optional<std::string> join_failure(const sync::SyncSummary& s) {
  if (s.not_stored.empty()) return std::nullopt;
  const std::size_t n = s.not_stored.size();
  // Worked wording: one entry gives "1 entry ... its name", and three give "3 entries ... their
  // names".
  return fmt::format("{} {} of the folder could not be stored: the destination cannot hold {}", n,
                     n == 1 ? "entry" : "entries", n == 1 ? "its name" : "their names");
}

std::string init_report(const std::string& node_id, std::uint16_t port, const fs::path& db_dir) {
  // The init report begins with the bare rule, without the blank line that opening_rule adds.
  std::string out = closing_rule();
  out += "Kavri Node Initialized\n";
  out += fmt::format("Node ID: {}\n", node_id);
  out += fmt::format("Listening Port: {}\n", port);
  out += fmt::format("Database: {}\n", quoted_path(db_dir));
  out += closing_rule();
  return out;
}

std::string drop_report(const records::DropTicket& drop, const std::string& ticket_text) {
  std::uint64_t total = 0;
  // Sizes are summed in 64 bits, so large drops do not wrap the total.
  for (const auto& f : drop.files) total += f.size;
  std::string out = opening_rule();
  out += "ONE-TIME SECURE QUICK DROP CREATED\n";
  out += fmt::format("PIN Code:         [ {} ]\n", drop.pin_code);
  out += fmt::format("Drop ID:          {}\n", drop.drop_id);
  out += fmt::format("Files Included:   {}\n", drop.files.size());
  out += fmt::format("Total Size:       {} bytes\n", total);
  out += "Security:         TLS 1.3 QUIC + BLAKE3 + 3-attempt lockout\n";
  out += "Lifetime:         10 minutes (Ephemeral, self-destructs on delivery)\n";
  out += closing_rule();
  out += fmt::format("\nDrop Ticket Payload:\n{}\n\n", ticket_text);
  out += qr_section(ticket_text);
  out += "Waiting for recipient to claim drop... (Press Ctrl+C to abort)\n";
  return out;
}

// Only a completed drop yields no message; an absent end is reported as a failure without a
// reason.
std::optional<std::string> drop_end_failure(std::optional<DropEnd> end) {
  if (!end) return "Quick Drop ended without delivery";
  switch (*end) {
    case DropEnd::completed: return std::nullopt;
    case DropEnd::too_many_attempts: return "Quick Drop ended without delivery: too many failed attempts";
    case DropEnd::expired: return "Quick Drop ended without delivery: expired";
  }
  return "Quick Drop ended without delivery";
}

std::string drop_complete_report() {
  std::string out = opening_rule();
  out += "QUICK DROP COMPLETE: Files securely transferred!\n";
  out += "Session self-destructed from memory.\n";
  out += closing_rule();
  return out;
}

std::string receive_header(const records::DropTicket& t) {
  std::string out = fmt::format("\nConnecting for One-Time Quick Drop: ID={}\n", printable_name(t.drop_id));
  out += fmt::format("Direct Candidates: {}\n", format_addresses(t.direct_addresses));
  out += fmt::format("Files: {}\n", t.files.size());
  for (const auto& f : t.files) {
    std::string_view hash = f.blake3_hash;
    // The first 8 characters, never cutting a UTF-8 sequence in two.
    std::size_t cut = 0, chars = 0;
    while (cut < hash.size() && chars < 8) {
      ++cut;
      while (cut < hash.size() && (static_cast<unsigned char>(hash[cut]) & 0xc0) == 0x80) ++cut;
      ++chars;
    }
    out += fmt::format("  - {} ({} bytes, blake3: {})\n", printable_name(f.name), f.size,
                       printable_name(hash.substr(0, cut)));
  }
  return out;
}

std::string receive_summary(const drop::DropReceiveSummary& s) {
  std::string out = opening_rule();
  out += "QUICK DROP DOWNLOAD COMPLETED & VERIFIED\n";
  out += fmt::format("Files Verified:    {}\n", s.files_transferred);
  out += fmt::format("Bytes Transferred: {} bytes\n", s.bytes_transferred);
  out += "Integrity:         BLAKE3 cryptographic verification PASSED\n";
  // A received file never replaces one, and a name longer than a file
  // name may be is shortened; say where it went instead.
  for (const drop::ReceivedFile& f : s.files) {
    // Files stored under their own name are not listed; only renamed ones get a Stored As line.
    if (f.stored_name == f.name) continue;
    const std::string name = printable_name(f.name);
    // The reasons are tried in order: an over-long name first, then a clash with an earlier file
    // of this drop, otherwise a name that was already taken.
    const std::string why = f.name.size() > kNameMax ? fmt::format("the name {} is too long", name)
                            : f.held_by_earlier_file ? fmt::format("an earlier file of this drop has the name {}", name)
                                                     : fmt::format("the name {} was taken", name);
    out += fmt::format("Stored As:         {} ({})\n", printable_name(f.stored_name), why);
  }
  out += closing_rule();
  return out;
}

}  // namespace kavri::cli
