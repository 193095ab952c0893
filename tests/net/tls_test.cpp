// The TLS identity: certificate contents and refusals.
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <string>
#include <vector>

#include "engine/net/tls.h"
#include "engine/net/tls_session.h"
#include "engine/util/error.h"

namespace kavri::net {
namespace {

struct Cert {
  explicit Cert(const std::vector<std::uint8_t>& der) {
    gnutls_x509_crt_init(&crt);
    // The datum type holds a non-const pointer, so the constness of the vector's data is cast
    // away; `ok` stays false if the bytes are not a DER certificate.
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    ok = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) == 0;
  }
  ~Cert() { gnutls_x509_crt_deinit(crt); }
  // (type, value) of every subject alternative name, in order.
  std::vector<std::pair<int, std::string>> sans() const {
    std::vector<std::pair<int, std::string>> out;
    // Indices are asked for in turn until gnutls returns a negative code. That happens past the
    // last entry, and also for a name too long for `buf`, so either ends the list.
    for (unsigned i = 0;; ++i) {
      char buf[256];
      size_t size = sizeof buf;
      int rv = gnutls_x509_crt_get_subject_alt_name(crt, i, buf, &size, nullptr);
      if (rv < 0) break;
      // The non-negative return is the entry's type, and the call rewrites `size` to that entry's
      // length.
      out.emplace_back(rv, std::string(buf, size));
    }
    return out;
  }
  gnutls_x509_crt_t crt = nullptr;
  bool ok = false;
};

// The reference points into the identity's server data and is valid only while `id` lives. Cert
// copies it into its own handle.
const std::vector<std::uint8_t>& der_of(const TlsIdentity& id) {
  return detail::certificate_der(*id.server);
}

TEST(TlsIdentity, CertificateNamesTheNodeThenLocalhost) {
  auto id = make_tls_identity("node_0123456789abcdef");
  Cert c(der_of(id));
  ASSERT_TRUE(c.ok);
  using P = std::pair<int, std::string>;
  EXPECT_EQ(c.sans(), (std::vector<P>{{GNUTLS_SAN_DNSNAME, "node_0123456789abcdef"},
                                      {GNUTLS_SAN_DNSNAME, "localhost"}}));
  EXPECT_EQ(gnutls_x509_crt_get_version(c.crt), 3);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(c.crt), 157766400);     // 1975-01-01
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(c.crt), 67090118400);   // 4096-01-01
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(c.crt), GNUTLS_SIGN_ECDSA_SHA256);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(c.crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  // The key is checked by its curve; the coordinate buffers are allocated by gnutls and the caller
  // frees them.
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(c.crt, &curve, &x, &y), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  gnutls_free(x.data);
  gnutls_free(y.data);
  // Starting at 1 makes the check prove that the call wrote 0, not that the variable was left
  // untouched.
  unsigned ca = 1;
  EXPECT_EQ(gnutls_x509_crt_get_basic_constraints(c.crt, nullptr, &ca, nullptr), 0);
  EXPECT_EQ(ca, 0u);
  // Self-signed: issuer equals subject and the signature verifies with its
  // own key.
  unsigned status = 0;
  // The certificate is its own one-entry trust list. A zero return with zero status means it
  // verifies with its own key.
  EXPECT_EQ(gnutls_x509_crt_verify(c.crt, &c.crt, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status), 0);
  EXPECT_EQ(status, 0u);
}

TEST(TlsIdentity, EveryStartMakesANewKeyAndCertificate) {
  auto a = make_tls_identity("node_same");
  auto b = make_tls_identity("node_same");
  // Equal names yet unequal DER alone could come from a serial or timestamp; the key IDs below
  // show the key itself differs.
  EXPECT_NE(der_of(a), der_of(b));
  Cert ca(der_of(a)), cb(der_of(b));
  EXPECT_EQ(ca.sans(), cb.sans());
  unsigned char ka[64], kb[64];
  size_t la = sizeof ka, lb = sizeof kb;
  ASSERT_EQ(gnutls_x509_crt_get_key_id(ca.crt, 0, ka, &la), 0);
  ASSERT_EQ(gnutls_x509_crt_get_key_id(cb.crt, 0, kb, &lb), 0);
  EXPECT_NE(std::string(reinterpret_cast<char*>(ka), la), std::string(reinterpret_cast<char*>(kb), lb));
}

TEST(TlsIdentity, AnIpAddressNameBecomesAnIpEntry) {
  auto id = make_tls_identity("10.0.0.7");
  Cert c(der_of(id));
  auto sans = c.sans();
  ASSERT_EQ(sans.size(), 2u);
  EXPECT_EQ(sans[0].first, GNUTLS_SAN_IPADDRESS);
  // An address name is stored as its four raw bytes, not as its dotted text.
  EXPECT_EQ(sans[0].second, std::string("\x0a\x00\x00\x07", 4));
}

TEST(TlsIdentity, NamesThatAreNotPlainAsciiAreRefused) {
  // One name with bytes above 0x7F, one empty, and one with an embedded NUL, kept inside by the
  // explicit length 3.
  for (std::string bad : {std::string("node_\xc3\xa9t\xc3\xa9"), std::string(""), std::string("a\0b", 3)}) {
    try {
      make_tls_identity(bad);
      // Reached only if no Error was thrown; any other exception type escapes the loop and fails
      // the test.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "invalid DNS name in certificate: not plain ASCII text");
      EXPECT_TRUE(e.causes().empty());
    }
  }
}

}  // namespace
}  // namespace kavri::net
