#pragma once
// The node's TLS identity: a fresh ECDSA P-256 key and a self-signed X.509
// certificate made in memory at every start, and the server and client
// configurations the QUIC endpoint uses with them.
//
// Both sides speak TLS 1.3 only, with the single application protocol
// "kavri-1" (mandatory on both sides). The server asks no client
// certificate. The client accepts the server only when one DNS subject
// alternative name of its certificate equals the node id that was dialled
// (no CA, no date check); GnuTLS verifies the handshake signature, and only
// ed25519, ecdsa_secp256r1_sha256 and rsa_pss_rsae_sha256 are offered.
//
// Platform limit: a GnuTLS 3.7 server refuses a received server name
// indication that contains "_", and every node id does. The client
// therefore sends no server name indication; the dialled node id is still
// what the certificate check compares, so nothing is lost.

#include <memory>
#include <string_view>

namespace kavri::net {

namespace detail {
class TlsServerConfig;
class TlsClientConfig;
}  // namespace detail

inline constexpr std::string_view kAlpn = "kavri-1";

// Immutable after creation; shared by the endpoint and all its connections.
struct TlsIdentity {
  std::shared_ptr<const detail::TlsServerConfig> server;
  std::shared_ptr<const detail::TlsClientConfig> client;
};

// Builds a new key pair, certificate (subject alternative names: `name`,
// then "localhost") and both configurations. Throws kavri::Error with the
// generator's or TLS layer's message; no context is added.
TlsIdentity make_tls_identity(std::string_view name);

}  // namespace kavri::net
