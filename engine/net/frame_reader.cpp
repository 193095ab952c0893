/*
 * Reads one length-prefixed frame in place. space() hands out the rest of the 4-byte header, then
 * a body buffer that grows only as bytes arrive. commit() records how much was filled and decodes
 * and checks the length once the header is whole. take() moves the body out.
 */
#include "engine/net/frame_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace kavri::net::detail {

std::span<std::uint8_t> FrameReader::space() {
  if (!header_done()) return {header_ + header_got_, 4 - header_got_};
  if (got_ == length_) return {};
  if (got_ == capacity_) {
    // With direct_read at 8 MiB and a length of 20 MiB, the steps are 8, then 8 (got 8), then 4
    // (got 16, capped by the remainder), so capacities run 8, 16, 20 MiB. A length at or below
    // direct_read is allocated whole.
    size_t step = length_ <= direct_read_
                      ? length_
                      : std::min<size_t>(length_ - got_, std::max<size_t>(direct_read_, got_));
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[got_ + step]);
    if (got_) std::memcpy(bigger.get(), body_.data.get(), got_);
    body_.data = std::move(bigger);
    capacity_ = got_ + step;
  }
  return {body_.data.get() + got_, capacity_ - got_};
}

void FrameReader::commit(std::size_t n) {
  if (!header_done()) {
    header_got_ += std::min(n, 4 - header_got_);
    if (!header_done()) return;
    length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
              (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    if (length_ > limit_) {
      throw Error(fmt::format("frame length {} exceeds the maximum of {} bytes", length_, limit_));
    }
    if (length_ == 0) body_.data.reset(new std::uint8_t[0]);
    return;
  }
  got_ += std::min(n, capacity_ - got_);
  body_.size = got_;
}

FrameBody FrameReader::take() {
  FrameBody out = std::move(body_);
  out.size = got_;
  body_ = FrameBody{};
  got_ = capacity_ = 0;
  return out;
}

}  // namespace kavri::net::detail
