// Threads (see the header for the callers' side):
// - state_->lock (an SRW lock: uncontended it never reaches the wineserver) is held around every
//   Schannel call on the context after the handshake, one record at a time, so a send on a host
//   thread and the worker's receive never run inside Schannel together.
// - schannelHandles is process-wide: Wine's schannel keeps its credential and context handles in
//   one table that it grows and frees without a lock, while every call looks handles up in it.
//   Calls that make or free a handle take it exclusively, all others shared.
// - broken is atomic: the sending and the receiving side may both fail.
// - The receive buffer (buffer, cipherBegin/End, plainBegin/End, closeSeen) belongs to the
//   thread that runs Begin and Handshake, then to the receiving thread.
#if defined(_WIN32)

#include "platform/winsock_client/schannel_tls.h"

#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/winsock_client/schannel_verify.h"

namespace wsbridge::provider {

namespace {

// TLS record layer (RFC 5246 6.2, RFC 8446 5.1).
constexpr std::size_t kRecordHeaderSize = 5;
constexpr std::size_t kMaxRecordBody = 16384 + 2048;  // TLSCiphertext.length at most 2^14 + 2048
constexpr std::uint8_t kContentChangeCipherSpec = 20;
constexpr std::uint8_t kContentAlert = 21;
constexpr std::uint8_t kContentApplicationData = 23;
constexpr std::uint8_t kRecordVersionMajor = 3;

// Socket reads land here in big chunks; a partial record is moved to the front when the space
// behind it runs short.
constexpr std::size_t kReceiveBufferSize = 256 * 1024;
constexpr std::size_t kMinReceiveSpace = 64 * 1024;

constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                  ISC_REQ_MANUAL_CRED_VALIDATION;

constexpr DWORD kOldProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT |
                                SP_PROT_TLS1_1_CLIENT;

SRWLOCK schannelHandles = SRWLOCK_INIT;

class SharedHandles {
 public:
  SharedHandles() { AcquireSRWLockShared(&schannelHandles); }
  ~SharedHandles() { ReleaseSRWLockShared(&schannelHandles); }
  SharedHandles(const SharedHandles&) = delete;
  SharedHandles& operator=(const SharedHandles&) = delete;
};

class ExclusiveHandles {
 public:
  ExclusiveHandles() { AcquireSRWLockExclusive(&schannelHandles); }
  ~ExclusiveHandles() { ReleaseSRWLockExclusive(&schannelHandles); }
  ExclusiveHandles(const ExclusiveHandles&) = delete;
  ExclusiveHandles& operator=(const ExclusiveHandles&) = delete;
};

class SrwGuard {
 public:
  explicit SrwGuard(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~SrwGuard() { ReleaseSRWLockExclusive(&lock_); }
  SrwGuard(const SrwGuard&) = delete;
  SrwGuard& operator=(const SrwGuard&) = delete;

 private:
  SRWLOCK& lock_;
};

// Output tokens are allocated by Schannel (ISC_REQ_ALLOCATE_MEMORY) and freed here.
void TakeTokens(SecBuffer* buffers, std::size_t count, std::vector<std::uint8_t>& outgoing,
                bool keep) {
  for (std::size_t i = 0; i < count; ++i) {
    SecBuffer& buffer = buffers[i];
    if (buffer.pvBuffer == nullptr) continue;
    if (keep && buffer.BufferType == SECBUFFER_TOKEN && buffer.cbBuffer > 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer.pvBuffer);
      outgoing.insert(outgoing.end(), bytes, bytes + buffer.cbBuffer);
    }
    FreeContextBuffer(buffer.pvBuffer);
    buffer.pvBuffer = nullptr;
  }
}

// A record header that no TLS server sends means the peer does not speak TLS (an HTTP answer
// to the ClientHello, say): fail at once rather than wait for a "record" that never completes.
bool PlausibleRecordHeader(const std::uint8_t* header) {
  const std::size_t length = (static_cast<std::size_t>(header[3]) << 8) | header[4];
  return header[0] >= kContentChangeCipherSpec && header[0] <= kContentApplicationData &&
         header[1] == kRecordVersionMajor && length <= kMaxRecordBody;
}

}  // namespace

struct SchannelClient::State {
  CredHandle credentials{};
  bool haveCredentials = false;
  CtxtHandle context{};
  bool haveContext = false;
  std::wstring targetName;  // empty for an IP literal: no SNI
  std::string host;
  bool handshakeDone = false;
  std::atomic<DWORD> broken{0};
  SecPkgContext_StreamSizes sizes{};
  DWORD protocol = 0;
  SRWLOCK lock = SRWLOCK_INIT;

