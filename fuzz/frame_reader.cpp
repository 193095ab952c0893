// Fuzz target: the frame reader, fed in pieces of every size, with the
// reply limit and with the request limit. A whole frame must hold exactly
// the bytes that followed its length field, and its body goes on to the
// message reader.
//
// A length that the limit accepts is taken modulo kBodyCap + 1: the reader
// allocates a body of up to 8 MiB at once for a length it accepts, which
// would cost each such input milliseconds (more under ASan) for bytes no
// input of the fuzzer holds. Lengths above the limit are fed as they are;
// bodies that grow step by step are left to the unit tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/net/frame_reader.h"
#include "engine/records/wire.h"
#include "engine/util/error.h"

namespace {
constexpr std::uint32_t kReplyLimit = 512u * 1024 * 1024;  // max_frame_len
constexpr std::uint32_t kRequestLimit = 1u << 20;          // max_request_len
constexpr std::uint32_t kBodyCap = 64u * 1024;

std::uint32_t length_field(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: which limit, and how the bytes are cut into pieces.
  const std::uint8_t mode = data[0];
  const std::uint32_t limit = (mode & 1) ? kRequestLimit : kReplyLimit;
  const std::size_t piece = (mode >> 1) == 0 ? SIZE_MAX : (mode >> 1);
  std::vector<std::uint8_t> frame(data + 1, data + size);
  const std::size_t len = frame.size();
  if (len >= 4) {
    std::uint32_t announced = length_field(frame.data());
    if (announced <= limit && announced > kBodyCap) {
      announced %= kBodyCap + 1;
      for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(announced >> (24 - 8 * i));
    }
  }
  const std::uint8_t* in = frame.data();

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
    if (length_field(in) <= limit) std::abort();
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
