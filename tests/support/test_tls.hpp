// Certificates made at test time: a test certificate authority, server certificates it signs, and
// self-signed ones. Keys are fresh EC P-256 keys; nothing is stored outside the test's folder.
#pragma once

#include <string>
#include <vector>

namespace zunt::test {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // A new authority ("zunt-sync test CA"). Throws when OpenSSL fails.
  TestCa();
  const std::string& cert_pem() const { return ca_.cert_pem; }
  // A server certificate for these DNS names and IP addresses, signed by this authority.
  KeyPair issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const;

 private:
  KeyPair ca_;
};

// A self-signed server certificate for these names, trusted by nobody.
KeyPair self_signed(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);

// Writes `text` to a new file in the system's temporary folder and gives its path.
std::string write_temp_file(const std::string& stem, const std::string& text);

}  // namespace zunt::test
