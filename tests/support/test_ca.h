// A certificate authority made on the spot with libcrypto, for tests of TLS
// clients: a self-signed CA (EC P-256) and server certificates it signs for
// the names and addresses a test dials. Trust the CA by pointing
// SSL_CERT_FILE at CertFile().
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"

namespace quirn::testsupport {

// Builds X.509 certificates in memory and hands them out as PEM text. Constructing the authority
// generates its key, signs its own certificate and writes that to disk; each later call to Issue
// makes a fresh key and a certificate signed with the authority's key. Both paths fill the common
// fields first, then add extensions, and sign last. Failed key generation, extension building,
// signing or writing of the CA file throws std::runtime_error.
struct TestCertificate {
  std::string CertPEM;
  std::string KeyPEM;
};

class TestCA {
 public:
  // Writes the CA certificate to <dir>/ca.pem.
  explicit TestCA(const std::string& dir, const std::string& name = "quirn test CA")
      : key_(NewKey()), cert_(X509_new(), X509_free) {
    X509* c = cert_.get();
    FillBasics(c, name, 1);
    // Issuer and subject are the same name here, so FillBasics must have set the subject before
    // this copy.
    X509_set_issuer_name(c, X509_get_subject_name(c));
    X509_set_pubkey(c, key_.get());
    AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The signature covers the fields and extensions above; a change made after it would leave the
    // certificate failing verification.
    if (X509_sign(c, key_.get(), EVP_sha256()) == 0) throw std::runtime_error("sign CA");
    cert_file_ = base::path::Join(dir, "ca.pem");
    if (!base::WriteFileAtomic(cert_file_, PEM(c), 0644)) throw std::runtime_error("write CA");
  }

  const std::string& CertFile() const { return cert_file_; }

  // A server certificate for `names`: entries such as "DNS:localhost" or
  // "IP:127.0.0.2".
  TestCertificate Issue(const std::vector<std::string>& names) {
    auto key = NewKey();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509* c = cert.get();
    FillBasics(c, "quirn test server", ++serial_);
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    X509_set_pubkey(c, key.get());
    std::string san;
    for (const std::string& n : names) san += (san.empty() ? "" : ",") + n;
    AddExtension(c, cert_.get(), NID_subject_alt_name, san);
    AddExtension(c, cert_.get(), NID_ext_key_usage, "serverAuth");
    if (X509_sign(c, key_.get(), EVP_sha256()) == 0) throw std::runtime_error("sign server");
    return TestCertificate{PEM(c), KeyPEM(key.get())};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

  static Key NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("generate key");
    return Key(key, EVP_PKEY_free);
  }

  static void FillBasics(X509* c, const std::string& cn, long serial) {
    // The encoded version counts from zero, so 2 means X.509 v3, the version that allows
    // extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Valid from an hour ago until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
    X509_NAME* subject = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }

  static void AddExtension(X509* c, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("extension " + value);
    // X509_add_ext stores a copy, at the end for position -1, so the extension built here must
    // still be freed.
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static std::string PEM(X509* c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    return Drain(bio);
  }
  static std::string KeyPEM(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is passed, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(bio);
  }
  // Takes ownership of the BIO. The data pointer refers to the BIO's own buffer, so the string is
  // copied out before the free.
  static std::string Drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

  Key key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
  std::string cert_file_;
  // Last serial used: 1 is the CA's own, so issued certificates get 2, 3 and so on.
  long serial_ = 1;
};

}  // namespace quirn::testsupport
