/*
 * Generates a P-256 key and a certificate signed with that same key, and returns both as PEM text.
 * The certificate is filled in first and signed last, then both are written to memory BIOs and
 * copied out by drain. Owned frees each OpenSSL object, and a failed check ends the process
 * through fatal.
 */
#include "self_signed.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace roomwell::fakes {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "make_self_signed: %s failed\n", what);
  std::abort();
}

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The data belongs to the BIO and has no terminating null, so it is copied by length before the
// BIO is freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

SelfSigned make_self_signed(const std::string& ip) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) fatal("EVP_EC_gen");
  Owned<X509> cert(X509_new());
  if (!cert) fatal("X509_new");
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  // Points into the certificate, so it is not freed separately. Using it as issuer too makes the
  // certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);

  // The name matches, so the only fault a client can find is the issuer nobody trusts.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = "IP:" + ip;
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) fatal("subjectAltName");
  // Must follow every change to the certificate, since the signature covers them all. Success
  // returns the signature's size, hence the test against 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fatal("X509_sign");

  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio) fatal("BIO_new");
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) fatal("PEM_write_bio_X509");
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fatal("PEM_write_bio_PrivateKey");
  }
  return SelfSigned{drain(cert_bio.get()), drain(key_bio.get())};
}

}  // namespace roomwell::fakes
