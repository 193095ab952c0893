// Fuzz target: both ticket decoders, from ticket text and from raw JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/records/tickets.h"
#include "engine/util/error.h"

// Each of the four decoders runs on the same input on its own; a kavri::Error from one counts as a
// refusal and does not stop the others.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::records;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::span<const std::uint8_t> bytes(data, size);
  try {
    auto t = decode_pairing_ticket(text);
    // A ticket the text decoder accepts must encode and decode again to an equal value, or the
    // target aborts.
    if (!(decode_pairing_ticket(encode_pairing_ticket(t)) == t)) std::abort();
  } catch (const kavri::Error&) {
  }
  try {
    auto t = decode_drop_ticket(text);
    if (!(decode_drop_ticket(encode_drop_ticket(t)) == t)) std::abort();
  } catch (const kavri::Error&) {
  }
  try {
    auto t = pairing_ticket_from_json(bytes);
    std::string json;
    // The JSON form is checked the same way: the ticket is written into a fresh string, whose
    // bytes are read back as a span.
    pairing_ticket_to_json(t, json);
    if (!(pairing_ticket_from_json({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}) == t))
      std::abort();
  } catch (const kavri::Error&) {
  }
  try {
    auto t = drop_ticket_from_json(bytes);
    std::string json;
    drop_ticket_to_json(t, json);
    if (!(drop_ticket_from_json({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}) == t))
      std::abort();
  } catch (const kavri::Error&) {
  }
  return 0;
}