  std::vector<std::uint8_t> buffer;
  std::size_t cipherBegin = 0;  // [cipherBegin, cipherEnd): received, not yet decrypted
  std::size_t cipherEnd = 0;
  std::size_t plainBegin = 0;  // [plainBegin, plainEnd): decrypted in place, not yet handed out
  std::size_t plainEnd = 0;
  bool closeSeen = false;
  bool shutDown = false;

  DWORD Fail(DWORD error) {
    DWORD expected = 0;
    broken.compare_exchange_strong(expected, error);
    return broken.load();
  }

  SEC_WCHAR* Target() { return targetName.empty() ? nullptr : &targetName[0]; }

  DWORD FinishHandshake();
};

SchannelClient::SchannelClient() : state_(new State) {}

SchannelClient::~SchannelClient() {
  const ExclusiveHandles handles;
  if (state_->haveContext) DeleteSecurityContext(&state_->context);
  if (state_->haveCredentials) FreeCredentialsHandle(&state_->credentials);
}

DWORD SchannelClient::Begin(const std::string& host, std::vector<std::uint8_t>& outgoing) {
  State& s = *state_;
  if (s.broken != 0) return s.broken;
  if (s.haveCredentials) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);  // one handshake only

  std::uint8_t address[16];
  std::size_t addressSize = 0;
  s.host = NormaliseTlsHost(host, address, addressSize);
  if (addressSize == 0 && !s.host.empty()) {
    // No SNI for an address (RFC 6066 3); a name goes out as SNI and picks Schannel's session.
    const int length = MultiByteToWideChar(CP_UTF8, 0, s.host.data(),
                                           static_cast<int>(s.host.size()), nullptr, 0);
    if (length > 0) {
      s.targetName.assign(static_cast<std::size_t>(length), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, s.host.data(), static_cast<int>(s.host.size()),
                          &s.targetName[0], length);
    }
  }

  try {
    s.buffer.resize(kReceiveBufferSize);
  } catch (const std::bad_alloc&) {
    return s.Fail(ERROR_NOT_ENOUGH_MEMORY);
  }

  const ExclusiveHandles handles;
  // TLS 1.2 and 1.3; a Schannel that does not know 1.3 refuses the pair, and gets 1.2 alone.
  const DWORD protocolSets[] = {SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT,
                                SP_PROT_TLS1_2_CLIENT};
  SECURITY_STATUS status = SEC_E_ALGORITHM_MISMATCH;
  for (DWORD protocols : protocolSets) {
    SCHANNEL_CRED credentials{};
    credentials.dwVersion = SCHANNEL_CRED_VERSION;
    credentials.grbitEnabledProtocols = protocols;
    // The certificate is judged by VerifyServerCertificate, never by Schannel alone.
    credentials.dwFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    status = AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W),
                                       SECPKG_CRED_OUTBOUND, nullptr, &credentials, nullptr,
                                       nullptr, &s.credentials, nullptr);
    if (status == SEC_E_OK) break;
  }
  if (status != SEC_E_OK) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
  s.haveCredentials = true;

  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
  ULONG attributes = 0;
  status = InitializeSecurityContextW(&s.credentials, nullptr, s.Target(), kContextRequest, 0, 0,
                                      nullptr, 0, &s.context, &outDesc, &attributes, nullptr);
  if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) s.haveContext = true;
  try {
    TakeTokens(out, 1, outgoing, status == SEC_I_CONTINUE_NEEDED);
  } catch (const std::bad_alloc&) {
    TakeTokens(out, 1, outgoing, false);
    return s.Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (status != SEC_I_CONTINUE_NEEDED) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
  return 0;
}

std::uint8_t* SchannelClient::ReceiveSpace(std::size_t& capacity) {
  State& s = *state_;
  if (s.buffer.empty()) s.buffer.resize(kReceiveBufferSize);  // a caller that skipped Begin
  const std::size_t keepFrom = s.plainBegin < s.plainEnd ? s.plainBegin : s.cipherBegin;
  if (keepFrom == s.cipherEnd) {
    s.cipherBegin = s.cipherEnd = s.plainBegin = s.plainEnd = 0;  // nothing kept
  } else if (s.buffer.size() - s.cipherEnd < kMinReceiveSpace && keepFrom > 0) {
    std::memmove(s.buffer.data(), s.buffer.data() + keepFrom, s.cipherEnd - keepFrom);
    s.cipherBegin -= keepFrom;
    s.cipherEnd -= keepFrom;
    if (s.plainBegin < s.plainEnd) {
      s.plainBegin -= keepFrom;
      s.plainEnd -= keepFrom;
    } else {
      s.plainBegin = s.plainEnd = 0;
    }
  }
  if (s.buffer.size() - s.cipherEnd < kMinReceiveSpace) {
    // Only when the caller receives while whole records still wait to be decrypted.
    s.buffer.resize(s.buffer.size() * 2);
  }
  capacity = s.buffer.size() - s.cipherEnd;
  return s.buffer.data() + s.cipherEnd;
}

