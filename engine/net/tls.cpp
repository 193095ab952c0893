/*
 * Builds a node's TLS identity in memory and the per-connection GnuTLS sessions that ngtcp2's
 * crypto helper drives. build_identity makes a fresh P-256 key and a self-signed certificate,
 * loads both into server credentials, and gives the client credentials a verify callback; the two
 * configurations are then shared read-only. TlsSession::server and TlsSession::client each create
 * one GnuTLS session, hand it to ngtcp2's QUIC setup, then apply the shared priority string,
 * credentials and one mandatory ALPN value. The session's user pointer leads to a SessionRef,
 * which both the crypto helper and verify_node_id read during the handshake.
 */
#include "engine/net/tls.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <type_traits>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "engine/net/tls_session.h"
#include "engine/util/error.h"
#include "engine/util/random.h"

namespace kavri::net {
namespace detail {
namespace {

// TLS 1.3 only; AEADs usable for QUIC; exactly the three signature schemes
// ed25519, ecdsa_secp256r1_sha256 and rsa_pss_rsae_sha256. QUIC needs the
// middlebox compatibility mode off.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-RSA-PSS-RSAE-SHA256:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Every certificate carries this same subject common name; the client's check looks only at
// subject alternative names, so peers are told apart by those.
constexpr const char* kCommonName = "kavri node";

[[noreturn]] void throw_gnutls(int rv) { throw Error(gnutls_strerror(rv)); }

// GnuTLS reports failure with negative codes; zero and positive results pass, which matters for
// calls whose success value is not zero.
void check(int rv) {
  if (rv < 0) throw_gnutls(rv);
}

// Owns one priority cache parsed from kPriority; a parse failure throws from the constructor, so
// no half-built object is ever destroyed.
struct Priority {
  gnutls_priority_t p = nullptr;
  Priority() { check(gnutls_priority_init(&p, kPriority, nullptr)); }
  ~Priority() {
    if (p) gnutls_priority_deinit(p);
  }
  Priority(const Priority&) = delete;
  Priority& operator=(const Priority&) = delete;
};

// X509Key and X509Crt tie a GnuTLS key or certificate handle to scope, so every early throw
// through check still releases it; copying is deleted to keep a single owner.
struct X509Key {
  gnutls_x509_privkey_t k = nullptr;
  X509Key() { check(gnutls_x509_privkey_init(&k)); }
  ~X509Key() { gnutls_x509_privkey_deinit(k); }
  X509Key(const X509Key&) = delete;
  X509Key& operator=(const X509Key&) = delete;
};

struct X509Crt {
  gnutls_x509_crt_t c = nullptr;
  X509Crt() { check(gnutls_x509_crt_init(&c)); }
  ~X509Crt() { gnutls_x509_crt_deinit(c); }
  X509Crt(const X509Crt&) = delete;
  X509Crt& operator=(const X509Crt&) = delete;
};

// Calls an export function that allocates its output with GnuTLS, copies the bytes into a vector
// and frees the GnuTLS buffer; capture-free lambdas convert to the plain function pointer taken
// here.
std::vector<std::uint8_t> export_der(int (*fn)(void*, gnutls_datum_t*), void* obj) {
  gnutls_datum_t d{};
  check(fn(obj, &d));
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

// Rejects NUL and any byte of 0x80 or above: "node-1" passes, a name with an accented letter
// fails.
bool is_plain_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// A subject alternative name: IP address entry when the text is an IP
// address, DNS name otherwise.
void add_san(gnutls_x509_crt_t crt, const std::string& name) {
  unsigned char ip[16];
  // A name is tried as IPv4 text first, then IPv6; only text that parses as neither is stored as a
  // DNS name. verify_node_id compares DNS names only, so a name given as address text never
  // matches there.
  if (inet_pton(AF_INET, name.c_str(), ip) == 1) {
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, 4,
                                               GNUTLS_FSAN_APPEND));
  } else if (inet_pton(AF_INET6, name.c_str(), ip) == 1) {
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, 16,
                                               GNUTLS_FSAN_APPEND));
  } else {
    // An empty name would make an empty DNS entry, so it is refused along with non-ASCII text.
    if (!is_plain_ascii(name) || name.empty()) {
      throw Error("invalid DNS name in certificate: not plain ASCII text");
    }
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                               static_cast<unsigned>(name.size()),
                                               GNUTLS_FSAN_APPEND));
  }
}

// Seconds from the Unix epoch to midnight UTC on 1 January of year y; unix_time(1970) is 0.
std::int64_t unix_time(int y) {
  using namespace std::chrono;
  return duration_cast<seconds>(sys_days{year{y} / January / 1}.time_since_epoch()).count();
}

}  // namespace

