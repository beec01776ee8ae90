// Certificates made at test time with OpenSSL's C API: a trusted CA, an untrusted one, and
// server certificates signed by them, each ready as a server SSL_CTX.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace provider_test {

struct TestPki {
  std::string directory;      // a fresh temporary directory
  std::string trustedCaFile;  // PEM of the trusted CA, for SSL_CERT_FILE
  std::string emptyCaDir;     // an empty directory, for SSL_CERT_DIR
  // Server contexts; each certificate names localhost, 127.0.0.1 and ::1 unless said otherwise.
  SSL_CTX* good = nullptr;       // signed by the trusted CA
  SSL_CTX* otherName = nullptr;  // signed by the trusted CA, for other.example only
  SSL_CTX* expired = nullptr;    // signed by the trusted CA, expired yesterday
  SSL_CTX* untrusted = nullptr;  // signed by a CA nobody trusts
};

// Makes everything; false (with whatever was made freed) on failure.
bool CreateTestPki(TestPki& pki);
void DestroyTestPki(TestPki& pki);

}  // namespace provider_test
