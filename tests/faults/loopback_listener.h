// A TCP listener on 127.0.0.1 at a port of the system's choosing, for servers that a test plays
// by hand, over POSIX sockets or Winsock. Every wait is bounded.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>

namespace wsb_test {

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(Socket socket) { closesocket(socket); }
inline int PollSockets(WSAPOLLFD* sockets, unsigned long count, int timeoutMs) {
  return WSAPoll(sockets, count, timeoutMs);
}
using PollEntry = WSAPOLLFD;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a broken connection
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
inline void CloseSocket(Socket socket) { close(socket); }
inline int PollSockets(pollfd* sockets, nfds_t count, int timeoutMs) { return poll(sockets, count, timeoutMs); }
using PollEntry = pollfd;
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// True once socket is readable (or has hung up) before end.
inline bool ReadableBefore(Socket socket, std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  PollEntry waiting{};
  waiting.fd = socket;
  waiting.events = POLLIN;
  return PollSockets(&waiting, 1, static_cast<int>(left)) == 1;
}

class LoopbackListener {
 public:
  LoopbackListener() {
#if defined(_WIN32)
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ == kNoSocket) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(socket_, 8) != 0) return;
    socklen_t size = sizeof(address);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    if (socket_ != kNoSocket) CloseSocket(socket_);
#if defined(_WIN32)
    if (started_) WSACleanup();
#endif
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // 0 when the listener could not be set up.
  int Port() const { return port_; }

  // The next connection (the caller's to close), or kNoSocket when none came before end.
  Socket Accept(std::chrono::steady_clock::time_point end) {
    if (!ReadableBefore(socket_, end)) return kNoSocket;
    return accept(socket_, nullptr, nullptr);
  }

 private:
  Socket socket_ = kNoSocket;
  int port_ = 0;
#if defined(_WIN32)
  bool started_ = false;
#endif
};

}  // namespace wsb_test
