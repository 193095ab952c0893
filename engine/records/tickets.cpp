/*
 * Builds pairing and drop tickets, writes them as compact JSON and converts them to and from
 * base64url text. Encoding writes the JSON, then base64url-encodes its bytes. Decoding reverses
 * this: base64url faults become kavri::Error with the fault text and position, the JSON is read as
 * a whole document through read_struct shapes, and a ticket whose expires_at has passed is then
 * refused. The key order in each writer matches its reader's StructShape field list, which is also
 * the order the array form is read in.
 */
#include "engine/records/tickets.h"

#include "engine/records/base64url.h"
#include "engine/records/json_reader.h"
#include "engine/records/struct_reader.h"
#include "engine/util/clock.h"
#include "engine/util/error.h"

namespace kavri::records {

namespace {

// Each element after the first is preceded by a comma, and an empty list gives "[]".
void write_addresses(const std::vector<SocketAddress>& list, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write_socket_address(list[i], out);
  }
  out.push_back(']');
}

// A zero expires_at never expires. If the clock gives no value, the ticket is treated as not
// expired. The check is strict, so a ticket with expires_at T still passes during second T.
bool expired(std::uint64_t expires_at) {
  if (expires_at == 0) return false;
  auto now = clock::unix_seconds();
  return now && *now > expires_at;
}

// The error reads as prefix, fault text, " at " and position, for example "Invalid base64url
// ticket: <what> at 7".
std::vector<std::uint8_t> decode_text(std::string_view text, std::string_view prefix) {
  Base64Fault fault{};
  auto bytes = base64url_decode(text, fault);
  if (!bytes) throw Error(std::string(prefix) + std::string(fault.what) + " at " + std::to_string(fault.position));
  return std::move(*bytes);
}

}  // namespace

PairingTicket make_pairing_ticket(std::string node_id, std::string folder_id, AccessMode access,
                                  SyncMode sync_mode, std::vector<SocketAddress> direct_addresses,
                                  std::string auth_token, std::uint64_t lifetime_secs) {
  PairingTicket t;
  t.version = 1;
  t.node_id = std::move(node_id);
  t.folder_id = std::move(folder_id);
  t.access = access;
  t.sync_mode = sync_mode;
  t.direct_addresses = std::move(direct_addresses);
  t.auth_token = std::move(auth_token);
  // Example: now 1000 with lifetime 600 gives 1600. If the clock gives no value, expires_at is
  // lifetime_secs alone. A lifetime of 0 with a working clock gives the current time, not 0.
  t.expires_at = clock::unix_seconds().value_or(0) + lifetime_secs;
  return t;
}

// Keys are written in the same order as the field list in read_pairing_ticket_fields.
void pairing_ticket_to_json(const PairingTicket& t, std::string& out) {
  out.push_back('{');
  write_key("version", out);
  write_u64(t.version, out);
  out.push_back(',');
  write_key("node_id", out);
  write_string(t.node_id, out);
  out.push_back(',');
  write_key("folder_id", out);
  write_string(t.folder_id, out);
  out.push_back(',');
  write_key("access", out);
  access_mode_to_json(t.access, out);
  out.push_back(',');
  write_key("sync_mode", out);
  sync_mode_to_json(t.sync_mode, out);
  out.push_back(',');
  write_key("direct_addresses", out);
  write_addresses(t.direct_addresses, out);
  out.push_back(',');
  write_key("auth_token", out);
  write_string(t.auth_token, out);
  out.push_back(',');
  write_key("expires_at", out);
  write_u64(t.expires_at, out);
  out.push_back('}');
}

// The files list is written inline with drop_file_info_to_json, one object per entry.
void drop_ticket_to_json(const DropTicket& t, std::string& out) {
  out.push_back('{');
  write_key("version", out);
  write_u64(t.version, out);
  out.push_back(',');
  write_key("drop_id", out);
  write_string(t.drop_id, out);
  out.push_back(',');
  write_key("pin_code", out);
  write_string(t.pin_code, out);
  out.push_back(',');
  write_key("auth_token", out);
  write_string(t.auth_token, out);
  out.push_back(',');
  write_key("node_id", out);
  write_string(t.node_id, out);
  out.push_back(',');
  write_key("direct_addresses", out);
  write_addresses(t.direct_addresses, out);
  out.push_back(',');
  write_key("files", out);
  out.push_back('[');
  for (std::size_t i = 0; i < t.files.size(); ++i) {
    if (i) out.push_back(',');
    drop_file_info_to_json(t.files[i], out);
  }
  out.push_back(']');
  out.push_back(',');
  write_key("expires_at", out);
  write_u64(t.expires_at, out);
  out.push_back('}');
}

