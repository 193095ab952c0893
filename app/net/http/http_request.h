#pragma once
// Incremental reader of one HTTP/1.x request, as it arrives on a connection.
// Pure: standard types and http_parser only, no sockets and no Qt, so that
// the fuzz target and the tests drive it with bytes alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::app_net {

// What the request line and the header block said.
struct HttpRequestHead {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent
  std::string path;    // the target's path, as sent (not decoded); "/" when empty
  // Query parameters in order, names and values decoded as a form query
  // ("+" is a space, %XX a byte; a malformed escape stays as it is).
  std::vector<std::pair<std::string, std::string>> query;
  // Header fields in order, names in lower case, values without the
  // surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;

  // The last value of a query parameter, as form queries are usually read.
  std::optional<std::string> query_value(std::string_view name) const;
  // The first value of a header field; `name` in lower case.
  std::optional<std::string> header(std::string_view name) const;
  // Whether a body may follow the head.
  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
};

class HttpRequestReader {
 public:
  enum class Status {
    NeedMore,       // every byte given was taken; send more
    HeadReady,      // the head is complete: read it with head(), then feed on
    Complete,       // the whole request has arrived; later bytes are ignored
    HeadTooLarge,   // the head is longer than the limit
    Malformed,      // not an HTTP/1.x request; error() says why
    BodyRefused,    // the body sink answered false
  };
  // Receives the body in pieces as they arrive; answering false stops the
  // reader with BodyRefused.
  using BodySink = std::function<bool(std::string_view)>;

  explicit HttpRequestReader(std::size_t max_head_bytes = 16 * 1024);
  ~HttpRequestReader();
  HttpRequestReader(const HttpRequestReader&) = delete;
  HttpRequestReader& operator=(const HttpRequestReader&) = delete;

  // Reads from `data`. `consumed` is set to the number of bytes taken; the
  // reader stops early after the head (HeadReady, so that the caller can set
  // a body sink before the body flows) and at the end of the request. Feed
  // the rest again after HeadReady. A request without a body reports
  // HeadReady first and Complete on the next call, even with no bytes.
  Status feed(std::string_view data, std::size_t& consumed);

  void set_body_sink(BodySink sink) { sink_ = std::move(sink); }
  const HttpRequestHead& head() const { return head_; }
  const std::string& error() const { return error_; }
  bool head_complete() const { return head_done_; }
  bool complete() const { return complete_; }
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  struct Parser;
  friend struct Parser;

  std::unique_ptr<Parser> parser_;
  std::size_t max_head_bytes_;
  std::size_t head_bytes_ = 0;
  HttpRequestHead head_;
  std::string field_, value_;
  bool in_value_ = false;
  bool head_done_ = false;
  bool head_reported_ = false;
  bool complete_ = false;
  bool sink_refused_ = false;
  std::uint64_t body_bytes_ = 0;
  std::string error_;
  BodySink sink_;
  std::optional<Status> final_;
};

// Decodes a form query ("a=1&b=x+y&c=%41") into its pairs in order. A key
// without "=" has the empty value; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);

// Decodes one form-query component: "+" is a space, %XX is the byte XX; a
// "%" not followed by two hexadecimal digits stays as it is.
std::string decode_query_component(std::string_view text);

}  // namespace kavri::app_net
