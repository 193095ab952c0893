// Fuzz target: the browser drop server's request reader (request line,
// path, query decoding, headers, bodies) fed in pieces whose sizes the
// input chooses, and the upload-name and download-header rules on what it
// read. The reader must never take more than it is given, never report a
// head above its limit, and the rules must keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/net/http/http_request.h"
#include "app/net/http/web_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::app_net;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  HttpRequestReader reader(1024);
  std::uint64_t body = 0;
  reader.set_body_sink([&](std::string_view piece) {
    body += piece.size();
    return true;
  });
  while (true) {
    const std::string_view piece = input.substr(0, std::min(step, input.size()));
    std::size_t used = 0;
    const auto status = reader.feed(piece, used);
    if (used > piece.size()) std::abort();
    input.remove_prefix(used);
    if (status == HttpRequestReader::Status::HeadReady) {
      const HttpRequestHead& head = reader.head();
      if (head.path.empty() || head.target.size() > 1024) std::abort();
      for (const auto& [name, value] : head.headers)
        for (char c : name)
          if (c >= 'A' && c <= 'Z') std::abort();
      (void)head.header("x-kavri-token");
      if (const auto name = head.query_value("name")) {
        const std::string cleaned = clean_upload_name(*name);
        for (char c : cleaned)
          if (c == '/' || c == '\\') std::abort();
        const std::string disposition = attachment_disposition(*name);
        for (char c : disposition)
          if (c == '\r' || c == '\n') std::abort();
      }
      continue;
    }
    if (status != HttpRequestReader::Status::NeedMore || piece.empty()) break;
  }
  if (body != reader.body_bytes()) std::abort();

  // The query decoder on the raw input, too.
  for (const auto& [key, value] : decode_query(std::string_view(reinterpret_cast<const char*>(data), size)))
    if (key.size() > size || value.size() > size) std::abort();
  return 0;
}
