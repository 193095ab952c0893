// Fuzz target: the peer message reader. Anything that reads must write
// back to JSON that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/records/wire.h"
#include "engine/util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::records;
  try {
    WireMessage m = wire_message_from_json(std::span<const std::uint8_t>(data, size));
    std::string json = wire_message_to_json(m);
    if (!(wire_message_from_json(json) == m)) std::abort();
  } catch (const kavri::Error&) {
  }
  return 0;
}
