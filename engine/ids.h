#pragma once
// Fresh identities and credentials, all from the secure random source.

#include <string>

namespace kavri {

// "node_" + the first 16 hex characters of BLAKE3(32 random bytes).
std::string make_node_id();
// "tok_" + the first 12 hex characters of BLAKE3(16 random bytes): the auth
// token of a shared folder.
std::string make_folder_token();
// "tok_" + the first 16 hex characters of BLAKE3(16 random bytes): the auth
// token of a Quick Drop.
std::string make_drop_token();
// "drop_" + the first 12 hex characters of BLAKE3(16 random bytes).
std::string make_drop_id();
// The next random 32-bit number modulo 1000000, as six digits.
std::string make_pin();

}  // namespace kavri