void SchannelClient::Received(std::size_t count) {
  State& s = *state_;
  s.cipherEnd += std::min(count, s.buffer.size() - s.cipherEnd);
}

DWORD SchannelClient::Handshake(std::vector<std::uint8_t>& outgoing, bool& done) {
  State& s = *state_;
  done = false;
  if (s.broken != 0) return s.broken;
  if (s.handshakeDone) {
    done = true;
    return 0;
  }
  if (!s.haveContext) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);

  // A server asking for a client certificate is answered without one, once.
  int credentialRetries = 1;
  while (s.cipherEnd - s.cipherBegin >= kRecordHeaderSize) {
    std::uint8_t* input = s.buffer.data() + s.cipherBegin;
    const std::size_t available = s.cipherEnd - s.cipherBegin;
    if (!PlausibleRecordHeader(input)) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);

    SecBuffer in[2] = {{static_cast<ULONG>(available), SECBUFFER_TOKEN, input},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
    SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 2, out};
    ULONG attributes = 0;
    SECURITY_STATUS status;
    {
      const SharedHandles handles;
      status = InitializeSecurityContextW(&s.credentials, &s.context, s.Target(), kContextRequest,
                                          0, 0, &inDesc, 0, &s.context, &outDesc, &attributes,
                                          nullptr);
    }
    const bool failed = FAILED(status) && status != SEC_E_INCOMPLETE_MESSAGE;
    try {
      // A failure's token is an alert for the server (ISC_RET_EXTENDED_ERROR).
      TakeTokens(out, 2, outgoing, !failed || (attributes & ISC_RET_EXTENDED_ERROR) != 0);
    } catch (const std::bad_alloc&) {
      TakeTokens(out, 2, outgoing, false);
      return s.Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) return 0;  // a record is not complete yet
    if (failed) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);

    const std::size_t unused = in[1].BufferType == SECBUFFER_EXTRA
                                   ? std::min<std::size_t>(in[1].cbBuffer, available)
                                   : 0;
    s.cipherBegin += available - unused;
    if (status == SEC_E_OK) {
      // Whatever followed the handshake is application data for Decrypt.
      const DWORD error = s.FinishHandshake();
      if (error != 0) return s.Fail(error);
      done = true;
      return 0;
    }
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      if (credentialRetries-- == 0) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
      continue;
    }
    if (status != SEC_I_CONTINUE_NEEDED) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
    if (unused == available) return 0;  // nothing taken: wait for more
  }
  return 0;
}

DWORD SchannelClient::State::FinishHandshake() {
  const SharedHandles handles;
  if (QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK ||
      sizes.cbMaximumMessage == 0 || sizes.cbHeader == 0) {
    return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
  }
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesW(&context, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK) {
    protocol = info.dwProtocol;
  }
  if ((protocol & kOldProtocols) != 0) return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;

  PCCERT_CONTEXT certificate = nullptr;
  if (QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) !=
          SEC_E_OK ||
      certificate == nullptr) {
    return ERROR_WINHTTP_SECURE_FAILURE;
  }
  const DWORD verdict = VerifyServerCertificate(certificate, host);
  CertFreeCertificateContext(certificate);
  if (verdict != 0) return verdict;
  handshakeDone = true;
  return 0;
}

