// The test PKI, made with OpenSSL's own calls: EC P-256 keys, version-3 certificates with the
// extensions verifiers ask for (basic constraints, key usage, subject alternative names).

#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "temp_dir.h"

namespace testing_support {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A key with its certificate, both freed together. The constructor of TestPki issues two CAs,
// signs the server certificates with them and keeps those as PEM text; the CA keys are dropped
// when it returns.
struct Issued {
  Key key{nullptr, EVP_PKEY_free};
  Cert cert{nullptr, X509_free};
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`; self-signed when there is no issuer, a CA when `alt_names` is empty.
Issued issue(const char* cn, const char* alt_names, const Issued* issuer) {
  static long serial = 1;
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  check(out.key != nullptr, "key");
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  // The version field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Starting an hour back keeps a slightly slow clock from finding the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
  const bool ca = alt_names == nullptr;
  add_ext(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, &ctx, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // "hash" is computed from the subject's public key, which must therefore be set by now.
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  if (!ca) {
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(x, &ctx, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers all the fields and extensions above. The call
  // returns the signature's size, hence the test for more than 0.
  check(X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "signature");
  return out;
}

template <class Write>
std::string pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(write(bio.get()) == 1, "pem");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

ServerCert server_cert(const Issued& leaf, const Issued& ca) {
  ServerCert c;
  // The leaf comes first and its issuer second, the order a TLS server's chain file needs.
  c.cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf.cert.get()); }) +
               pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.cert.get()); });
  c.key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, leaf.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return c;
}

}  // namespace

const TestPki& TestPki::shared() {
  static const TestPki pki;
  return pki;
}

TestPki::TestPki() {
  dir_ = std::make_unique<TempDir>();
  Issued ca = issue("tandrel test CA", nullptr, nullptr);
  Issued stranger = issue("untrusted test CA", nullptr, nullptr);
  loopback_ = server_cert(issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost,DNS:zv.test", &ca), ca);
  wrong_name_ = server_cert(issue("other.test", "DNS:other.test", &ca), ca);
  // The names match a loopback server, so what a client can object to is the issuer, which is
  // absent from ca.pem.
  untrusted_ = server_cert(issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost", &stranger), stranger);
  ca_file_ = *dir_ / "ca.pem";
  std::ofstream(ca_file_) << pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.cert.get()); });
}

// The final 1 replaces a value already set in the environment.
void TestPki::trust_in_this_process() const { ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1); }

}  // namespace testing_support
