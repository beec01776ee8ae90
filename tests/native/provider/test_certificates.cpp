/*
 * Builds a small certificate hierarchy in memory and wraps each server certificate in its own
 * SSL_CTX. CreateTestPki makes the temporary directory first, then keys, then the two CAs, then
 * the server certificates they sign, and writes just the trusted CA to disk. Keys and certificates
 * live in smart pointers and go away on return; the contexts keep their own references. The
 * contexts and the paths pass to the caller through TestPki, and DestroyTestPki releases them.
 */
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace provider_test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kDay = 24 * 60 * 60;
constexpr char kLocalNames[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

// Holds null when key generation fails; CreateTestPki checks for that before using the key.
KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// X509_add_ext stores a copy, so the extension made here is freed whether or not adding it worked.
// The -1 appends it at the end.
bool AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// issuer/issuerKey null: self-signed.
CertPtr MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                        bool authority, const char* altNames, long validFrom, long validUntil,
                        long serial) {
  CertPtr certificate(X509_new(), &X509_free);
  X509* cert = certificate.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Both times are offsets in seconds from now, so a negative value lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), validFrom);
  X509_gmtime_adj(X509_getm_notAfter(cert), validUntil);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // A self-signed certificate acts as its own issuer here, as it does for the issuer name above.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  // The order is needed: "hash" is computed from the public key set earlier, and the authority
  // identifier is taken from the issuer's subject identifier, which for a self-signed certificate
  // is the one just added. With "keyid:always" a missing identifier is an error.
  bool ok = AddExtension(cert, &context, NID_basic_constraints,
                         authority ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExtension(cert, &context, NID_key_usage,
                         authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
            AddExtension(cert, &context, NID_subject_key_identifier, "hash") &&
            AddExtension(cert, &context, NID_authority_key_identifier, "keyid:always");
  if (ok && !authority) ok = AddExtension(cert, &context, NID_ext_key_usage, "serverAuth");
  if (ok && altNames != nullptr) ok = AddExtension(cert, &context, NID_subject_alt_name, altNames);
  // Signing comes last because the signature covers every field and extension above. A null
  // issuerKey means the certificate signs itself with its own key.
  if (!ok || X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    return CertPtr(nullptr, &X509_free);
  }
  return certificate;
}

// Takes its own references to the certificate and key, so the caller may free both. The final
// check fails if the two don't belong together.
SSL_CTX* ServerContext(X509* certificate, EVP_PKEY* key) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return nullptr;
  if (SSL_CTX_use_certificate(context, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context, key) != 1 || SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

bool WritePem(const std::string& path, X509* certificate) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = PEM_write_X509(file, certificate) == 1;
  // fclose stands first so that the file is closed even after a failed write. Its result counts
  // too, since buffered data may reach the disk only then.
  return std::fclose(file) == 0 && written;
}

}  // namespace

bool CreateTestPki(TestPki& pki) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char directory[] = "/tmp/provider-tls-XXXXXX";
  if (mkdtemp(directory) == nullptr) return false;
  pki.directory = directory;
  pki.trustedCaFile = pki.directory + "/trusted-ca.pem";
  pki.emptyCaDir = pki.directory + "/no-more-cas";
  if (mkdir(pki.emptyCaDir.c_str(), 0700) != 0) return false;

  const KeyPtr trustedKey = NewKey();
  const KeyPtr untrustedKey = NewKey();
  // The server certificates share this key, so they differ only in names, dates, issuer and serial
  // number.
  const KeyPtr serverKey = NewKey();
  if (!trustedKey || !untrustedKey || !serverKey) return false;
  const CertPtr trustedCa = MakeCertificate(trustedKey.get(), "Provider Test CA", nullptr, nullptr,
                                            true, nullptr, -kDay, 30 * kDay, 1);
  const CertPtr untrustedCa = MakeCertificate(untrustedKey.get(), "Untrusted Test CA", nullptr,
                                              nullptr, true, nullptr, -kDay, 30 * kDay, 2);
  if (!trustedCa || !untrustedCa) return false;
  const CertPtr good = MakeCertificate(serverKey.get(), "localhost", trustedCa.get(),
                                       trustedKey.get(), false, kLocalNames, -kDay, 30 * kDay, 10);
  // Valid in dates and issuer; it lacks both "localhost" and the IP entries, so it serves to test
  // a wrong name as well as a wrong address.
  const CertPtr otherName =
      MakeCertificate(serverKey.get(), "other.example", trustedCa.get(), trustedKey.get(), false,
                      "DNS:other.example", -kDay, 30 * kDay, 11);
  // Valid from two days ago until one day ago, with the right names and the trusted issuer, so
  // only the dates can cause a rejection.
  const CertPtr expired = MakeCertificate(serverKey.get(), "localhost", trustedCa.get(),
                                          trustedKey.get(), false, kLocalNames, -2 * kDay, -kDay, 12);
  // Matches the good certificate in names and dates; only its issuer differs.
  const CertPtr untrusted =
      MakeCertificate(serverKey.get(), "localhost", untrustedCa.get(), untrustedKey.get(), false,
                      kLocalNames, -kDay, 30 * kDay, 13);
  if (!good || !otherName || !expired || !untrusted) return false;
  if (!WritePem(pki.trustedCaFile, trustedCa.get())) return false;

  pki.good = ServerContext(good.get(), serverKey.get());
  pki.otherName = ServerContext(otherName.get(), serverKey.get());
  pki.expired = ServerContext(expired.get(), serverKey.get());
  pki.untrusted = ServerContext(untrusted.get(), serverKey.get());
  return pki.good && pki.otherName && pki.expired && pki.untrusted;
}

// SSL_CTX_free accepts null, so a partly filled TestPki works too. rmdir removes only empty
// directories, so the CA file and the subdirectory go before their parent.
void DestroyTestPki(TestPki& pki) {
  for (SSL_CTX** context : {&pki.good, &pki.otherName, &pki.expired, &pki.untrusted}) {
    SSL_CTX_free(*context);
    *context = nullptr;
  }
  if (!pki.directory.empty()) {
    std::remove(pki.trustedCaFile.c_str());
    rmdir(pki.emptyCaDir.c_str());
    rmdir(pki.directory.c_str());
  }
}

}  // namespace provider_test
