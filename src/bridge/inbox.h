// The queue of complete received text messages, oldest first, and the mark that bounds it.
// Layout and locking: docs/internals/inbox.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// While the waiting messages hold more than this much memory, the worker takes nothing more from
// the network (see docs/internals/inbox.md). Counted with each message's bookkeeping, so that a
// flood of tiny messages is bounded as well as one of big ones.
constexpr std::size_t kInboxMarkBytes = 64 * 1024 * 1024;

// The messages wait in blocks of this size, packed one after another, each behind its length.
constexpr std::size_t kInboxBlockSize = 256 * 1024;
constexpr std::size_t kMessageHeaderSize = 4;

// What one waiting message of this many bytes costs against the mark: exactly what it takes of
// the blocks, its length field and its bytes.
constexpr std::size_t InboxCost(std::size_t length) { return kMessageHeaderSize + length; }

// One connection's messages: the storage the worker writes into and the host reads from.
// Defined in inbox.cpp; the bridge state holds the current one.
class Inbox;

// The producer's side of the current inbox: the one thread that writes messages into it (the
// worker, or a test with no worker running). A message is written in parts, straight into the
// blocks, and becomes visible to the host whole at Commit.
class InboxWriter {
 public:
  // Attaches to the current inbox, creating it when there is none. Takes both inbox locks.
  // Throws std::bad_alloc when it cannot be created. The worker passes its generation: its
  // commits are dropped once a stop has given it up.
  InboxWriter();
  explicit InboxWriter(std::uint32_t generation);
  ~InboxWriter();
  InboxWriter(const InboxWriter&) = delete;
  InboxWriter& operator=(const InboxWriter&) = delete;

  // Where the next part of the message may be received in place: at least size contiguous bytes
  // of the current block (*roomSize, when given, says how many: all the block has left), or
  // nullptr when the block has less room left (receive elsewhere and Append).
  char* ReceiveRoom(std::size_t size, std::size_t* roomSize = nullptr);
  // The next part was received into the room ReceiveRoom gave: its first size bytes are kept.
  void KeepReceived(std::size_t size);
  // Copies the next part of the message into the blocks. Throws std::bad_alloc.
  void Append(const char* bytes, std::size_t size);
  // The message is complete: it joins the inbox after the ones before it. Takes inboxLock. The
  // message is dropped when the host has cleared the inbox since this writer attached, or when
  // the worker's generation is no longer the current one. Close, then Publish.
  void Commit();

  // In steps, for several messages under one lock: Close ends the open message (an empty one
  // when none is open); RecordRoom and KeepRecords add whole messages after it; Publish makes
  // every message closed since the last Publish visible at once, with Commit's checks. Nothing
  // closed is visible before Publish, and what the writer has not published when it goes is
  // dropped.
  void Close();
  // Where whole messages may be written as they wait in the blocks, each behind its length
  // (kMessageHeaderSize bytes, the machine's byte order): *size contiguous bytes of the current
  // block. Null while a message is open.
  char* RecordRoom(std::size_t* size);
  // The first bytes of that room hold count such messages.
  void KeepRecords(std::size_t bytes, std::size_t count);
  void Publish();

 private:
  Inbox* inbox_ = nullptr;
  std::uint32_t generation_ = 0;
  bool checksGeneration_ = true;
};

// Appends a copy of bytes as one message. Takes inboxLock. Only where no worker writes.
void PushMessage(const std::string& bytes);

// True when a message is waiting. One atomic load, no lock.
bool HasMessage();

// Takes the oldest message out whole: copies as much of it as fits in buffer (size - 1 bytes at
// most) followed by a NUL, drops the rest, returns the number of bytes copied. When none is
// waiting, stores just the NUL and returns 0; took says which of the two it was. size > 0.
// Takes readLock, and inboxLock only to wake the worker when this brings the inbox back under
// the mark.
int TakeMessageInto(char* buffer, std::size_t size, bool* took = nullptr);

// Removes and frees every waiting message; the worker's further messages are dropped, and the
// next writer starts a new inbox. Takes readLock and inboxLock.
void ClearInbox();

// The worker's wait before each receive: returns at once while the inbox is at or under the
// mark, else once the host has read it back under the mark, a stop has been requested or the
// worker of this generation has been given up. Takes inboxLock.
void WaitForInboxRoom(std::uint32_t generation);

// Ends a WaitForInboxRoom in progress; a stop calls it after setting stopRequested and after
// giving a worker up.
// Takes inboxLock.
void WakeInboxWaiter();

// Frees the current inbox at unload (no reader or worker left). Takes no lock.
void ReleaseInboxAtUnload();
