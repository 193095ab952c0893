#pragma once
// A certificate authority made for one test run, and a server certificate
// it signed for 127.0.0.1 and "localhost" (GnuTLS, PEM texts).

#include <string>

namespace kavri::app_net::test {

struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

TestPki make_test_pki();

}  // namespace kavri::app_net::test
