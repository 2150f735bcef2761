// A certificate authority made at test time with the openssl program, and
// server certificates signed by it (or self-signed) for TLS tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cvtest {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // Makes the CA in a fresh temporary folder; throws std::runtime_error when
  // openssl fails.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate (PEM file) to trust.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // A server certificate for the subject alternative names (such as
  // "DNS:localhost", "IP:127.0.0.1"), signed by this CA.
  CertAndKey Issue(const std::vector<std::string>& alt_names);
  // A self-signed server certificate for the names, signed by nobody we trust.
  CertAndKey SelfSigned(const std::vector<std::string>& alt_names);

 private:
  std::filesystem::path dir_;
  int serial_ = 0;
};

std::string ReadFile(const std::filesystem::path& file);

}  // namespace cvtest
