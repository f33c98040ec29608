// Test certificates with OpenSSL 3.
#include "support/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace zunt::test {

namespace {

// These deleters let unique_ptr own OpenSSL's objects, so a key or certificate is freed even when
// a later check throws.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

// The two nulls select OpenSSL's default library context and properties. Each call generates a new
// key.
Pkey new_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key");
  return key;
}

// The null cipher leaves the PEM unencrypted, which lets TestCa::issue read it back without a
// passphrase. BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before
// BIO_free.
std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "cert pem");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// The context gives OpenSSL the issuer and subject that some values are worked out from: "hash"
// needs the public key already set in `cert`. X509_add_ext stores a copy, so `ext` is still freed
// here; -1 appends it.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (and `issuer`, or itself when null).
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  Cert cert(X509_new());
  check(cert != nullptr, "x509");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  static std::mt19937_64 rng{std::random_device{}()};
  // The shift leaves at most 62 bits of the random number for the serial.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), rng() >> 2);
  // Validity starts an hour back, so a clock slightly behind still accepts the certificate, and
  // ends seven days (604800 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This pointer leads into the certificate, so adding CN edits it in place. That must come before
  // the issuer name is set, because a self-signed certificate copies this same name.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Names a.test and b.test give "DNS:a.test,DNS:b.test"; with both lists empty the extension is
    // left out.
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

TestCa::TestCa() {
  Pkey key = new_key();
  Cert cert = make_cert(key.get(), "zunt-sync test CA", nullptr, key.get(), true, {}, {});
  // The authority is kept as PEM text, which issue() parses anew on each call.
  ca_.cert_pem = pem_of(cert.get());
  ca_.key_pem = key_pem(key.get());
}

KeyPair TestCa::issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const {
  // This BIO reads straight from the string in `ca_` without copying it; the parsed certificate
  // stands alone, so the BIO can go at once.
  BIO* cbio = BIO_new_mem_buf(ca_.cert_pem.data(), static_cast<int>(ca_.cert_pem.size()));
  Cert ca(PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr));
  BIO_free(cbio);
  BIO* kbio = BIO_new_mem_buf(ca_.key_pem.data(), static_cast<int>(ca_.key_pem.size()));
  Pkey ca_key(PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr));
  BIO_free(kbio);
  check(ca && ca_key, "reading the CA");
  Pkey key = new_key();
  // The common name is the first DNS name, else the first IP address, else "server".
  std::string cn = dns_names.empty() ? (ips.empty() ? "server" : ips[0]) : dns_names[0];
  Cert cert = make_cert(key.get(), cn, ca.get(), ca_key.get(), false, dns_names, ips);
  return KeyPair{pem_of(cert.get()), key_pem(key.get())};
}

// The key signs its own certificate, which is marked as no CA. Addresses in `ips` go only into the
// alternative names, never into the common name.
KeyPair self_signed(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  Pkey key = new_key();
  std::string cn = dns_names.empty() ? "server" : dns_names[0];
  Cert cert = make_cert(key.get(), cn, nullptr, key.get(), false, dns_names, ips);
  return KeyPair{pem_of(cert.get()), key_pem(key.get())};
}

// The process id keeps parallel test processes apart, and the random number separates calls within
// one. The stream closes on return, so the text is flushed before the caller gets the path; the
// caller has to remove the file.
std::string write_temp_file(const std::string& stem, const std::string& text) {
  static std::mt19937_64 rng{std::random_device{}()};
  auto path = std::filesystem::temp_directory_path() /
              (stem + "-" + std::to_string(getpid()) + "-" + std::to_string(rng() % 1000000000));
  std::ofstream out(path, std::ios::binary);
  out << text;
  return path.string();
}

}  // namespace zunt::test
