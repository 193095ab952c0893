/*
 * Turns received bytes into PresenceValues and builds this device's own beacon. Both readers go
 * through parse_object, a strict parse that accepts only a JSON object. They then take the name,
 * kind, port and node id with shared helpers that fall back to defaults for absent or null keys.
 * read_beacon first runs the cheap byte test may_be_beacon and parses only after it passes, while
 * read_info parses the body directly. A port that is present but not an integer within int64 makes
 * either reader return none instead of taking the default.
 */
#include "app/net/http/presence.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace kavri::app_net {

namespace {

using json = nlohmann::json;

std::optional<json> parse_object(std::string_view text) {
  // Strict: invalid UTF-8 is a parse error; so is anything after the value.
  // JSON text never holds a raw NUL (inside a string it is escaped), but
  // the library takes one as the end of its input and would read a value
  // followed by a NUL and anything at all.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value instead of throwing; the next
  // line turns that into none, as it does any non-object such as an array.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A value "used as text", or `fallback` when it is absent or null.
std::string text_or(const json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  // Any other value is used as its JSON text: 5 gives "5", true gives "true", an object its
  // compact dump.
  return it->dump();
}

bool is_true(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Like text_or, a null counts as absent, so "quic_port": null lets the caller fall back to "port"
// or the default.
const json* present(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::int64_t> integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // A value above the int64 maximum, such as 9223372036854775808, gives none, as do 1.5 and a
    // string; a negative integer such as -1 is accepted as it is.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A JSON object whose "kavri_beacon" or "kavri_drop_beacon" is true.
std::optional<json> beacon_object(std::string_view payload) {
  auto object = parse_object(payload);
  if (!object || (!is_true(*object, "kavri_beacon") && !is_true(*object, "kavri_drop_beacon"))) return std::nullopt;
  return object;
}

}  // namespace

bool may_be_beacon(std::string_view payload) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  constexpr std::string_view kWhitespace = " \t\n\r";
  if (payload.substr(0, kByteOrderMark.size()) == kByteOrderMark) payload.remove_prefix(kByteOrderMark.size());
  const auto first = payload.find_first_not_of(kWhitespace);
  const auto last = payload.find_last_not_of(kWhitespace);
  // last is found whenever first is, since both look for the same non-whitespace bytes, so
  // payload[last] is in range here.
  if (first == std::string_view::npos || payload[first] != '{' || payload[last] != '}') return false;
  // Only a filter: a "true" anywhere passes, and the parse in beacon_object decides.
  return payload.find("true") != std::string_view::npos;
}

bool is_beacon_object(std::string_view payload) { return beacon_object(payload).has_value(); }

std::optional<PresenceValues> read_beacon(std::string_view payload, const std::string& sender) {
  if (!may_be_beacon(payload)) return std::nullopt;
  const auto object = beacon_object(payload);
  if (!object) return std::nullopt;
  PresenceValues v;
  v.name = text_or(*object, "device_name", "Nearby Device");
  v.kind = text_or(*object, "device_type", "pc");
  // quic_port wins over port when both are present and not null.
  const json* port = present(*object, "quic_port");
  if (port == nullptr) port = present(*object, "port");
  if (port == nullptr) {
    v.port = 45455;
  } else if (const auto p = integer(*port)) {
    v.port = *p;
  } else {
    return std::nullopt;
  }
  // Without a node_id the sender string is used as the id.
  v.node_id = text_or(*object, "node_id", sender);
  return v;
}

std::optional<PresenceValues> read_info(std::string_view body, const std::string& address) {
  const auto object = parse_object(body);
  if (!object || !is_true(*object, "kavri")) return std::nullopt;
  PresenceValues v;
  v.name = text_or(*object, "device_name", "Nearby Device");
  v.kind = text_or(*object, "device_type", "pc");
  const json* port = present(*object, "port");
  if (port == nullptr) {
    v.port = 45455;
  } else if (const auto p = integer(*port)) {
    v.port = *p;
  } else {
    return std::nullopt;
  }
  v.node_id = text_or(*object, "node_id", address);
  return v;
}

std::string presence_beacon(std::string_view device_name, std::string_view lan_address,
                            std::uint16_t port, const std::optional<std::string>& node_id) {
  // ordered_json keeps keys in insertion order, so the dump lists them exactly as written below.
  nlohmann::ordered_json beacon;
  beacon["kavri_beacon"] = true;
  beacon["device_name"] = std::string(device_name);
  beacon["device_type"] = "pc";
  beacon["ip"] = std::string(lan_address);
  beacon["quic_port"] = port;
  // The port goes under both keys; read_beacon reads quic_port first.
  beacon["port"] = port;
  beacon["node_id"] = node_id.value_or("node-pc");
  return beacon.dump();
}

}  // namespace kavri::app_net
