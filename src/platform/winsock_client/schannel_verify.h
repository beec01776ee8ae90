// The server certificate check of the Winsock transport's TLS, done by the library itself:
// Schannel under Wine accepts an untrusted CA and a wrong name even when asked to validate, and
// Wine's SSL policy never matches an IP-address name.
//
// - The chain is built with CertGetCertificateChain against the system's stores (the Root store
//   holds the trusted CAs; the certificates the server sent help find intermediates), for
//   server authentication. Any trust error fails it: an untrusted or missing root (under Wine an
//   unknown CA shows only as CERT_TRUST_IS_PARTIAL_CHAIN), a certificate outside its validity,
//   a bad signature, a wrong usage, a revoked certificate. Revocation that cannot be checked
//   (offline, no CRL) is not an error, as for WinHTTP by default.
// - A DNS name is checked by CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL).
// - An IPv4 or IPv6 literal (brackets allowed) must equal one of the certificate's iPAddress
//   subjectAltNames, byte for byte; the common name never matches an address.
//
// Thread-safe: no state of its own.
#pragma once

#if defined(_WIN32)

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>

namespace wsbridge::provider {

// 0 when the certificate is trusted for host, else 12175 (ERROR_WINHTTP_SECURE_FAILURE).
DWORD VerifyServerCertificate(PCCERT_CONTEXT certificate, const std::string& host);

// host as the certificate check sees it: brackets of an IPv6 literal and a DNS name's final dot
// removed. Sets address (4 or 16 bytes, network order) and addressSize when it is an IP literal.
std::string NormaliseTlsHost(const std::string& host, std::uint8_t (&address)[16],
                             std::size_t& addressSize);

}  // namespace wsbridge::provider

#endif  // _WIN32
