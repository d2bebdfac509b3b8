// Certificates for loopback TLS tests, made when first asked for: a test CA that clients trust
// through SSL_CERT_FILE, server certificates for 127.0.0.1 from it, and the faulty kinds.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "temp_dir.h"

namespace testing_support {

// A server's certificate chain and private key, both PEM.
struct ServerCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestPki {
 public:
  // One set per process, in a folder of its own that lives as long as the process.
  static const TestPki& shared();

  // The trusted CA's certificate as a PEM file: the value for SSL_CERT_FILE.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // For "127.0.0.1", "localhost" and "zv.test" (a name that proxy rules do not send direct),
  // signed by the trusted CA.
  const ServerCert& loopback() const { return loopback_; }
  // Signed by the trusted CA, but for "other.test" only.
  const ServerCert& wrong_name() const { return wrong_name_; }
  // For "127.0.0.1", signed by a CA nobody trusts.
  const ServerCert& untrusted() const { return untrusted_; }

  // Sets SSL_CERT_FILE in this process; the program's TLS context reads it when first built.
  void trust_in_this_process() const;

 private:
  TestPki();

  std::unique_ptr<TempDir> dir_;
  std::filesystem::path ca_file_;
  ServerCert loopback_;
  ServerCert wrong_name_;
  ServerCert untrusted_;
};

}  // namespace testing_support
