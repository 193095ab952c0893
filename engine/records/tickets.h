#pragma once
// Pairing and drop tickets and their text form (base64url, no padding, of
// the record's compact JSON).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/records.h"

namespace kavri::records {

struct PairingTicket {
  std::uint32_t version = 1;
  std::string node_id;
  std::string folder_id;
  AccessMode access = AccessMode::ReadWrite;
  SyncMode sync_mode = SyncMode::TwoWay;
  std::vector<SocketAddress> direct_addresses;
  std::string auth_token;
  std::uint64_t expires_at = 0;  // Unix seconds; 0 never expires
  bool operator==(const PairingTicket&) const = default;
};

struct DropTicket {
  std::uint32_t version = 1;
  std::string drop_id;
  std::string pin_code;
  std::string auth_token;
  std::string node_id;
  std::vector<SocketAddress> direct_addresses;
  std::vector<DropFileInfo> files;
  std::uint64_t expires_at = 0;
  bool operator==(const DropTicket&) const = default;
};

PairingTicket make_pairing_ticket(std::string node_id, std::string folder_id, AccessMode access,
                                  SyncMode sync_mode, std::vector<SocketAddress> direct_addresses,
                                  std::string auth_token, std::uint64_t lifetime_secs);

void pairing_ticket_to_json(const PairingTicket& t, std::string& out);
void drop_ticket_to_json(const DropTicket& t, std::string& out);

std::string encode_pairing_ticket(const PairingTicket& t);
std::string encode_drop_ticket(const DropTicket& t);

// Both throw kavri::Error: the base64url fault, the JSON reader's error, or
// the expiry text.
PairingTicket decode_pairing_ticket(std::string_view text);
DropTicket decode_drop_ticket(std::string_view text);

// Whole-document readers (no expiry check).
PairingTicket pairing_ticket_from_json(std::span<const std::uint8_t> json);
DropTicket drop_ticket_from_json(std::span<const std::uint8_t> json);
PairingTicket read_pairing_ticket_fields(JsonReader& in);
DropTicket read_drop_ticket_fields(JsonReader& in);

}  // namespace kavri::records
