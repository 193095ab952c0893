#pragma once
// The browser drop server's and the nearby scan's rules that need no I/O:
// upload names, content types, the download header, HTML escaping and the
// addresses a scan and a beacon go to. Pure, like the request reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::app_net {

// The part of a path after its last "/" or "\", whichever is later.
std::string_view base_name(std::string_view path);

// An upload's stored name: the part after the last "\" or "/", with every
// character other than A-Z, a-z, 0-9, ".", "_" and "-" replaced by one "_".
// A character is a UTF-8 sequence; a byte that starts none counts as one.
std::string clean_upload_name(std::string_view name);

// The longest file name the file systems take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `name` cut to kMaxFileNameBytes: the stem gives way first, then the
// extension (what follows the last dot that does not lead the name), which
// keeps at least half the room. Names that fit are kept as they are.
std::string fit_file_name(std::string_view name);

// The name tried for the `n`th time when `name` is taken: "stem (n).ext",
// cut to kMaxFileNameBytes as fit_file_name does.
std::string numbered_file_name(std::string_view name, unsigned n);

// Executable kinds that are never stored (".apk", ".exe", ".sh", ".bat",
// any case).
bool is_restricted_upload_name(std::string_view cleaned);

// A cleaned name that names no file of its own: empty, "." or "..".
bool is_unusable_upload_name(std::string_view cleaned);

// The content type of a download, by the lower-cased name's ending.
std::string_view content_type_for_name(std::string_view name);

// The "Content-Disposition" value of a download of `path`: the name after
// the last "/" or "\" in quotes, with quotes and backslashes escaped and
// control characters removed, so that neither a local path nor a header
// break can reach the browser.
std::string attachment_disposition(std::string_view path);

// Text made safe for HTML element content and attribute values.
std::string html_escape(std::string_view text);

// A size as the download page shows it: MB with one decimal when the
// length in KiB exceeds 1024, else KB with one decimal.
std::string format_row_size(std::uint64_t bytes);

// The probe addresses of a nearby scan from this device's LAN address: the
// hosts 26, 35, 1, 20, 2, 10 and 100 of its /24, in that order, without its
// own. Empty when the address is not four dot-separated parts.
std::vector<std::string> scan_targets(std::string_view lan_address);

// Where the presence beacon goes: 255.255.255.255, and a.b.c.255 too when
// the LAN address is 192.168.x.y in four parts.
std::vector<std::string> beacon_destinations(std::string_view lan_address);

}  // namespace kavri::app_net
