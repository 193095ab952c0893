// Fuzz target: the frame reader, fed in pieces of every size, with the
// reply limit and with the request limit. A whole frame must hold exactly
// the bytes that followed its length field, and its body goes on to the
// message reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/net/frame_reader.h"
#include "engine/records/wire.h"
#include "engine/util/error.h"

namespace {
constexpr std::uint32_t kReplyLimit = 512u * 1024 * 1024;  // max_frame_len
constexpr std::uint32_t kRequestLimit = 1u << 20;          // max_request_len
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: which limit, and how the bytes are cut into pieces.
  const std::uint8_t mode = data[0];
  const std::uint32_t limit = (mode & 1) ? kRequestLimit : kReplyLimit;
  const std::size_t piece = (mode >> 1) == 0 ? SIZE_MAX : (mode >> 1);
  const std::uint8_t* in = data + 1;
  const std::size_t len = size - 1;

  kavri::net::detail::FrameReader reader(limit);
  std::size_t off = 0;
  try {
    while (!reader.done() && off < len) {
      auto space = reader.space();
      if (space.empty()) std::abort();  // more wanted, but nowhere to put it
      std::size_t n = std::min({space.size(), piece, len - off});
      std::memcpy(space.data(), in + off, n);
      reader.commit(n);
      off += n;
    }
  } catch (const kavri::Error&) {
    // Only the length can be refused, and only above the limit.
    if (!reader.header_done()) std::abort();
    std::uint32_t announced = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                              (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
    if (announced <= limit) std::abort();
    return 0;
  }
  if (!reader.done()) return 0;
  if (reader.length() > limit || off != 4 + std::size_t{reader.length()}) std::abort();
  kavri::net::detail::FrameBody body = reader.take();
  if (body.size != reader.length() || (body.size && std::memcmp(body.data.get(), in + 4, body.size) != 0)) {
    std::abort();
  }
  try {
    (void)kavri::records::wire_message_from_json(body.bytes());
  } catch (const kavri::Error&) {
  }
  return 0;
}
