#pragma once
// The three HTML pages of the browser drop server. Pure text builders; the
// texts are the product's own, every outside text is escaped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::app_net {

struct DownloadRow {
  std::string name;      // the file's name, unescaped
  std::uint64_t bytes;   // 0 when the file does not exist
};

// The upload page for a session token: chooses files and uploads them one
// after another to /upload with the token.
std::string upload_page(std::string_view token);

// The download page for a drop PIN: one row per offered file with its
// "Download" link.
std::string download_page(std::string_view pin, const std::vector<DownloadRow>& rows);

// The page of a request whose credentials do not meet the route.
std::string forbidden_page();

}  // namespace kavri::app_net
