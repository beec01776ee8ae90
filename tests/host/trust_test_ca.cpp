// Adds a DER certificate file to the local machine's Root store, so that WinHTTP (under Wine, in
// the tests' private prefix) trusts the servers of the integration tests.
//
//   trust_test_ca.exe C:\path\to\ca.der
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

// Returns 0 once the certificate is in the store, 1 when a step fails and 2 for a wrong argument
// count.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_test_ca CERTIFICATE.der\n");
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "trust_test_ca: cannot open %ls (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  std::vector<BYTE> der(64 * 1024);
  DWORD size = 0;
  BOOL read = ReadFile(file, der.data(), static_cast<DWORD>(der.size()), &size, nullptr);
  CloseHandle(file);
  // A completely filled buffer is refused because the file may go on beyond it, so the largest
  // file accepted is 65535 bytes.
  if (!read || size == 0 || size == der.size()) {
    std::fprintf(stderr, "trust_test_ca: cannot read %ls\n", argv[1]);
    return 1;
  }

  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                   L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "trust_test_ca: CertOpenStore failed (error %lu)\n", GetLastError());
    return 1;
  }
  // Replacing an existing entry lets the program run again with the same certificate without
  // failing.
  BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // Taken before CertCloseStore, which may overwrite the thread's last error and so spoil the
  // message below.
  DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "trust_test_ca: CertAddEncodedCertificateToStore failed (error %lu)\n", error);
    return 1;
  }
  return 0;
}