// Shared by the endpoint for every server session. GnuTLS requires credentials set on a session to
// stay allocated while that session is in use, so this configuration must outlive each session
// built from it.
class TlsServerConfig {
 public:
  std::vector<std::uint8_t> cert_der;
  std::string alpn;
  Priority priority;
  gnutls_certificate_credentials_t cred = nullptr;
  ~TlsServerConfig() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Holds no certificate of its own: the server asks for none, and cred only carries verify_node_id.
class TlsClientConfig {
 public:
  std::string alpn;
  Priority priority;
  gnutls_certificate_credentials_t cred = nullptr;
  ~TlsClientConfig() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// What the session's user pointer points at. The crypto helper reads it as
// an ngtcp2_crypto_conn_ref* (its first member, pointer-interconvertible);
// the certificate check follows `owner` to the session's expected name.
struct SessionRef {
  // Must stay first: the crypto helper treats the session pointer as an ngtcp2_crypto_conn_ref*,
  // and the static_assert below keeps the layout that makes that pointer land on this member.
  ngtcp2_crypto_conn_ref ref;
  TlsSession::Impl* owner;
};
static_assert(std::is_standard_layout_v<SessionRef>);

// Allocated through unique_ptr and never moved, so the address of ref given to GnuTLS stays valid
// for the session's life.
struct TlsSession::Impl {
  SessionRef ref{};
  std::string expected_name;  // client only
  std::string alpn;
  gnutls_session_t session = nullptr;
  ~Impl() {
    if (session) gnutls_deinit(session);
  }
};

namespace {

// The client's server-certificate check: the server's end-entity
// certificate must carry a DNS subject alternative name equal to the
// dialled node id. No trust anchor, no date check; GnuTLS has already
// verified the CertificateVerify signature with the certificate's key.
int verify_node_id(gnutls_session_t session) {
  // The user pointer is the SessionRef set in common_session_setup; a missing one or a missing
  // owner fails the handshake rather than accepting it.
  auto* ref = static_cast<SessionRef*>(gnutls_session_get_ptr(session));
  if (ref == nullptr || ref->owner == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  TlsSession::Impl* impl = ref->owner;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return GNUTLS_E_CERTIFICATE_ERROR;
  X509Crt crt;
  // Only certs[0], the end-entity certificate, is examined; any chain after it is ignored.
  if (gnutls_x509_crt_import(crt.c, &certs[0], GNUTLS_X509_FMT_DER) < 0) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  const std::string& want = impl->expected_name;
  // Walks the alternative names by index until GnuTLS reports none left; on success rv is the
  // entry's type and size its length.
  for (unsigned i = 0;; ++i) {
    char buf[512];
    size_t size = sizeof buf;
    unsigned critical = 0;
    int rv = gnutls_x509_crt_get_subject_alt_name(crt.c, i, buf, &size, &critical);
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rv == GNUTLS_E_SHORT_MEMORY_BUFFER) continue;  // longer than any node id
    if (rv < 0) return GNUTLS_E_CERTIFICATE_ERROR;
    // Needs equal length and bytes: with want "abc", a DNS name "abc" accepts, while "abcd" or an
    // IP entry does not; returning 0 lets the handshake go on.
    if (rv == GNUTLS_SAN_DNSNAME && size == want.size() && std::memcmp(buf, want.data(), size) == 0) {
      return 0;
    }
  }
  return GNUTLS_E_CERTIFICATE_ERROR;
}

TlsIdentity build_identity(std::string_view name, std::string alpn) {
  // The dialled name comes first, then "localhost", so a client dialling "localhost" also passes
  // verify_node_id.
  std::vector<std::string> sans{std::string(name), "localhost"};

  X509Key key;
  check(gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));

