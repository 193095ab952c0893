#pragma once
// Incremental reader of the one HTTP/1.x answer to a GET (the update
// check's version file), as it arrives on a connection, read within fixed
// bounds. Pure: standard types and http_parser only, no sockets and no Qt,
// so that the fuzz target and the tests drive it with bytes alone.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::app_net {

class HttpResponseReader {
 public:
  enum class Status {
    NeedMore,  // every byte given was taken; send more
    // The answer is known: a status other than 200 from its head alone (its
    // body is not read), or a 200 answer with its whole body. Later bytes
    // are not read.
    Complete,
    // Not an HTTP/1.x answer, a framing that cannot be trusted (a transfer
    // coding other than chunked, lengths that differ, a protocol switch), a
    // head or body over its bound, or a connection closed too early.
    Failed,
  };

  // The heads (interim 1xx answers included) may take `max_head_bytes` in
  // all; a 200 answer's body `max_body_bytes`, and the bytes that frame it
  // (chunk sizes and extensions) as many again.
  HttpResponseReader(std::size_t max_head_bytes, std::size_t max_body_bytes);
  ~HttpResponseReader();
  HttpResponseReader(const HttpResponseReader&) = delete;
  HttpResponseReader& operator=(const HttpResponseReader&) = delete;

  Status feed(std::string_view data);
  // The connection has closed: a body that runs until the close is whole
  // now; any other unfinished answer fails.
  Status closed();

  // Valid once Complete.
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  struct Parser;
  friend struct Parser;

  Status fail() { return *(final_ = Status::Failed); }

  std::unique_ptr<Parser> parser_;
  std::size_t max_head_bytes_;
  std::size_t max_body_bytes_;
  std::size_t head_bytes_ = 0;
  std::size_t framed_bytes_ = 0;  // after the final head
  bool in_head_ = true;
  std::string field_;
  bool in_value_ = false;
  bool has_coding_ = false;
  int status_ = 0;
  std::string body_;
  std::optional<Status> final_;
};

}  // namespace kavri::app_net
