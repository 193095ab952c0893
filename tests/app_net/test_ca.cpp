#include "tests/app_net/test_ca.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace kavri::app_net::test {

namespace {

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

std::string pem(gnutls_x509_crt_t crt) {
  // The export2 call allocates the buffer, so the text is copied out before gnutls_free releases
  // it.
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export certificate");
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

std::string pem(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{};
  // The key is written as unencrypted PKCS#8 PEM, with no password.
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out),
        "export key");
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

gnutls_x509_privkey_t new_key() {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "key init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  return key;
}

// The validity runs from an hour ago to a day ahead, so small clock differences do not reject it.
// The subject key id comes from the key itself so that signed certificates can point to it. Issuer
// and signature are left for the caller's sign2.
gnutls_x509_crt_t new_cert(gnutls_x509_privkey_t key, const char* dn, unsigned char serial) {
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "certificate init");
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, &serial, 1), "serial");
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
  const char* err = nullptr;
  check(gnutls_x509_crt_set_dn(crt, dn, &err), "dn");
  check(gnutls_x509_crt_set_key(crt, key), "key");
  unsigned char id[64];
  size_t id_size = sizeof id;
  check(gnutls_x509_crt_get_key_id(crt, 0, id, &id_size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(crt, id, id_size), "subject key id");
  return crt;
}

}  // namespace

TestPki make_test_pki() {
  gnutls_x509_privkey_t ca_key = new_key();
  gnutls_x509_crt_t ca = new_cert(ca_key, "CN=Kavri Test CA", 1);
  // The CA flag is set with -1 for no path-length limit.
  check(gnutls_x509_crt_set_basic_constraints(ca, 1, -1), "ca constraints");
  check(gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "ca usage");
  // Signing with its own key and certificate makes the CA self-issued.
  check(gnutls_x509_crt_sign2(ca, ca, ca_key, GNUTLS_DIG_SHA256, 0), "ca sign");

  gnutls_x509_privkey_t key = new_key();
  gnutls_x509_crt_t crt = new_cert(key, "CN=127.0.0.1", 2);
  check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  const unsigned char loopback[4] = {127, 0, 0, 1};
  // Both names go into the subject alternative names, the IP as its 4 raw bytes and the DNS name
  // with its length of 9.
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_APPEND), "san ip");
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND), "san dns");
  unsigned char ca_id[64];
  size_t ca_id_size = sizeof ca_id;
  // The CA's subject key id is copied into the leaf's authority key id so verifiers can match the
  // leaf to its issuer.
  check(gnutls_x509_crt_get_subject_key_id(ca, ca_id, &ca_id_size, nullptr), "ca key id");
  check(gnutls_x509_crt_set_authority_key_id(crt, ca_id, ca_id_size), "authority key id");
  check(gnutls_x509_crt_sign2(crt, ca, ca_key, GNUTLS_DIG_SHA256, 0), "sign");

  // PEM text is taken before the handles are freed.
  TestPki pki{pem(ca), pem(crt), pem(key)};
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_crt_deinit(ca);
  gnutls_x509_privkey_deinit(key);
  gnutls_x509_privkey_deinit(ca_key);
  return pki;
}

}  // namespace kavri::app_net::test
