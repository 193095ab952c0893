#include "app/net/http/http_response.h"

#include <http_parser.h>

#include <algorithm>
#include <cctype>

namespace kavri::app_net {

namespace {

bool is_transfer_encoding(std::string_view field) {
  constexpr std::string_view name = "transfer-encoding";
  return field.size() == name.size() &&
         std::equal(field.begin(), field.end(), name.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

// The http_parser state and its callbacks; each callback only forwards to
// the reader that owns it.
struct HttpResponseReader::Parser {
  http_parser parser{};
  http_parser_settings settings{};
  HttpResponseReader* owner = nullptr;

  static HttpResponseReader& self(http_parser* p) { return *static_cast<Parser*>(p->data)->owner; }

  static int on_header_field(http_parser* p, const char* at, std::size_t len) {
    HttpResponseReader& r = self(p);
    if (r.in_value_) {
      r.field_.clear();
      r.in_value_ = false;
    }
    // Only the name's first bytes matter: a longer name is not the one.
    if (r.field_.size() < 32) r.field_.append(at, std::min<std::size_t>(len, 32));
    return 0;
  }
  static int on_header_value(http_parser* p, const char*, std::size_t) {
    HttpResponseReader& r = self(p);
    if (!r.in_value_ && is_transfer_encoding(r.field_)) r.has_coding_ = true;
    r.in_value_ = true;
    return 0;
  }
  static int on_headers_complete(http_parser* p) {
    HttpResponseReader& r = self(p);
    r.field_.clear();
    r.in_value_ = false;
    // An interim answer: the real one follows, its head within the same
    // bound; the interim message ends on its own (it has no body).
    if (p->status_code >= 100 && p->status_code < 200) {
      r.has_coding_ = false;
      return 0;
    }
    r.status_ = static_cast<int>(p->status_code);
    r.in_head_ = false;
    // Only a 200 answer's body matters; any other status is known now.
    if (r.status_ != 200) r.final_ = Status::Complete;
    // Only "chunked" (last) frames a body this reader understands; another
    // coding, or a length beyond the bound, is known from the head.
    else if (r.has_coding_ && (p->flags & F_CHUNKED) == 0) r.final_ = Status::Failed;
    else if ((p->flags & F_CONTENTLENGTH) != 0 && p->content_length > r.max_body_bytes_) r.final_ = Status::Failed;
    // Stop here: the bytes after the head count as the body's.
    http_parser_pause(p, 1);
    return 0;
  }
  static int on_chunk_header(http_parser* p) {
    HttpResponseReader& r = self(p);
    // The last chunk: trailers after it are not waited for.
    if (p->content_length == 0 && !r.in_head_) {
      r.final_ = Status::Complete;
      http_parser_pause(p, 1);
    }
    return 0;
  }
  static int on_body(http_parser* p, const char* at, std::size_t len) {
    HttpResponseReader& r = self(p);
    if (r.body_.size() + len > r.max_body_bytes_) {
      r.final_ = Status::Failed;
      return 1;
    }
    r.body_.append(at, len);
    return 0;
  }
  static int on_message_complete(http_parser* p) {
    HttpResponseReader& r = self(p);
    if (r.in_head_) return 0;  // an interim answer's end
    r.final_ = Status::Complete;
    http_parser_pause(p, 1);
    return 0;
  }
};

HttpResponseReader::HttpResponseReader(std::size_t max_head_bytes, std::size_t max_body_bytes)
    : parser_(std::make_unique<Parser>()), max_head_bytes_(max_head_bytes), max_body_bytes_(max_body_bytes) {
  parser_->owner = this;
  http_parser_init(&parser_->parser, HTTP_RESPONSE);
  parser_->parser.data = parser_.get();
  http_parser_settings_init(&parser_->settings);
  parser_->settings.on_header_field = &Parser::on_header_field;
  parser_->settings.on_header_value = &Parser::on_header_value;
  parser_->settings.on_headers_complete = &Parser::on_headers_complete;
  parser_->settings.on_chunk_header = &Parser::on_chunk_header;
  parser_->settings.on_body = &Parser::on_body;
  parser_->settings.on_message_complete = &Parser::on_message_complete;
}

HttpResponseReader::~HttpResponseReader() = default;

HttpResponseReader::Status HttpResponseReader::feed(std::string_view data) {
  while (!final_) {
    if (data.empty()) return Status::NeedMore;
    // Never hand the parser more than the bounds allow: the heads' bytes,
    // then the framed body's (the body and its framing, twice the body's
    // bound), so that a bound is met at its byte.
    const std::size_t room = in_head_ ? max_head_bytes_ - head_bytes_ : 2 * max_body_bytes_ - framed_bytes_;
    if (room == 0) return fail();
    const std::string_view slice = data.substr(0, room);
    const bool was_head = in_head_;
    const std::size_t taken = http_parser_execute(&parser_->parser, &parser_->settings, slice.data(), slice.size());
    const auto err = HTTP_PARSER_ERRNO(&parser_->parser);
    data.remove_prefix(taken);
    if (was_head) head_bytes_ += taken;
    else framed_bytes_ += taken;
    if (final_) break;
    if (err == HPE_PAUSED) {
      http_parser_pause(&parser_->parser, 0);
    } else if (err != HPE_OK || parser_->parser.upgrade != 0 || taken == 0) {
      return fail();
    }
  }
  return *final_;
}

HttpResponseReader::Status HttpResponseReader::closed() {
  if (final_) return *final_;
  // A body without a length ends with the connection: the parser completes
  // the answer on the end of its input, and refuses any other unfinished
  // one.
  http_parser_execute(&parser_->parser, &parser_->settings, nullptr, 0);
  if (!final_) return fail();
  return *final_;
}

}  // namespace kavri::app_net
