#pragma once
// The frame reader without I/O: the 4-byte big-endian length, its limit,
// and a body buffer that grows only as bytes arrive. The stream readers in
// framing.cpp fill it straight from the transport; the fuzz target feeds it
// arbitrary bytes in arbitrary pieces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kavri::net::detail {

// One frame body, in a buffer that is not zero-filled first.
struct FrameBody {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

class FrameReader {
 public:
  // Bodies up to `direct_read` bytes get a buffer of their full length at
  // once; longer ones grow step by step (doubling, from that size on) as
  // their bytes arrive, so an announced length alone never reserves memory.
  static constexpr std::uint32_t kDirectRead = 8u << 20;

  // `limit`: the largest body length accepted.
  explicit FrameReader(std::uint32_t limit, std::uint32_t direct_read = kDirectRead)
      : limit_(limit), direct_read_(direct_read) {}

  // Where the frame's next bytes go: the rest of the length field, then
  // the next part of the body. Empty once the frame is whole.
  std::span<std::uint8_t> space();
  // The first `n` bytes of space() were filled. Once the length field is
  // whole, a length above the limit throws kavri::Error "frame length N
  // exceeds the maximum of M bytes".
  void commit(std::size_t n);

  bool header_done() const { return header_got_ == 4; }
  bool done() const { return header_done() && got_ == length_; }
  std::uint32_t length() const { return length_; }
  // The body, once done().
  FrameBody take();

 private:
  std::uint32_t limit_;
  std::uint32_t direct_read_;
  std::uint8_t header_[4] = {};
  std::size_t header_got_ = 0;
  std::uint32_t length_ = 0;
  FrameBody body_;
  std::size_t got_ = 0;       // body bytes filled
  std::size_t capacity_ = 0;  // body bytes allocated
};

}  // namespace kavri::net::detail