// The compact JSON bytes are base64url-encoded exactly as written.
std::string encode_pairing_ticket(const PairingTicket& t) {
  std::string json;
  pairing_ticket_to_json(t, json);
  return base64url_encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

std::string encode_drop_ticket(const DropTicket& t) {
  std::string json;
  drop_ticket_to_json(t, json);
  return base64url_encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

PairingTicket read_pairing_ticket_fields(JsonReader& in) {
  // The shape is built once per process. Its mask is 0, so all eight fields are required in the
  // object form.
  static const detail::StructShape<8> kShape{
      "struct PairingTicket", "struct PairingTicket with 8 elements",
      {"version", "node_id", "folder_id", "access", "sync_mode", "direct_addresses", "auth_token",
       "expires_at"}};
  PairingTicket t;
  detail::read_struct(in, kShape, [&](std::size_t i) {
    switch (i) {
      // version must fit in 32 bits, while expires_at below accepts the full 64-bit range.
      case 0: t.version = static_cast<std::uint32_t>(in.read_unsigned(0xffffffffu, "u32")); break;
      case 1: t.node_id = in.read_string(); break;
      case 2: t.folder_id = in.read_string(); break;
      case 3: t.access = read_access_mode(in); break;
      case 4: t.sync_mode = read_sync_mode(in); break;
      // read_list clears the vector before appending, so a value from an earlier read never leaks
      // in.
      case 5: detail::read_list(in, t.direct_addresses, read_socket_address); break;
      case 6: t.auth_token = in.read_string(); break;
      case 7: t.expires_at = in.read_unsigned(~std::uint64_t{0}, "u64"); break;
    }
  });
  return t;
}

DropTicket read_drop_ticket_fields(JsonReader& in) {
  static const detail::StructShape<8> kShape{
      "struct DropTicket", "struct DropTicket with 8 elements",
      {"version", "drop_id", "pin_code", "auth_token", "node_id", "direct_addresses", "files",
       "expires_at"}};
  DropTicket t;
  detail::read_struct(in, kShape, [&](std::size_t i) {
    switch (i) {
      case 0: t.version = static_cast<std::uint32_t>(in.read_unsigned(0xffffffffu, "u32")); break;
      case 1: t.drop_id = in.read_string(); break;
      case 2: t.pin_code = in.read_string(); break;
      case 3: t.auth_token = in.read_string(); break;
      case 4: t.node_id = in.read_string(); break;
      case 5: detail::read_list(in, t.direct_addresses, read_socket_address); break;
      // Each drop file is read with the same object-or-array rules as the ticket itself.
      case 6: detail::read_list(in, t.files, read_drop_file_info_fields); break;
      case 7: t.expires_at = in.read_unsigned(~std::uint64_t{0}, "u64"); break;
    }
  });
  return t;
}

PairingTicket pairing_ticket_from_json(std::span<const std::uint8_t> json) {
  // read_document also refuses anything but white space after the value.
  return detail::read_document(json, read_pairing_ticket_fields);
}

DropTicket drop_ticket_from_json(std::span<const std::uint8_t> json) {
  return detail::read_document(json, read_drop_ticket_fields);
}

PairingTicket decode_pairing_ticket(std::string_view text) {
  auto bytes = decode_text(text, "Invalid base64url ticket: ");
  // Expiry is checked only after a full, successful JSON read, so a malformed ticket reports its
  // parse error even if it has also expired.
  PairingTicket t = pairing_ticket_from_json(bytes);
  if (expired(t.expires_at)) throw Error("Pairing ticket has expired");
  return t;
}

DropTicket decode_drop_ticket(std::string_view text) {
  auto bytes = decode_text(text, "Invalid base64url drop ticket: ");
  DropTicket t = drop_ticket_from_json(bytes);
  if (expired(t.expires_at)) throw Error("Drop ticket has expired");
  return t;
}

}  // namespace kavri::records