DWORD SchannelClient::Encrypt(const std::uint8_t* plain, std::size_t size,
                              std::vector<std::uint8_t>& records) {
  State& s = *state_;
  if (s.broken != 0) return s.broken;
  if (!s.handshakeDone || s.shutDown) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
  if (size == 0) return 0;

  const std::size_t chunk = s.sizes.cbMaximumMessage;
  const std::size_t overhead = s.sizes.cbHeader + s.sizes.cbTrailer;
  const std::size_t count = (size + chunk - 1) / chunk;
  const std::size_t start = records.size();
  try {
    records.resize(start + size + count * overhead);
  } catch (const std::bad_alloc&) {
    return s.Fail(ERROR_NOT_ENOUGH_MEMORY);
  }

  // Each record is built in place: header, plaintext (encrypted where it lies), trailer; the
  // three come back contiguous, so the next record starts right after the trailer's real size.
  std::size_t end = start;
  for (std::size_t offset = 0; offset < size; offset += chunk) {
    const std::size_t length = std::min(chunk, size - offset);
    std::uint8_t* record = records.data() + end;
    std::memcpy(record + s.sizes.cbHeader, plain + offset, length);
    SecBuffer buffers[4] = {
        {s.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
        {static_cast<ULONG>(length), SECBUFFER_DATA, record + s.sizes.cbHeader},
        {s.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + s.sizes.cbHeader + length},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status;
    {
      const SrwGuard lock(s.lock);
      const SharedHandles handles;
      status = EncryptMessage(&s.context, 0, &desc, 0);
    }
    const std::size_t written =
        std::size_t{buffers[0].cbBuffer} + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (status != SEC_E_OK || buffers[0].cbBuffer != s.sizes.cbHeader ||
        buffers[1].cbBuffer != length || written > length + overhead) {
      records.resize(start);
      return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
    }
    end += written;
  }
  records.resize(end);
  return 0;
}

DWORD SchannelClient::Decrypt(std::uint8_t* plain, std::size_t capacity, std::size_t& produced,
                              bool& closed) {
  State& s = *state_;
  produced = 0;
  closed = false;
  if (s.broken != 0) return s.broken;
  if (!s.handshakeDone) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);

  while (produced < capacity) {
    if (s.plainBegin < s.plainEnd) {
      const std::size_t count = std::min(capacity - produced, s.plainEnd - s.plainBegin);
      std::memcpy(plain + produced, s.buffer.data() + s.plainBegin, count);
      produced += count;
      s.plainBegin += count;
      continue;
    }
    if (s.closeSeen) {
      closed = produced == 0;  // the plaintext before the close goes out first
      break;
    }
    const std::size_t available = s.cipherEnd - s.cipherBegin;
    if (available < kRecordHeaderSize) break;
    std::uint8_t* record = s.buffer.data() + s.cipherBegin;
    if (!PlausibleRecordHeader(record)) return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
    const std::size_t recordSize =
        kRecordHeaderSize + ((static_cast<std::size_t>(record[3]) << 8) | record[4]);
    if (available < recordSize) break;  // the rest of this record is still on its way

    // Exactly one record per call, decrypted where it lies.
    SecBuffer buffers[4] = {{static_cast<ULONG>(recordSize), SECBUFFER_DATA, record},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    const std::uint8_t contentType = record[0];
    SECURITY_STATUS status;
    {
      const SrwGuard lock(s.lock);
      const SharedHandles handles;
      status = DecryptMessage(&s.context, &desc, 0, nullptr);
    }
    if (status == SEC_I_CONTEXT_EXPIRED) {  // Schannel's word for the peer's close_notify
      s.cipherBegin += recordSize;
      s.closeSeen = true;
      continue;
    }
    if (status != SEC_E_OK) {
      // SEC_I_RENEGOTIATE included: the server wants to renegotiate, which is refused.
      return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
    }
    s.cipherBegin += recordSize;
    const SecBuffer* data = nullptr;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA) data = &buffer;
    }
    if (data == nullptr || data->cbBuffer == 0) {
      // Wine's schannel reports the close_notify alert as a record without data; an empty
      // application-data record (or a TLS 1.3 ticket) carries nothing.
      if (contentType == kContentAlert) s.closeSeen = true;
      continue;
    }
    const auto* begin = static_cast<const std::uint8_t*>(data->pvBuffer);
    if (begin < record || begin + data->cbBuffer > record + recordSize) {
      return s.Fail(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);  // plaintext outside the record
    }
    s.plainBegin = static_cast<std::size_t>(begin - s.buffer.data());
    s.plainEnd = s.plainBegin + data->cbBuffer;
  }
  return 0;
}

void SchannelClient::Shutdown(std::vector<std::uint8_t>& outgoing) {
  State& s = *state_;
  if (s.broken != 0 || !s.handshakeDone || s.shutDown) return;
  const SrwGuard lock(s.lock);
  const SharedHandles handles;
  s.shutDown = true;
  DWORD token = SCHANNEL_SHUTDOWN;
  SecBuffer control[1] = {{sizeof(token), SECBUFFER_TOKEN, &token}};
  SecBufferDesc controlDesc = {SECBUFFER_VERSION, 1, control};
  if (ApplyControlToken(&s.context, &controlDesc) != SEC_E_OK) return;  // Wine: unsupported
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
  ULONG attributes = 0;
  const SECURITY_STATUS status =
      InitializeSecurityContextW(&s.credentials, &s.context, s.Target(), kContextRequest, 0, 0,
                                 nullptr, 0, &s.context, &outDesc, &attributes, nullptr);
  try {
    TakeTokens(out, 1, outgoing, status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED);
  } catch (const std::bad_alloc&) {
    TakeTokens(out, 1, outgoing, false);
  }
}

DWORD SchannelClient::Protocol() const { return state_->protocol; }

std::size_t SchannelClient::MaximumRecordPlaintext() const {
  return state_->handshakeDone ? state_->sizes.cbMaximumMessage : 0;
}

}  // namespace wsbridge::provider

#endif  // _WIN32
