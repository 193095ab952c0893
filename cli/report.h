#pragma once
// The console reports of the kavri commands, built as text so that they can
// be printed in one piece and checked in tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/drop/drop.h"
#include "engine/records/records.h"
#include "engine/records/tickets.h"
#include "engine/sync/sync_client.h"

namespace kavri::cli {

// 56 "=".
inline constexpr std::string_view kRule = "========================================================";

// The text as a QR code (error correction M, smallest version, quiet zone
// of 4 modules) drawn with half blocks, two module rows per text line, lines
// separated by "\n" and no line feed at the end. None when the text does not
// fit into any QR version at level M.
std::optional<std::string> render_qr(std::string_view text);

// A path between double quotes with backslashes, quotes and control
// characters escaped.
std::string quoted_path(const std::filesystem::path& path);

// "[a:p, b:q]" in the given order; "[]" when empty.
std::string format_addresses(const std::vector<records::SocketAddress>& addresses);

std::string_view format_sync_mode(records::SyncMode mode);
std::string_view format_access_mode(records::AccessMode mode);


// The folder id of a share: `folder_id` when given; otherwise the last
// component of `path` as typed (trailing separators and "." components
// ignored), or the empty text when the path ends in ".." or has no last
// component.
std::string resolve_folder_id(const std::optional<std::string>& folder_id, const std::filesystem::path& path);

// `path` made absolute against `cwd` and normalised lexically ("." and ".."
// removed, repeated separators folded) without touching the file system,
// so links are not resolved and the path need not exist. A trailing
// separator that was typed stays.
std::filesystem::path absolute_display_path(const std::filesystem::path& path, const std::filesystem::path& cwd);

// What `share` prints once the folder is shared.
struct ShareReport {
  std::string folder_id;
  std::filesystem::path local_path;  // already absolute (or as typed)
  std::uint16_t port = 0;
  records::AccessMode access = records::AccessMode::ReadWrite;
  records::SyncMode sync_mode = records::SyncMode::TwoWay;
  std::string ticket;
};
std::string share_report(const ShareReport& r);

std::string join_header(const records::PairingTicket& ticket);
// The summary of a join; one that passed entries over says so, and lists
// them.
std::string join_summary(const sync::SyncSummary& s);
// The error a join ends with after its summary when it passed entries over
// (so that it never ends as a plain success); none when it stored them all.
std::optional<std::string> join_failure(const sync::SyncSummary& s);

std::string init_report(const std::string& node_id, std::uint16_t port, const std::filesystem::path& db_dir);

// Why a drop that left the registry was not delivered, as the command's
// error text; none for a completed drop. A drop whose reason is unknown
// counts as not delivered.
std::optional<std::string> drop_end_failure(std::optional<DropEnd> end);

std::string drop_report(const records::DropTicket& drop, const std::string& ticket_text);
std::string drop_complete_report();

std::string receive_header(const records::DropTicket& ticket);
std::string receive_summary(const drop::DropReceiveSummary& s);

}  // namespace kavri::cli
