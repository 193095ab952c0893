// Quick Drop exports: create a drop, receive one by ticket or by PIN. Both
// answer with a compact JSON object whose keys are in ascending order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "c_api/boundary.h"
#include "c_api/kavri.h"
#include "engine/drop/drop.h"
#include "engine/records/tickets.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

using kavri::ffi::guarded;

namespace {

// nlohmann's default object keeps its keys in a std::map: ascending byte
// order, which is the order these answers need.
using Json = nlohmann::json;

char* answer(const Json& object) {
  // Messages should be UTF-8 already; a stray invalid byte is replaced rather
  // than failing the whole answer.
  return kavri::ffi::to_c_string(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

char* error_answer(std::string message) {
  Json object = Json::object();
  object["error"] = std::move(message);
  object["success"] = false;
  return answer(object);
}

// The array of path strings in `text`, or nullopt when `text` is not one JSON
// value (white space around it allowed) that is an array of strings. A
// leading byte-order mark is not white space: the parser would skip it, so
// it is refused here.
std::optional<std::vector<std::string>> parse_paths(const std::string& text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(value.size());
  for (auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    paths.push_back(element.get<std::string>());
  }
  return paths;
}

}  // namespace

extern "C" {

KAVRI_API char* kavri_create_drop(EngineHandle* handle, const char* paths_json) {
  return guarded<char*>(nullptr, [&]() -> char* {
    if (handle == nullptr || paths_json == nullptr) return nullptr;
    auto text = kavri::ffi::read_text(paths_json);
    auto paths = parse_paths(text ? *text : std::string("[]"));
    if (!paths) return nullptr;
    std::shared_ptr<kavri::Node> node = handle->node;
    Json object = Json::object();
    try {
      kavri::records::DropTicket ticket =
          handle->runtime->block_on(kavri::drop::create_drop(*node, std::move(*paths)));
      std::string payload = kavri::records::encode_drop_ticket(ticket);
      std::uint64_t total_bytes = 0;  // wraps around at 2^64 like the record's field
      for (const auto& file : ticket.files) total_bytes += file.size;
      object["drop_id"] = ticket.drop_id;
      object["file_count"] = static_cast<std::uint64_t>(ticket.files.size());
      object["pin_code"] = ticket.pin_code;
      object["success"] = true;
      object["ticket_payload"] = std::move(payload);
      object["total_bytes"] = total_bytes;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      return error_answer(kavri::ffi::current_error_message());
    }
    return answer(object);
  });
}

KAVRI_API char* kavri_receive_drop(EngineHandle* handle, const char* ticket, const char* pin,
                                   const char* destination) {
  return guarded<char*>(nullptr, [&]() -> char* {
    if (handle == nullptr || destination == nullptr) return nullptr;
    std::string ticket_text = kavri::ffi::read_text_or_empty(ticket);
    std::optional<std::string> pin_text = kavri::ffi::read_text(pin);
    std::filesystem::path dest(kavri::ffi::read_text_or_empty(destination));
    std::shared_ptr<kavri::Node> node = handle->node;
    Json object = Json::object();
    try {
      kavri::drop::DropReceiveSummary summary;
      if (kavri::trim_unicode_space(ticket_text).empty()) {
        if (!pin_text) throw kavri::Error("Either a Drop Ticket or 6-digit PIN must be provided");
        summary = handle->runtime->block_on(
            kavri::drop::receive_drop_by_pin(*node, std::move(*pin_text), std::move(dest)));
      } else {
        // Decoded as given: surrounding white space is the decoder's to refuse.
        kavri::records::DropTicket decoded = kavri::records::decode_drop_ticket(ticket_text);
        summary = handle->runtime->block_on(kavri::drop::receive_drop(
            *node, std::move(decoded), std::move(pin_text), std::move(dest)));
      }
      object["bytes_transferred"] = summary.bytes_transferred;
      object["files_transferred"] = summary.files_transferred;
      // Where each file went: a taken name gets a number, never replaced.
      Json stored = Json::array();
      for (const kavri::drop::ReceivedFile& f : summary.files) stored.push_back(f.stored_name);
      object["stored_files"] = std::move(stored);
      object["success"] = true;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      return error_answer(kavri::ffi::current_error_message());
    }
    return answer(object);
  });
}

}  // extern "C"
