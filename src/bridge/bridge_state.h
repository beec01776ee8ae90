// The one process-wide record of the bridge's state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>  // std::lock_guard over PlatformMutex
#include <string>

#include "bridge/inbox.h"
#include "bridge/outgoing_text.h"
#include "platform/platform_api.h"
#include "platform/platform_mutex.h"
#include "platform/worker_thread.h"

enum ConnectionStatus : std::int32_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Failed = 3,
};

using WideString = std::basic_string<WCHAR>;

struct ConnectionSettings {
  WideString host;
  WideString path;
  std::int32_t port = 443;  // the low 16 bits are the TCP port
  bool secure = true;
};

struct HandleSet {
  HINTERNET socketHandle = nullptr;
  HINTERNET connectionHandle = nullptr;
  HINTERNET sessionHandle = nullptr;
  bool closeFrameSent = false;  // the socket's close frame is out: it is sent once
};

constexpr std::size_t kLastErrorTextSize = 512;

// Member order is construction order; destruction runs in reverse.
struct BridgeState {
  WorkerThread worker;
  PlatformMutex inboxLock;
  // Held by the host thread taking a message, for the take and its copy; never by the worker
  // while it receives (see docs/internals/inbox.md).
  PlatformMutex readLock;
  Inbox* inbox = nullptr;  // the current connection's messages; written under both locks
  // How many messages wait, and what they cost (InboxCost): raised by the worker under inboxLock,
  // lowered by the reader under readLock, so WsHasMessages and the worker's check before each
  // receive are single loads. On a line of their own, away from the locks.
  alignas(64) std::atomic<std::size_t> waitingCount{0};
  std::atomic<std::size_t> inboxBytes{0};
  alignas(64) PlatformCondition inboxRoom;  // the worker waits on it, under inboxLock, while over the mark
  // The send turn: one send at a time on a connection (a host's message, a close frame), so that
  // frames never interleave. sendLock guards the turn and is held only to take it or give it
  // back, never across a network call: a call that never returns keeps the turn of its own
  // connection only, and the next connection has turns of its own.
  PlatformMutex sendLock;
  PlatformCondition sendTurnFreed;
  bool sendTurnTaken = false;             // guarded by sendLock
  std::uint32_t sendTurnConnection = 0;   // guarded by sendLock: the connection whose turn it is
  // The UTF-8 buffer kept from one message to the next: a send takes it when no other send has it
  // (sendTextTaken false to true), converts into it and gives it back once the send has returned;
  // a send that finds it taken converts into a buffer of its own.
  std::atomic<bool> sendTextTaken{false};
  Utf8Text sendText;  // owned by the send that took it
  // The host's current connection: changed by every WsConnect, read without a lock.
  std::atomic<std::uint32_t> connection{0};
  // The thread that writes the close frames of stops (close_frame_sender.h); set and cleared by
  // host threads only.
  WorkerThread closerThread;
  struct CloseFrameSender* closer = nullptr;
  PlatformMutex handleLock;
  ConnectionSettings settings;
  HandleSet handles;
  char lastErrorText[kLastErrorTextSize] = {};  // guarded by inboxLock
  std::atomic<bool> stopRequested{false};
  std::atomic<std::int32_t> status{Disconnected};
  // The connection whose worker owns the host's state. A stop that gives up on a worker changes
  // it; that worker's writes are then refused (see docs/internals/threads-and-unload.md).
  std::atomic<std::uint32_t> generation{0};
  // The current worker's handshake has ended (either way): a stop waits for such a worker to end
  // instead of giving it up. Set by the worker under inboxLock, cleared by WsConnect.
  std::atomic<bool> handshakeOver{false};
  // An unload is stopping the connection: the worker then leaves its published handles for the
  // unloading thread to close (see CloseOwnConnectionHandles). Set and cleared by the unload.
  std::atomic<bool> unloading{false};
};

BridgeState& Bridge();

// Every status change is an exchange with sequentially consistent ordering.
void SetStatus(ConnectionStatus status);

// Stores text as the last error text, cut at kLastErrorTextSize - 1 characters. Takes inboxLock.
void SetLastErrorText(const char* text);

// True while the worker started with this generation still owns the host's state. Read it under
// the lock that guards what it protects, or as a hint to stop early.
bool WorkerIsCurrent(std::uint32_t generation);

// The worker's writes: each takes inboxLock and is dropped when the worker's generation is no
// longer the current one. True when it was made.
bool SetWorkerStatus(std::uint32_t generation, ConnectionStatus status);
bool SetWorkerErrorText(std::uint32_t generation, const char* text);
// Both in one critical section: a host that sees the status reads the text that goes with it.
bool SetWorkerStatusAndText(std::uint32_t generation, ConnectionStatus status, const char* text);
bool MarkHandshakeOver(std::uint32_t generation);

// Disowns the running worker: from the return on, none of its writes reaches the host's state.
void DisownWorker();

// No time limit for TakeSendTurn.
constexpr std::uint32_t kWaitWithoutLimit = 0xFFFFFFFFu;

// Who asks for a send turn: a host's message gives up once a stop has been requested; the close
// frames (the stop's and the ending worker's) are what a stop sends.
enum class SendKind { kMessage, kClose };

// Takes the send turn of connection, waiting at most timeoutMs while another send of the same
// connection has it. False when the time is up, connection is no longer the host's current one,
// or (for a message) a stop has been requested: nothing may be sent then.
bool TakeSendTurn(std::uint32_t connection, SendKind kind, std::uint32_t timeoutMs);

// Gives back a turn that TakeSendTurn gave. Once a new connection has taken turns of its own,
// giving back an old one changes nothing.
void GiveBackSendTurn(std::uint32_t connection);

// Wakes every thread waiting for a turn, so that it sees a stop or a new connection.
void WakeSendTurnWaiters();

// Destroys the state at unload, in the reverse order of construction. Only once no worker runs:
// where one could not be ended, the state is left in place for it instead.
void DestroyBridgeState();
