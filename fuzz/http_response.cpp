// Fuzz target: the update check's answer reader (status line, headers,
// interim answers, lengths, chunks, a body that ends with the connection),
// fed in pieces whose sizes the input chooses, then closed. The reader must
// keep its bounds: no more body than its limit, and a status only for a
// complete answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/net/http/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kavri::app_net::HttpResponseReader;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t kBody = 256;
  HttpResponseReader reader(512, kBody);
  auto status = HttpResponseReader::Status::NeedMore;
  while (!input.empty() && status == HttpResponseReader::Status::NeedMore) {
    const std::string_view piece = input.substr(0, step);
    input.remove_prefix(piece.size());
    status = reader.feed(piece);
  }
  if (status == HttpResponseReader::Status::NeedMore) status = reader.closed();
  if (status == HttpResponseReader::Status::NeedMore) std::abort();
  if (reader.body().size() > kBody) std::abort();
  if (status == HttpResponseReader::Status::Complete) {
    if ((reader.status() >= 100 && reader.status() < 200) || reader.status() > 999) std::abort();
    if (reader.status() != 200 && !reader.body().empty()) std::abort();
  }
  // Once settled, the answer stays as it is.
  if (reader.feed("HTTP/1.1 200 OK\r\n\r\n") != status || reader.closed() != status) std::abort();
  return 0;
}
