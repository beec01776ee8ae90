// The seam under the protocol code (HTTP head, upgrade, frames, close rules, keep-alive, proxy
// tunnel): one Transport class per socket layer, each with the same members and the same thread
// rules. The shared library runs over POSIX sockets and OpenSSL; the DLL's own client (used under
// Wine) over Winsock and Schannel.
//
// The WinHTTP-named functions the protocol code defines are the platform's names themselves for
// the shared library. In the DLL those names belong to WinHTTP, so the same definitions are placed
// in their own namespace there (see platform/winsock_client/winsock_client.h).
#pragma once

#if defined(_WIN32)
#include "platform/winsock_client/winsock_client.h"
#include "platform/winsock_client/winsock_transport.h"
#define WSBRIDGE_CLIENT_API_BEGIN namespace wsbridge::winsock_client {
#define WSBRIDGE_CLIENT_API_END }
#else
#include "platform/linux_client/posix_provider_socket.h"
#define WSBRIDGE_CLIENT_API_BEGIN
#define WSBRIDGE_CLIENT_API_END
#endif
