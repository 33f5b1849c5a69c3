/*
 * Makes a throwaway certificate authority and server certificates in memory with OpenSSL. Check
 * and Die turn every failed call into an abort that prints OpenSSL's error queue. The constructor
 * generates a P-256 key and a self-signed CA certificate and keeps only their PEM text. Each Issue
 * parses that PEM again, makes a new key and certificate through NewCert and AddExtension, signs
 * it with the CA key and returns both as PEM.
 */
#include "internal/platform/testing/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace tavrin::testutil {
namespace {

// Binds an OpenSSL free function as a stateless deleter, so each unique_ptr alias below releases
// its object when it goes out of scope.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

template <typename T>
T* Check(T* p, const char* what) {
  if (p == nullptr) Die(what);
  return p;
}

// OpenSSL reports failure from these calls as zero or a negative value.
void Check(int ok, const char* what) {
  if (ok <= 0) Die(what);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the issuer and the subject lets values such as "hash" and "keyid:always" be computed
  // from their keys; for a self-signed certificate both are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      Check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), "certificate extension");
  Check(X509_add_ext(cert, ext, -1), "X509_add_ext");
  // X509_add_ext stores a copy, so the local extension is freed here.
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_key` named `common_name`, not yet signed or
// extended. The issuer name is the issuer's subject, or its own when
// self-signed (`issuer` null).
CertPtr NewCert(EVP_PKEY* subject_key, std::string_view common_name, X509* issuer) {
  CertPtr cert(Check(X509_new(), "X509_new"));
  // Version value 2 means X.509 v3, which extensions require.
  Check(X509_set_version(cert.get(), 2), "X509_set_version");
  BigNumPtr serial(Check(BN_new(), "BN_new"));
  // 63 random bits give a non-negative serial below 2^63, so it fits in eight bytes and differs
  // between certificates.
  Check(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
  Check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())), "serial");
  // Valid from an hour before now until 86400 seconds, one day, after now.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600), "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400), "notAfter");
  Check(X509_set_pubkey(cert.get(), subject_key), "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn(common_name);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
        "subject name");
  Check(X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name),
        "issuer name");
  return cert;
}

std::string CertPem(X509* cert) {
  BioPtr bio(Check(BIO_new(BIO_s_mem()), "BIO_new"));
  Check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The BIO owns the data pointer, so it is copied into a string before the BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(Check(BIO_new(BIO_s_mem()), "BIO_new"));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

BioPtr ReadBio(const std::string& pem) {
  // The memory BIO reads `pem` in place, so the string must outlive it; here it is a member of the
  // authority.
  return BioPtr(Check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new"));
}

}  // namespace

CertAuthority::CertAuthority(std::string_view common_name) {
  KeyPtr key(Check(EVP_EC_gen("P-256"), "EVP_EC_gen"));
  CertPtr cert = NewCert(key.get(), common_name, nullptr);
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier is what "keyid:always" copies into each issued certificate.
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()), "X509_sign");
  cert_.cert_pem = CertPem(cert.get());
  cert_.key_pem = KeyPem(key.get());
}

CertifiedKey CertAuthority::Issue(const std::vector<std::string>& alt_names) const {
  // The common name comes from the first name, so an empty list aborts.
  if (alt_names.empty()) Die("Issue without names");
  BioPtr ca_cert_bio = ReadBio(cert_.cert_pem);
  CertPtr ca_cert(
      Check(PEM_read_bio_X509(ca_cert_bio.get(), nullptr, nullptr, nullptr), "read CA cert"));
  BioPtr ca_key_bio = ReadBio(cert_.key_pem);
  KeyPtr ca_key(
      Check(PEM_read_bio_PrivateKey(ca_key_bio.get(), nullptr, nullptr, nullptr), "read CA key"));

  KeyPtr key(Check(EVP_EC_gen("P-256"), "EVP_EC_gen"));
  const std::string& first = alt_names.front();
  size_t colon = first.find(':');
  std::string cn = colon == std::string::npos ? first : first.substr(colon + 1);
  CertPtr cert = NewCert(key.get(), cn, ca_cert.get());
  std::string names;
  for (const std::string& n : alt_names) {
    if (!names.empty()) names += ',';
    names += n;
  }
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, names);
  AddExtension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()), "X509_sign");
  return CertifiedKey{CertPem(cert.get()), KeyPem(key.get())};
}

void WriteFileOrDie(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing flushes the stream first, so a failed final write is still seen by the check below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace tavrin::testutil
