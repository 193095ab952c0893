/*
 * Reads one HTTP request from raw bytes with http_parser and stops twice: once when the head is
 * whole, so the caller can look at it before any body is read, and once when the message ends.
 * Parser owns the C parser state and forwards each callback to its reader. The reader joins header
 * names and values that arrive in pieces, lower-cases the names and trims the values. feed caps
 * how much of the head the parser ever sees, then splits the target into a path and a decoded
 * query. Once a final status is set, every later feed returns it unchanged and consumes nothing.
 */
#include "app/net/http/http_request.h"

#include <http_parser.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kavri::app_net {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Scans every pair, so a repeated name yields its last value: "a=1&a=2" gives "2".
std::optional<std::string> HttpRequestHead::query_value(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : query)
    if (key == name) found = value;
  return found;
}

// Stored names are lower-cased, so a mixed-case name passed here never matches; the first header
// of that name wins.
std::optional<std::string> HttpRequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

// A '+' becomes a space and a '%' followed by two hex digits becomes that byte ("%2F" gives '/').
// A '%' without two valid digits after it, as in "%zz" or a trailing "%4", is kept as it is.
std::string decode_query_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Empty pieces are skipped, so "a=1&&b" gives two pairs. A piece without '=' gets an empty value,
// and only the first '=' splits, so "a=b=c" gives "a" and "b=c".
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode_query_component(piece), std::string{});
    } else {
      pairs.emplace_back(decode_query_component(piece.substr(0, eq)),
                         decode_query_component(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

// The http_parser state and its callbacks; each callback only forwards to
// the reader that owns it.
struct HttpRequestReader::Parser {
  http_parser parser{};
  http_parser_settings settings{};
  HttpRequestReader* owner = nullptr;

  static HttpRequestReader& self(http_parser* p) {
    return *static_cast<Parser*>(p->data)->owner;
  }

  static int on_url(http_parser* p, const char* at, std::size_t len) {
    self(p).head_.target.append(at, len);
    return 0;
  }
  // A name that follows a value means the previous pair is finished, so it is stored before the
  // new name starts; both names and values may arrive split over several calls.
  static int on_header_field(http_parser* p, const char* at, std::size_t len) {
    HttpRequestReader& r = self(p);
    if (r.in_value_) {
      r.head_.headers.emplace_back(lower(r.field_), std::string(trim(r.value_)));
      r.field_.clear();
      r.value_.clear();
      r.in_value_ = false;
    }
    r.field_.append(at, len);
    return 0;
  }
  static int on_header_value(http_parser* p, const char* at, std::size_t len) {
    HttpRequestReader& r = self(p);
    r.in_value_ = true;
    r.value_.append(at, len);
    return 0;
  }
  // The last pair has no following name to end it, so it is flushed here.
  static int on_headers_complete(http_parser* p) {
    HttpRequestReader& r = self(p);
    if (r.in_value_ || !r.field_.empty()) {
      r.head_.headers.emplace_back(lower(r.field_), std::string(trim(r.value_)));
      r.field_.clear();
      r.value_.clear();
      r.in_value_ = false;
    }
    r.head_.method = http_method_str(static_cast<http_method>(p->method));
    if ((p->flags & F_CHUNKED) != 0) r.head_.chunked = true;
    if ((p->flags & F_CONTENTLENGTH) != 0) r.head_.content_length = p->content_length;
    r.head_done_ = true;
    // Stop here so that the caller can look at the head before the body.
    http_parser_pause(p, 1);
    return 0;
  }
  // Returning nonzero makes the parser stop with an error; sink_refused_ lets feed report that as
  // BodyRefused rather than Malformed. The refused chunk is still counted in body_bytes_.
  static int on_body(http_parser* p, const char* at, std::size_t len) {
    HttpRequestReader& r = self(p);
    r.body_bytes_ += len;
    if (r.sink_ && !r.sink_(std::string_view(at, len))) {
      r.sink_refused_ = true;
      return 1;
    }
    return 0;
  }
  static int on_message_complete(http_parser* p) {
    HttpRequestReader& r = self(p);
    r.complete_ = true;
    // One request per connection: whatever follows is not read.
    http_parser_pause(p, 1);
    return 0;
  }
};

HttpRequestReader::HttpRequestReader(std::size_t max_head_bytes)
    : parser_(std::make_unique<Parser>()), max_head_bytes_(max_head_bytes) {
  parser_->owner = this;
  http_parser_init(&parser_->parser, HTTP_REQUEST);
  // self() reads this pointer to reach the owning reader, whose pointer was set just above.
  parser_->parser.data = parser_.get();
  http_parser_settings_init(&parser_->settings);
  parser_->settings.on_url = &Parser::on_url;
  parser_->settings.on_header_field = &Parser::on_header_field;
  parser_->settings.on_header_value = &Parser::on_header_value;
  parser_->settings.on_headers_complete = &Parser::on_headers_complete;
  parser_->settings.on_body = &Parser::on_body;
  parser_->settings.on_message_complete = &Parser::on_message_complete;
}

HttpRequestReader::~HttpRequestReader() = default;

HttpRequestReader::Status HttpRequestReader::feed(std::string_view data, std::size_t& consumed) {
  consumed = 0;
  if (final_) return *final_;
  if (head_done_ && !head_reported_) {
    head_reported_ = true;
    return Status::HeadReady;
  }
  while (!data.empty()) {
    std::string_view slice = data;
    if (!head_done_) {
      // Never hand the parser more of the head than the limit allows.
      const std::size_t room = max_head_bytes_ - head_bytes_;
      if (room == 0) return *(final_ = Status::HeadTooLarge);
      slice = data.substr(0, room);
    }
    const bool was_head = !head_done_;
    const std::size_t taken =
        http_parser_execute(&parser_->parser, &parser_->settings, slice.data(), slice.size());
    const auto err = HTTP_PARSER_ERRNO(&parser_->parser);
    consumed += taken;
    data.remove_prefix(taken);
    if (was_head) head_bytes_ += taken;

    // The pause comes from this reader's own callbacks; clearing it lets the next call go on
    // parsing.
    if (err == HPE_PAUSED) {
      http_parser_pause(&parser_->parser, 0);
    } else if (err != HPE_OK) {
      if (sink_refused_) return *(final_ = Status::BodyRefused);
      error_ = http_errno_description(err);
      return *(final_ = Status::Malformed);
    } else if (parser_->parser.upgrade != 0 && !complete_) {
      error_ = "protocol upgrade not supported";
      return *(final_ = Status::Malformed);
    }

    // The head has just ended, so consumed covers only the bytes up to it and the rest of data is
    // left for the caller to feed again.
    if (was_head && head_done_) {
      // The target is complete now: split it into path and query.
      http_parser_url url;
      http_parser_url_init(&url);
      const bool is_connect = head_.method == "CONNECT";
      if (head_.target.empty() ||
          http_parser_parse_url(head_.target.data(), head_.target.size(), is_connect ? 1 : 0,
                                &url) != 0) {
        error_ = "invalid request target";
        return *(final_ = Status::Malformed);
      }
      const std::string_view target = head_.target;
      if ((url.field_set & (1u << UF_PATH)) != 0)
        head_.path = std::string(target.substr(url.field_data[UF_PATH].off, url.field_data[UF_PATH].len));
      if (head_.path.empty()) head_.path = "/";
      if ((url.field_set & (1u << UF_QUERY)) != 0)
        head_.query = decode_query(target.substr(url.field_data[UF_QUERY].off, url.field_data[UF_QUERY].len));
      head_reported_ = true;
      return Status::HeadReady;
    }
    if (complete_) return *(final_ = Status::Complete);
    // No bytes taken and no pause would leave the loop spinning on the same data forever.
    if (taken == 0 && err != HPE_PAUSED) {
      error_ = "request not understood";
      return *(final_ = Status::Malformed);
    }
  }
  // Data that ran out exactly at the limit, with the head still open, is refused now rather than
  // on the next call.
  if (!head_done_ && head_bytes_ >= max_head_bytes_) return *(final_ = Status::HeadTooLarge);
  return Status::NeedMore;
}

}  // namespace kavri::app_net
