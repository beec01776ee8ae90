/*
 * Judges a TLS server's certificate for one host and answers with a single error code whichever
 * test fails. The host is first reduced to a bare name or raw address bytes. Next a chain is built
 * and its trust status tested, and the SSL policy then judges that chain. A DNS name is handed to
 * the policy, while an IP literal is compared here with the certificate's own address entries.
 * Acceptance needs all of these steps to succeed, and the chain and decoded names are freed on
 * each return path.
 */
#if defined(_WIN32)

#include "platform/winsock_client/schannel_verify.h"

#include <ws2tcpip.h>
#include <winhttp.h>

#include <cstring>
#include <memory>
#include <string>

namespace wsbridge::provider {

namespace {

// wininet's name for the SSL policy's check flag; wincrypt.h does not carry it.
constexpr DWORD kIgnoreRevocation = 0x00000080;

// Revocation that could not be checked is no reason to refuse, as for WinHTTP without
// WINHTTP_ENABLE_SSL_REVOCATION; everything else in the chain's trust status is.
constexpr DWORD kTolerated = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

struct ChainDeleter {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using UniqueChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

struct LocalDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

// Null means only that no chain could be built. An untrusted chain still comes back non-null, with
// its faults in TrustStatus, so the caller has to test that as well.
UniqueChain BuildChain(PCCERT_CONTEXT certificate) {
  // The usages a server certificate may carry for TLS (the same list WinHTTP asks for).
  static char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  static char serverGated[] = szOID_SERVER_GATED_CRYPTO;
  static char netscapeGated[] = szOID_SGC_NETSCAPE;
  static LPSTR usages[] = {serverAuth, serverGated, netscapeGated};

  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof(parameters);
  // With OR, one of the three usages is enough; AND would demand all three in the same
  // certificate.
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  parameters.RequestedUsage.Usage.cUsageIdentifier = sizeof(usages) / sizeof(usages[0]);
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;

  // The null engine and null time select the default chain engine and the current time.
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // hCertStore holds what the server sent beside its own certificate: the intermediates.
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &parameters,
                               0, nullptr, &chain)) {
    return nullptr;
  }
  return UniqueChain(chain);
}

bool PolicyAccepts(PCCERT_CHAIN_CONTEXT chain, const std::wstring* serverName) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kIgnoreRevocation;
  ssl.pwszServerName = serverName != nullptr ? const_cast<WCHAR*>(serverName->c_str()) : nullptr;

  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  // Matches kTolerated, so that the policy does not refuse an unknown revocation status which the
  // trust status test lets through.
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl;

  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  // The return value only tells whether the policy could be evaluated; the verdict is in dwError,
  // so both are needed.
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
         status.dwError == 0;
}

// Whether the certificate lists address among its iPAddress subjectAltNames.
bool NamesAddress(PCCERT_CONTEXT certificate, const std::uint8_t* address, std::size_t size) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD namesSize = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &namesSize)) {
    return false;
  }
  // CRYPT_DECODE_ALLOC_FLAG returns one LocalAlloc block holding the entries too, so a single
  // LocalFree releases everything.
  const std::unique_ptr<CERT_ALT_NAME_INFO, LocalDeleter> owned(names);
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    // The choice is tested first because IPAddress is a union member, and the length before
    // memcmp, so a 4-byte address is never compared with a 16-byte entry.
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == size &&
        std::memcmp(entry.IPAddress.pbData, address, size) == 0) {
      return true;
    }
  }
  return false;
}

// Measures first, then converts: "bücher.de" is 10 bytes of UTF-8 and gives 9 wide characters.
// Invalid UTF-8 gives an empty string.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      &wide[0], length);
  return wide;
}

}  // namespace

// Only the first addressSize bytes of address are written; for a DNS name it is left untouched.
// "[::1]" gives "::1" and 16.
std::string NormaliseTlsHost(const std::string& host, std::uint8_t (&address)[16],
                             std::size_t& addressSize) {
  addressSize = 0;
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  in_addr v4{};
  in6_addr v6{};
  if (InetPtonA(AF_INET, name.c_str(), &v4) == 1) {
    std::memcpy(address, &v4, 4);
    addressSize = 4;
  } else if (InetPtonA(AF_INET6, name.c_str(), &v6) == 1) {
    std::memcpy(address, &v6, 16);
    addressSize = 16;
  } else if (!name.empty() && name.back() == '.') {
    name.pop_back();  // "example.com." is example.com
  }
  return name;
}

DWORD VerifyServerCertificate(PCCERT_CONTEXT certificate, const std::string& host) {
  if (certificate == nullptr) return ERROR_WINHTTP_SECURE_FAILURE;
  std::uint8_t address[16];
  std::size_t addressSize = 0;
  const std::string name = NormaliseTlsHost(host, address, addressSize);
  // Hosts such as "[]" and "." are reduced to nothing and end here.
  if (name.empty()) return ERROR_WINHTTP_SECURE_FAILURE;

  const UniqueChain chain = BuildChain(certificate);
  if (chain == nullptr) return ERROR_WINHTTP_SECURE_FAILURE;
  // For example, status 0x60 (untrusted root 0x20, revocation unknown 0x40) leaves 0x20 after the
  // mask and is refused; 0x40 alone leaves 0 and goes on.
  if ((chain->TrustStatus.dwErrorStatus & ~kTolerated) != 0) return ERROR_WINHTTP_SECURE_FAILURE;

  if (addressSize != 0) {
    // The policy without a name checks the chain only; the address is matched here.
    if (!PolicyAccepts(chain.get(), nullptr)) return ERROR_WINHTTP_SECURE_FAILURE;
    return NamesAddress(certificate, address, addressSize) ? 0 : ERROR_WINHTTP_SECURE_FAILURE;
  }
  const std::wstring wideName = Widen(name);
  if (wideName.empty()) return ERROR_WINHTTP_SECURE_FAILURE;
  return PolicyAccepts(chain.get(), &wideName) ? 0 : ERROR_WINHTTP_SECURE_FAILURE;
}

}  // namespace wsbridge::provider

#endif  // _WIN32