  X509Crt crt;
  check(gnutls_x509_crt_set_version(crt.c, 3));
  std::uint8_t serial[16];
  random::fill(serial);
  // Clearing the top bit keeps the DER integer positive and setting the lowest bit keeps the first
  // byte non-zero: 0x80 becomes 0x01, 0xFE becomes 0x7F.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x01);  // positive, no leading zero
  check(gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial));
  check(gnutls_x509_crt_set_activation_time(crt.c, static_cast<time_t>(unix_time(1975))));
  check(gnutls_x509_crt_set_expiration_time(crt.c, static_cast<time_t>(unix_time(4096))));
  check(gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName,
                                      static_cast<unsigned>(std::strlen(kCommonName))));
  for (const auto& s : sans) add_san(crt.c, s);
  check(gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1));
  check(gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE));
  check(gnutls_x509_crt_set_key(crt.c, key.k));
  // Self-signed with SHA-256 by its own key, after every field above is set so the signature
  // covers them.
  check(gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0));

  auto cert_der = export_der(
      [](void* c, gnutls_datum_t* d) {
        return gnutls_x509_crt_export2(static_cast<gnutls_x509_crt_t>(c), GNUTLS_X509_FMT_DER, d);
      },
      crt.c);
  auto key_der = export_der(
      [](void* k, gnutls_datum_t* d) {
        return gnutls_x509_privkey_export2_pkcs8(static_cast<gnutls_x509_privkey_t>(k),
                                                 GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                                 d);
      },
      key.k);

  auto server = std::make_shared<TlsServerConfig>();
  server->cert_der = cert_der;
  server->alpn = alpn;
  check(gnutls_certificate_allocate_credentials(&server->cred));
  gnutls_datum_t cd{cert_der.data(), static_cast<unsigned>(cert_der.size())};
  gnutls_datum_t kd{key_der.data(), static_cast<unsigned>(key_der.size())};
  // rv is held so the wipe below runs even when loading fails, before check throws.
  int rv = gnutls_certificate_set_x509_key_mem2(server->cred, &cd, &kd, GNUTLS_X509_FMT_DER,
                                                nullptr, GNUTLS_PKCS_PLAIN);
  // Wipe the key's serialized copy; the credentials keep their own.
  std::memset(key_der.data(), 0, key_der.size());
  check(rv);

  auto client = std::make_shared<TlsClientConfig>();
  client->alpn = std::move(alpn);
  check(gnutls_certificate_allocate_credentials(&client->cred));
  // The client trusts no CA, so this callback is the only rule by which the server's certificate
  // is accepted.
  gnutls_certificate_set_verify_function(client->cred, verify_node_id);

  return TlsIdentity{std::move(server), std::move(client)};
}

void common_session_setup(TlsSession::Impl& impl, gnutls_priority_t prio,
                          gnutls_certificate_credentials_t cred) {
  check(gnutls_priority_set(impl.session, prio));
  gnutls_session_set_ptr(impl.session, &impl.ref);
  check(gnutls_credentials_set(impl.session, GNUTLS_CRD_CERTIFICATE, cred));
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(impl.alpn.data()),
                       static_cast<unsigned>(impl.alpn.size())};
  // GNUTLS_ALPN_MANDATORY makes the handshake fail when the peer offers no matching protocol.
  check(gnutls_alpn_set_protocols(impl.session, &proto, 1, GNUTLS_ALPN_MANDATORY));
}

}  // namespace

TlsIdentity make_tls_identity_with_alpn(std::string_view name, std::string alpn) {
  return build_identity(name, std::move(alpn));
}

const std::vector<std::uint8_t>& certificate_der(const TlsServerConfig& config) {
  return config.cert_der;
}

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

std::unique_ptr<TlsSession> TlsSession::server(const TlsServerConfig& config,
                                               ngtcp2_crypto_get_conn get_conn, void* user_data) {
  auto impl = std::make_unique<Impl>();
  // The SessionRef is filled with impl.get() before the session exists; the Impl's heap address
  // does not change when it is later moved into TlsSession.
  impl->ref = SessionRef{{get_conn, user_data}, impl.get()};
  impl->alpn = config.alpn;
  check(gnutls_init(&impl->session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA));
  // When QUIC setup fails this throws, and impl's destructor frees the GnuTLS session already
  // made.
  if (ngtcp2_crypto_gnutls_configure_server_session(impl->session) != 0) {
    throw Error("failed to configure the TLS server session for QUIC");
  }
  common_session_setup(*impl, config.priority.p, config.cred);
  gnutls_certificate_server_set_request(impl->session, GNUTLS_CERT_IGNORE);
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

std::unique_ptr<TlsSession> TlsSession::client(const TlsClientConfig& config,
                                               std::string server_name,
                                               ngtcp2_crypto_get_conn get_conn, void* user_data) {
  auto impl = std::make_unique<Impl>();
  impl->ref = SessionRef{{get_conn, user_data}, impl.get()};
  impl->alpn = config.alpn;
  // Kept for verify_node_id, which compares it with the server certificate's DNS names.
  impl->expected_name = std::move(server_name);
  check(gnutls_init(&impl->session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA));
  if (ngtcp2_crypto_gnutls_configure_client_session(impl->session) != 0) {
    throw Error("failed to configure the TLS client session for QUIC");
  }
  common_session_setup(*impl, config.priority.p, config.cred);
  // Deliberately no gnutls_server_name_set: see tls.h.
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

void* TlsSession::native_handle() const { return impl_->session; }

bool TlsSession::alpn_agreed() const {
  gnutls_datum_t d{};
  // A non-zero result means no protocol was selected, so the check fails; otherwise the selected
  // bytes must equal the configured value exactly.
  if (gnutls_alpn_get_selected_protocol(impl_->session, &d) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(d.data), d.size) == impl_->alpn;
}

std::string tls_alert_name(std::uint8_t alert) {
  const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // gnutls_alert_get_name gives null for numbers it does not know, which becomes the fixed
  // fallback text.
  return n ? n : "unknown alert";
}

}  // namespace detail

TlsIdentity make_tls_identity(std::string_view name) {
  return detail::build_identity(name, std::string(kAlpn));
}

}  // namespace kavri::net
