#pragma once
// The seam between the QUIC connection and the TLS engine (GnuTLS): one TLS
// session per QUIC connection, set up for ngtcp2's crypto helper. Nothing
// outside engine/net/ includes this header.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2_crypto.h>

#include "engine/net/tls.h"

namespace kavri::net::detail {

// Tests: an identity whose two configurations offer `alpn` instead of
// "kavri-1".
TlsIdentity make_tls_identity_with_alpn(std::string_view name, std::string alpn);

// The DER bytes of the server's certificate.
const std::vector<std::uint8_t>& certificate_der(const TlsServerConfig& config);

// One TLS session bound to one QUIC connection. `get_conn` and `user_data`
// form the ngtcp2_crypto_conn_ref through which the crypto helper finds the
// connection; the session owns that reference.
class TlsSession {
 public:
  static std::unique_ptr<TlsSession> server(const TlsServerConfig& config,
                                            ngtcp2_crypto_get_conn get_conn, void* user_data);
  // `server_name` is the dialled node id: it is not sent (no server name
  // indication), only compared with the certificate's names.
  static std::unique_ptr<TlsSession> client(const TlsClientConfig& config,
                                            std::string server_name,
                                            ngtcp2_crypto_get_conn get_conn, void* user_data);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // The gnutls_session_t, for ngtcp2_conn_set_tls_native_handle.
  void* native_handle() const;
  // True when the agreed application protocol is the configured one.
  bool alpn_agreed() const;

  struct Impl;

 private:
  explicit TlsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Readable name of a TLS alert number ("Bad certificate", ...).
std::string tls_alert_name(std::uint8_t alert);

}  // namespace kavri::net::detail
