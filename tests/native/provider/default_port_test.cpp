// Port 0 is the scheme's default port: 80 for ws://, 443 for wss://. Nothing here may listen on
// those, so the check runs in a child of this program inside a network namespace of its own
// (unshare -rn: its own loopback, where port 80 and 443 are free and may be bound).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux_client/posix_provider.h"
#include "platform/platform_api.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kInNamespace = "WSB_PROVIDER_TEST_IN_NETWORK_NAMESPACE";

bool BringUpLoopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

int ListenOn(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Sends a request to 127.0.0.1 with port 0 and tells which of the two listeners the connection
// reached; the request head's Host header names no port for a default port.
void ExpectTheRequestReaches(bool secure, int expected, int other) {
  HINTERNET session = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  HINTERNET connection = WinHttpConnect(session, u"127.0.0.1", 0, 0);
  HINTERNET request = WinHttpOpenRequest(connection, u"GET", u"/", nullptr, nullptr, nullptr,
                                         secure ? WINHTTP_FLAG_SECURE : 0);
  ASSERT_TRUE(request != nullptr);
  ASSERT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0));
  // Nobody answers: the request (or the TLS handshake) ends at the shortened time-out. The
  // listener's backlog has taken the connection meanwhile.
  WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0);
  pollfd waiting[2] = {{expected, POLLIN, 0}, {other, POLLIN, 0}};
  ASSERT_EQ(1, poll(waiting, 2, 5000)) << "no connection reached either port";
  ASSERT_TRUE(waiting[0].revents & POLLIN) << "the connection went to the other scheme's port";
  const int client = accept(expected, nullptr, nullptr);
  ASSERT_GE(client, 0);
  if (!secure) {
    char head[2048] = {};
    const ssize_t n = recv(client, head, sizeof(head) - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(nullptr, std::strstr(head, "\r\nHost: 127.0.0.1\r\n")) << head;
  }
  close(client);
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
}

// The child's part: runs only inside the namespace the test below makes.
TEST(DefaultPortInItsOwnNetwork, PortZeroGoesTo80And443) {
  if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs inside PortZero.IsTheSchemesDefaultPort";
  ASSERT_TRUE(BringUpLoopback());
  const int http = ListenOn(80);
  const int https = ListenOn(443);
  ASSERT_GE(http, 0);
  ASSERT_GE(https, 0);
  auto timeouts = wsbridge::provider::GetProviderTimeouts();
  timeouts.receive = 300ms;
  wsbridge::provider::SetProviderTimeouts(timeouts);
  ExpectTheRequestReaches(false, http, https);
  ExpectTheRequestReaches(true, https, http);
  close(http);
  close(https);
}

TEST(PortZero, IsTheSchemesDefaultPort) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(kInNamespace, "1", 1);
    execlp("unshare", "unshare", "--map-root-user", "--net", self,
           "--gtest_filter=DefaultPortInItsOwnNetwork.*", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the check in a network namespace of its own failed (127: no unshare)";
}

}  // namespace
