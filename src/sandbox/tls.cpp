// Self-signed certificate for loopback, with OpenSSL.
#include "sandbox/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestal::sandbox {

namespace {

// Takes the oldest entry off OpenSSL's error queue for this thread, so it has to be called right
// after the failing step.
std::unexpected<Error> sslFail(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Fail(std::string("certificate: ") + what + ": " + buf);
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, as it signs itself. X509_add_ext stores
  // a copy, so the extension is freed here whether or not adding it worked.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    return false;
  }
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  return std::string(data, static_cast<size_t>(len));
}

Expected<SelfSignedPem> MakeSelfSignedCert() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) {
    return sslFail("generate key");
  }
  std::unique_ptr<X509, decltype(&X509_free)> owner(X509_new(), X509_free);
  X509* cert = owner.get();
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) {
    return sslFail("new certificate");
  }
  serial[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr),
                                                 BN_free);
  X509_NAME* name = X509_get_subject_name(cert);
  const auto* cn = reinterpret_cast<const unsigned char*>("kestal-sandbox");
  // The order matters: the issuer is copied from the subject name, so the CN goes in first, and
  // signing comes last because the signature covers every field set before it. Version 2 means
  // X.509 v3, as the field counts from zero, and extensions require v3. Starting the validity an
  // hour back tolerates a client clock that runs slightly behind. X509_sign returns the
  // signature's size, so 0 is its failure value.
  if (!bn || X509_set_version(cert, 2) != 1 ||
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, key.get()) != 1 ||
      !addExtension(cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      X509_sign(cert, key.get(), EVP_sha256()) == 0) {
    return sslFail("build certificate");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_pem(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_pem(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher writes the private key unencrypted, so a listener can load it without a
  // passphrase; the callers restrict the file to its owner with mode 0600.
  if (!cert_pem || !key_pem || PEM_write_bio_X509(cert_pem.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return sslFail("write certificate");
  }
  return SelfSignedPem{bioText(cert_pem.get()), bioText(key_pem.get())};
}

}  // namespace kestal::sandbox
