#include "bridge/connection_worker.h"

#include <cstdio>
#include <memory>
#include <new>

#include "platform/upgrade.h"
#include "platform/websocket_close.h"
#include "platform/websocket_receive.h"

namespace {

constexpr std::size_t kHostTextSize = 128;
constexpr std::size_t kSendRequestTextSize = 256;
constexpr std::size_t kReceiveTextSize = 128;
// How long an ending worker waits for a send in progress before it closes without a close frame.
constexpr std::uint32_t kSendWaitAtEndMs = 250;
// How long a connected worker waits for the host's next call to take its library hold before it
// drops the hold itself (a host that unloaded during the handshake calls no more).
constexpr std::uint32_t kHoldOfferMs = 200;

bool StopRequested() { return Bridge().stopRequested.load(); }

// Owns one WinHTTP handle of the handshake; closes it once unless released.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() { Close(); }

  HINTERNET Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Close() {
    if (handle_ != nullptr) net::WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }
  HINTERNET Release() {
    HINTERNET handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HINTERNET handle_;
};

// The narrow form of host, converted one character at a time so that a cut at maxBytes never
// splits a character.
std::string NarrowHostText(const WideString& host, std::size_t maxBytes) {
  std::string text;
  for (std::size_t i = 0; i < host.size();) {
    int units = 1;
    if (host[i] >= 0xD800 && host[i] <= 0xDBFF && i + 1 < host.size() && host[i + 1] >= 0xDC00 &&
        host[i + 1] <= 0xDFFF) {
      units = 2;
    }
    char bytes[16] = {};
    const int n = WideCharToMultiByte(CP_ACP, 0, host.data() + i, units, bytes,
                                      static_cast<int>(sizeof(bytes)), nullptr, nullptr);
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > maxBytes) break;
    text.append(bytes, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(units);
  }
  return text;
}

// Runs the handshake stages. Returns true with the handles published, or false with the
// stage's text stored and every handle of the attempt closed: the locals that own them go out of
// scope newest first, which is the order of closing each stage requires. A worker given up on
// during its handshake publishes nothing and closes its handles itself.
bool OpenConnection(std::uint32_t generation, const ConnectionSettings& settings,
                    HINTERNET& socketForReceiving) {
  // A stage failed: the handshake is over before its text shows (a stop that sees the text then
  // waits for this worker's end instead of giving it up).
  const auto SetLastErrorText = [generation](const char* text) {
    MarkHandshakeOver(generation);
    SetWorkerErrorText(generation, text);
  };
  BridgeState& state = Bridge();

  InternetHandle session(net::WinHttpOpen(PLATFORM_WIDE("Orvanel_Lumatic/2.0"),
                                     WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    SetLastErrorText("WinHttpOpen failed");
    return false;
  }
  InternetHandle connection(net::WinHttpConnect(
      session.Get(), settings.host.c_str(),
      static_cast<INTERNET_PORT>(static_cast<std::uint32_t>(settings.port) & 0xFFFFu), 0));
  if (!connection) {
    SetLastErrorText("WinHttpConnect failed");
    return false;
  }
  InternetHandle request(net::WinHttpOpenRequest(connection.Get(), PLATFORM_WIDE("GET"),
                                            settings.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            settings.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    SetLastErrorText("WinHttpOpenRequest failed");
    return false;
  }
  if (!net::WinHttpSetOption(request.Get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    SetLastErrorText("WinHttpSetOption WebSocket upgrade failed");
    return false;
  }
  if (!net::WinHttpSendRequest(request.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    const DWORD error = GetLastError();
    SetLastErrorText(SendRequestFailureText(settings.host, error).c_str());
    return false;
  }
  if (!net::WinHttpReceiveResponse(request.Get(), nullptr)) {
    SetLastErrorText("WinHttpReceiveResponse failed");
    return false;
  }
  InternetHandle socket(CompleteWebSocketUpgrade(request.Get()));
  request.Close();
  if (!socket) {
    SetLastErrorText("WinHttpWebSocketCompleteUpgrade failed");
    return false;
  }

  {
    std::lock_guard<PlatformMutex> lock(state.handleLock);
    if (!WorkerIsCurrent(generation)) return false;
    state.handles.sessionHandle = session.Release();
    state.handles.socketHandle = socket.Get();
    state.handles.connectionHandle = connection.Release();
  }
  socketForReceiving = socket.Release();
  return true;
}

// Receives until the server closes, a receive fails or a stop is requested. Each part of a text
// message is received straight into the inbox's block when the block has room for a whole
// receive; else into receiveBuffer, and copied from there once.
// A worker that was given up on stops at its next turn: its handle may be closed by then.
void ReceiveMessages(std::uint32_t generation, HINTERNET socket) {
  BridgeState& state = Bridge();
  InboxWriter inbox(generation);
  std::unique_ptr<char[]> receiveBuffer(new char[kReceiveBufferSize]);  // no zero-fill: received into
  PrepareReceiving(socket);
  bool textOpen = false;  // the last receive brought part of a text message

  for (;;) {
    // A host that does not read holds back the network instead of filling memory: nothing more is
    // received while the inbox is over its mark, and TCP slows the server down.
    WaitForInboxRoom(generation);
    if (state.stopRequested.load() || !WorkerIsCurrent(generation)) break;
    // The receive may fill all the block has left: the rest of a large payload is read from the
    // socket straight into it (the library's own clients), in reads as large as the room. A text
    // message already open goes on in whatever room the block has left; a new one needs room for
    // a whole receive, or goes through receiveBuffer.
    std::size_t roomSize = 0;
    char* const room = inbox.ReceiveRoom(textOpen ? 1 : kReceiveBufferSize, &roomSize);
    char* const target = room != nullptr ? room : receiveBuffer.get();
    const std::size_t capacity = room != nullptr ? roomSize : kReceiveBufferSize;
    DWORD bytesRead = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType = WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE;
    const DWORD error = net::WinHttpWebSocketReceive(socket, target, static_cast<DWORD>(capacity),
                                                &bytesRead, &bufferType);
    if (error != 0) {
      char text[kReceiveTextSize];
      std::snprintf(text, sizeof(text), "WebSocketReceive failed (Error %lu)",
                    static_cast<unsigned long>(error));
      SetWorkerErrorText(generation, text);
      return;
    }
    if (bufferType == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      SetWorkerErrorText(generation, "Server closed WebSocket connection");
      return;
    }
    if (bytesRead > capacity) bytesRead = static_cast<DWORD>(capacity);
    textOpen = bufferType == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;

    // The inbox holds text only: binary payloads are dropped whole (their bytes, received into
    // the room, are simply not kept), so they never end up in front of the next text message.
    switch (bufferType) {
      case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
      case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
        if (bufferType == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE &&
            state.stopRequested.load()) {
          // Once a stop has begun, the close it sends may be reading the same socket (some
          // WinHTTP implementations read the server's close answer on the closing thread while
          // this receive is pending), so the bytes of a message completed now cannot be trusted.
          return;
        }
        if (room != nullptr) {
          inbox.KeepReceived(bytesRead);
        } else {
          inbox.Append(receiveBuffer.get(), bytesRead);
        }
        if (bufferType == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
          inbox.Close();
          // The whole messages that came with it (small ones arrive many per socket read) join
          // it in the same publish: one lock for all of them.
          std::size_t size = 0;
          char* const records = inbox.RecordRoom(&size);
          if (records != nullptr && !state.stopRequested.load() && WorkerIsCurrent(generation)) {
            std::size_t bytes = 0;
            const std::size_t count = ReceiveBufferedTexts(socket, records, size, &bytes);
            inbox.KeepRecords(bytes, count);
          }
          inbox.Publish();
        }
        break;
      default:
        break;
    }
  }
}

// Takes the published handles out of the set, under handleLock; they are the caller's to close
// (CloseTakenHandles) once the lock is released. WinHttpCloseHandle may wait for the loader lock
// (Wine's WinHTTP resolves a delay-loaded import of its TLS code on a connection's first close), and
// an unload that holds the loader lock may be waiting for handleLock: no close under handleLock.
HandleSet TakeConnectionHandles(HandleSet& handles) {
  HandleSet taken = handles;
  handles = HandleSet{};
  return taken;
}

// Closes handles taken out of the set, WebSocket first. No bridge lock may be held.
void CloseTakenHandles(const HandleSet& taken) {
  if (taken.socketHandle != nullptr) net::WinHttpCloseHandle(taken.socketHandle);
  if (taken.connectionHandle != nullptr) net::WinHttpCloseHandle(taken.connectionHandle);
  if (taken.sessionHandle != nullptr) net::WinHttpCloseHandle(taken.sessionHandle);
}

}  // namespace

std::string SendRequestFailureText(const WideString& host, DWORD error) {
  const std::string hostText = NarrowHostText(host, kHostTextSize - 1);
  char text[kSendRequestTextSize];
  std::snprintf(text, sizeof(text), "WinHttpSendRequest to '%s' failed (Error %lu)",
                hostText.c_str(), static_cast<unsigned long>(error));
  return text;
}

namespace {

// The worker's own closing of the published handles: only while they are still its own (a stop
// that gave up on it has closed them already, and they may belong to a new connection now).
// The close frame goes out first, under the connection's send turn; a send (or a stop's close
// frame) blocked in the network keeps the turn, and the handle then closes without one, under it. handleLock is held only to read
// and to take out the handles, never across the close frame's write or a close: a stop may need
// it to cut.
void CloseOwnConnectionHandles(std::uint32_t generation, std::uint32_t connection) {
  BridgeState& state = Bridge();
  if (!WorkerIsCurrent(generation)) return;  // a hint only: checked again under the lock
  // The turn also waits out a stop's close frame still being written on the handle.
  if (TakeSendTurn(connection, SendKind::kClose, kSendWaitAtEndMs)) {
    HINTERNET socket = nullptr;
    {
      std::lock_guard<PlatformMutex> lock(state.handleLock);
      if (WorkerIsCurrent(generation) && state.handles.socketHandle != nullptr &&
          !state.handles.closeFrameSent) {
        socket = state.handles.socketHandle;
        state.handles.closeFrameSent = true;
      }
    }
    if (socket != nullptr) CloseWebSocket(socket);
    GiveBackSendTurn(connection);
  }
  // During an unload the handles are the unloading thread's to close: it holds the loader lock
  // that a close may need, and waits for this thread's end before it closes them.
  if (state.unloading.load()) return;
  HandleSet taken;
  {
    std::lock_guard<PlatformMutex> lock(state.handleLock);
    if (WorkerIsCurrent(generation)) taken = TakeConnectionHandles(state.handles);
  }
  CloseTakenHandles(taken);
}

}  // namespace

void CloseConnectionHandles() {
  BridgeState& state = Bridge();
  HandleSet taken;
  {
    std::lock_guard<PlatformMutex> lock(state.handleLock);
    taken = TakeConnectionHandles(state.handles);
  }
  CloseTakenHandles(taken);
}

void MarkConnecting(void* start) {
  SetWorkerStatus(static_cast<WorkerStart*>(start)->generation, Connecting);
}

void ConnectionWorker(void* start) {
  const std::unique_ptr<WorkerStart> owned(static_cast<WorkerStart*>(start));
  const std::uint32_t generation = owned->generation;
  const std::uint32_t connection = owned->connection;
  bool connected = false;
  try {
    HINTERNET socket = nullptr;
    connected = OpenConnection(generation, owned->settings, socket);
    MarkHandshakeOver(generation);
    if (connected) {
      // Before Connected shows: a host that sees it may unload the library at once. The host's
      // next call into the library (a poll of the status) drops the hold on its own thread.
      OfferLibraryHold();
      AwaitOfferedHoldTaken(kHoldOfferMs, StopRequested);
      SetWorkerStatusAndText(generation, Connected, "Connected");
      ReceiveMessages(generation, socket);
    }
  } catch (...) {
    // Out of memory for a buffer or a message: the connection cannot go on without losing data.
    SetWorkerErrorText(generation, "Out of memory");
  }
  if (connected) {
    CloseOwnConnectionHandles(generation, connection);
    SetWorkerStatus(generation, Disconnected);
  } else {
    // Before Failed shows, for the same reason as before Connected.
    ReleaseLibraryHold();
    SetWorkerStatus(generation, Failed);
  }
}
