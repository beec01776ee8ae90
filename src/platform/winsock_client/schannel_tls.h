// A TLS client over SSPI/Schannel that works on buffers only: it never touches a socket, so the
// transport keeps the socket, its waits, its deadlines and its cancellation. TLS 1.2 or later;
// the server's certificate is judged by the library itself (schannel_verify.h), because Schannel
// under Wine accepts an untrusted CA and a wrong name.
//
//   SchannelClient tls;
//   DWORD error = tls.Begin(host, outgoing);            // the ClientHello: send it
//   while (!done && error == 0) {
//     recv into tls.ReceiveSpace(capacity); tls.Received(count);   (a stream end: fail)
//     error = tls.Handshake(outgoing, done);          // send outgoing, whatever the result
//   }
//   tls.Encrypt(plain, size, records);                // send records
//   tls.Decrypt(plain, capacity, produced, closed);   // produced == 0 && !closed: recv more
//   tls.Shutdown(outgoing);                           // send outgoing (the close_notify), close
//
// Received ciphertext lives in the engine's own buffer: the transport reads the socket straight
// into ReceiveSpace(), records are decrypted in place there and only the plaintext is copied
// out, so a 1 MiB message costs no allocation per record and one copy of each byte.
//
// Errors are WinHTTP's numbers for the same causes: 12175 (ERROR_WINHTTP_SECURE_FAILURE) for a
// certificate the library rejects, 12157 (ERROR_WINHTTP_SECURE_CHANNEL_ERROR) for any other TLS
// failure (a peer that does not speak TLS, a bad record, an alert, renegotiation), 8
// (ERROR_NOT_ENOUGH_MEMORY) when a buffer could not be had. After an error the engine is broken
// for good: every later call fails the same way, and Shutdown gives nothing to send.
//
// Made for Wine, whose schannel speaks TLS 1.2 (measured: also against servers offering 1.3).
// Schannel on Windows 11 hands a TLS 1.3 server's post-handshake messages (session tickets) to
// DecryptMessage's caller as SEC_I_RENEGOTIATE, which this engine refuses like a renegotiation:
// on Windows itself the DLL keeps WinHTTP.
//
// Threads: one engine per connection.
// - Begin and Handshake run on one thread, before anything else.
// - After the handshake, Encrypt may run on one thread while Decrypt (with ReceiveSpace and
//   Received) runs on another: the receive buffer belongs to the receiving thread alone, and
//   the engine serialises its calls into Schannel with a lock of its own (held for one record
//   at a time, never while the caller waits for the network).
// - Records carry sequence numbers, so they must go out in the order Encrypt made them: the
//   caller holds its send lock across Encrypt and the send of its records (two Encrypt calls at
//   once are safe, but their records would race to the socket). Shutdown is a send.
// - The destructor runs when no other call on this engine is running. It, and Begin, take a
//   process-wide lock exclusively (Wine's schannel handle table, see schannel_tls.cpp): they
//   wait for Schannel calls in flight on other engines, each short (none waits for the network).
//
// Windows only: secur32 and crypt32, both system DLLs.
#pragma once

#if defined(_WIN32)

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wsbridge::provider {

class SchannelClient {
 public:
  SchannelClient();
  ~SchannelClient();
  SchannelClient(const SchannelClient&) = delete;
  SchannelClient& operator=(const SchannelClient&) = delete;

  // Acquires the credentials (TLS 1.2 or later, no automatic certificate check) and puts the
  // ClientHello into outgoing. host is the name the URL gave: a DNS name (sent as SNI and
  // checked against the certificate's names) or an IPv4/IPv6 literal, brackets allowed (no SNI;
  // checked against the certificate's IP-address names). 0 or an error.
  DWORD Begin(const std::string& host, std::vector<std::uint8_t>& outgoing);

  // Where the transport puts the bytes it receives: capacity bytes at the returned pointer
  // (64 KiB or more unless memory ran out: 0 then, and the next Handshake or Decrypt says so).
  // Received(count) then says how many it put there. Ask when Handshake or Decrypt wants more:
  // asked while whole records still wait, the buffer has to grow.
  std::uint8_t* ReceiveSpace(std::size_t& capacity);
  void Received(std::size_t count);

  // Takes in what was received so far. The bytes to send are appended to outgoing (maybe none;
  // send them even with an error, they may be an alert). done becomes true once the handshake is
  // complete and the server's certificate accepted; bytes after the handshake stay for
  // Decrypt. 0 with done false: receive more. Else an error (12175, 12157).
  DWORD Handshake(std::vector<std::uint8_t>& outgoing, bool& done);

  // Encrypts plain into records (appended to records), split at the session's largest record.
  // 0 or an error.
  DWORD Encrypt(const std::uint8_t* plain, std::size_t size, std::vector<std::uint8_t>& records);

  // Decrypts the whole records received so far into plain, at most capacity bytes; what does
  // not fit is kept for the next call, a partial record waits for its remaining bytes.
  // produced == 0 with closed false: receive more. closed becomes true (with 0) once the
  // server's close_notify was read and all plaintext before it handed out.
  DWORD Decrypt(std::uint8_t* plain, std::size_t capacity, std::size_t& produced, bool& closed);

  // Appends the close_notify alert to send before closing the socket (one record; Wine 8's
  // schannel makes it too). Best effort: nothing when the engine is broken or Schannel refuses.
  // Nothing can be encrypted afterwards.
  void Shutdown(std::vector<std::uint8_t>& outgoing);

  // After the handshake: the negotiated protocol (SP_PROT_* of SECPKG_ATTR_CONNECTION_INFO, 0
  // when Schannel does not say) and the largest plaintext one record carries.
  DWORD Protocol() const;
  std::size_t MaximumRecordPlaintext() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wsbridge::provider

#endif  // _WIN32
