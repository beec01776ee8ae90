// The inbox: one producer (the worker) writes messages into a chain of blocks, any number of host
// threads take them out, oldest first.
//
// Threads (docs/internals/inbox.md has the layout and the reasons):
// - The writer's fields (writeBlock_, writeOffset_ and the open message) belong to the one
//   producer; it writes a message's bytes past everything committed, without a lock, and makes
//   the message visible by raising waitingCount under inboxLock (release). Only then may a reader
//   touch those bytes, or follow a block's next pointer into them.
// - The reader's fields (readBlock_, readOffset_) are guarded by readLock: one host thread at a
//   time takes a message and copies it into its buffer, while the worker goes on writing.
// - A block the reader has left is handed back through spares_ (slots filled and emptied by
//   atomic exchanges, no lock); the writer takes one from there for its next block, so a steady
//   flow allocates nothing.
// - BridgeState::inbox, the current inbox, changes only with readLock and inboxLock held
//   (ClearInbox, a writer creating the first one); reading it needs either lock.
// - holders_ counts the bridge state and the attached writers; the last one frees the inbox. A
//   writer left behind by a stop may so keep writing into an inbox the host has cleared: its
//   commits see, under inboxLock, that the inbox or the worker's generation is no longer current
//   and drop the message.
// - waitingCount and inboxBytes (in BridgeState) are raised by the writer under inboxLock,
//   lowered by the reader under readLock, zeroed by ClearInbox under both.
#include "bridge/inbox.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "bridge/bridge_state.h"

namespace {

// A block's header; its size bytes follow it in the same allocation.
struct InboxBlock {
  InboxBlock* next;  // set by the writer before any byte in it is committed
  std::size_t size;  // kInboxBlockSize, or kLargeBlockSize for the rest of a large message
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

constexpr std::size_t kCacheLine = 64;

// Blocks kept for reuse: enough for a message of 1 MiB to be written while the one before it is
// read, few enough that an idle connection keeps 1 MiB at most (and one large block).
constexpr std::size_t kSpareBlocks = 4;

// The block a message that has already filled a block's worth (or follows one that did) goes on
// in: its rest is received straight into it in reads that large.
constexpr std::size_t kLargeBlockSize = 2 * 1024 * 1024;
// Large blocks kept for reuse: enough for a host that polls every millisecond or so, which finds
// a few large messages waiting each time; under Wine a fresh large block is a new mapping, and
// one per message halved the rate of 1 MiB messages (measured with one kept).
constexpr std::size_t kLargeSpareBlocks = 3;

InboxBlock* NewBlock(std::size_t size) {
  return new (::operator new(sizeof(InboxBlock) + size)) InboxBlock{nullptr, size};
}

void DeleteBlock(InboxBlock* block) {
  if (block != nullptr) ::operator delete(block);
}

// Frees block and every block after it.
void FreeChain(InboxBlock* block) {
  while (block != nullptr) {
    InboxBlock* next = block->next;
    DeleteBlock(block);
    block = next;
  }
}

}  // namespace

class Inbox {
 public:
  Inbox() : readBlock_(NewBlock(kInboxBlockSize)), writeBlock_(readBlock_) {}
  ~Inbox() {
    FreeChain(readBlock_);
    for (auto& spare : spares_) DeleteBlock(spare.load());
    for (auto& spare : largeSpares_) DeleteBlock(spare.load());
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void Hold() { holders_.fetch_add(1, std::memory_order_relaxed); }
  static void Release(Inbox* inbox) {
    if (inbox->holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete inbox;
  }

  // The writer's side.

  char* ReceiveRoom(std::size_t size, std::size_t* roomSize) {
    if (writeOffset_ == writeBlock_->size) NextBlock();
    const std::size_t header = open_ ? 0 : kMessageHeaderSize;
    if (writeBlock_->size - writeOffset_ < header + size) return nullptr;
    if (roomSize != nullptr) *roomSize = writeBlock_->size - writeOffset_ - header;
    return writeBlock_->bytes() + writeOffset_ + header;
  }

  void KeepReceived(std::size_t size) {
    CheckLength(size);
    if (!open_) {
      // ReceiveRoom left the header's room in front of the bytes.
      headerBlock_ = writeBlock_;
      headerOffset_ = writeOffset_;
      writeOffset_ += kMessageHeaderSize;
      open_ = true;
      length_ = 0;
    }
    writeOffset_ += size;
    length_ += size;
  }

  void Append(const char* bytes, std::size_t size) {
    CheckLength(size);
    Open();
    Write(bytes, size);
    length_ += size;
  }

  // Writes the length in front of the message; returns what the message costs. The message is
  // closed either way: the next bytes start a new one.
  std::size_t Close() {
    Open();
    const std::uint32_t length = static_cast<std::uint32_t>(length_);
    const char* from = reinterpret_cast<const char*>(&length);
    InboxBlock* block = headerBlock_;
    std::size_t offset = headerOffset_;
    for (std::size_t done = 0; done < kMessageHeaderSize;) {
      if (offset == block->size) {
        block = block->next;
        offset = 0;
      }
      const std::size_t run = std::min(kMessageHeaderSize - done, block->size - offset);
      std::memcpy(block->bytes() + offset, from + done, run);
      done += run;
      offset += run;
    }
    open_ = false;
    lastLarge_ = length_ >= kInboxBlockSize;
    NoteClosed(headerBlock_, headerOffset_, 1, InboxCost(length_));
    return InboxCost(length_);
  }

  // Room for whole messages written as they wait (each behind its length) at the write position,
  // in the current block; none while a message is open.
  char* RecordRoom(std::size_t* size) {
    if (open_) return nullptr;
    if (writeOffset_ == writeBlock_->size) NextBlock();
    *size = writeBlock_->size - writeOffset_;
    return writeBlock_->bytes() + writeOffset_;
  }

  // The first bytes of the record room hold count whole messages: they are closed.
  void KeepRecords(std::size_t bytes, std::size_t count) {
    if (count == 0) return;
    NoteClosed(writeBlock_, writeOffset_, count, bytes);
    writeOffset_ += bytes;
  }

  // The messages closed since the last publish, and what they cost; forgotten here (published).
  std::size_t TakeClosed(std::size_t* cost) {
    const std::size_t count = closedCount_;
    *cost = closedCost_;
    closedCount_ = 0;
    closedCost_ = 0;
    return count;
  }

  // Forgets the messages closed since the last publish and the open one, if any, and frees the
  // blocks they alone used: nobody has seen them.
  void DropUnpublished() {
    if (closedCount_ > 0) {
      RewindTo(closedBlock_, closedOffset_);
      closedCount_ = 0;
      closedCost_ = 0;
    } else if (open_) {
      RewindTo(headerBlock_, headerOffset_);
    }
  }

  // Under inboxLock, at each commit: everything before this block is committed, so the writer
  // will never touch it again.
  void MarkCommitted() { committedBlock_ = writeBlock_; }

  // Cleared with the writer still attached (under both locks): the blocks that hold only
  // committed messages are freed at once; the writer's own stay until it lets go.
  void FreeCommittedBlocks() {
    for (auto& spare : spares_) DeleteBlock(spare.exchange(nullptr, std::memory_order_acquire));
    for (auto& spare : largeSpares_) DeleteBlock(spare.exchange(nullptr, std::memory_order_acquire));
    if (committedBlock_ == nullptr) return;
    while (readBlock_ != committedBlock_) {
      InboxBlock* next = readBlock_->next;
      DeleteBlock(readBlock_);
      readBlock_ = next;
    }
    readOffset_ = 0;
  }

  // The reader's side; the caller holds readLock and knows a message is waiting.

  // Copies up to size - 1 bytes of the oldest message into buffer, skips the rest, stores the
  // NUL; returns the bytes copied and sets cost.
  std::size_t Take(char* buffer, std::size_t size, std::size_t* cost) {
    std::uint32_t length = 0;
    Read(reinterpret_cast<char*>(&length), kMessageHeaderSize);
    const std::size_t copied = std::min<std::size_t>(length, size - 1);
    Read(buffer, copied);
    Read(nullptr, length - copied);
    buffer[copied] = '\0';
    *cost = InboxCost(length);
    return copied;
  }

 private:
  // The length field holds 32 bits; a longer message could not be handed to a host anyway.
  void CheckLength(std::size_t more) const {
    if ((open_ ? length_ : 0) + more > UINT32_MAX - kMessageHeaderSize) throw std::bad_alloc();
  }

  // A large block for a message that has filled a block's worth already, or follows one that
  // did (large messages come in runs); a standard one otherwise.
  void NextBlock() {
    const bool large = open_ && (length_ >= kInboxBlockSize || lastLarge_);
    InboxBlock* block = large ? TakeSpare(largeSpares_) : TakeSpare(spares_);
    if (block == nullptr) block = NewBlock(large ? kLargeBlockSize : kInboxBlockSize);
    block->next = nullptr;
    writeBlock_->next = block;
    writeBlock_ = block;
    writeOffset_ = 0;
  }

  void Open() {
    if (open_) return;
    if (writeOffset_ == writeBlock_->size) NextBlock();
    headerBlock_ = writeBlock_;
    headerOffset_ = writeOffset_;
    const char placeholder[kMessageHeaderSize] = {};
    Write(placeholder, kMessageHeaderSize);
    open_ = true;
    length_ = 0;
  }

  void Write(const char* bytes, std::size_t size) {
    while (size > 0) {
      if (writeOffset_ == writeBlock_->size) NextBlock();
      const std::size_t run = std::min(size, writeBlock_->size - writeOffset_);
      std::memcpy(writeBlock_->bytes() + writeOffset_, bytes, run);
      bytes += run;
      size -= run;
      writeOffset_ += run;
    }
  }

  template <std::size_t N>
  static InboxBlock* TakeSpare(std::array<std::atomic<InboxBlock*>, N>& slots) {
    for (auto& spare : slots) {
      if (spare.load(std::memory_order_relaxed) == nullptr) continue;
      InboxBlock* block = spare.exchange(nullptr, std::memory_order_acquire);
      if (block != nullptr) return block;
    }
    return nullptr;
  }

  // Keeps a block the reader has left for the writer's next one of its size, or frees it when
  // enough are kept.
  template <std::size_t N>
  static void KeepOrFree(std::array<std::atomic<InboxBlock*>, N>& slots, InboxBlock* block) {
    for (auto& spare : slots) {
      InboxBlock* empty = nullptr;
      if (spare.compare_exchange_strong(empty, block, std::memory_order_release,
                                        std::memory_order_relaxed)) {
        return;
      }
    }
    DeleteBlock(block);
  }

  void HandBack(InboxBlock* block) {
    if (block->size == kInboxBlockSize) {
      KeepOrFree(spares_, block);
    } else {
      KeepOrFree(largeSpares_, block);
    }
  }

  // Reads size bytes into to, or skips them when to is null, handing back each block it leaves.
  void Read(char* to, std::size_t size) {
    while (size > 0) {
      if (readOffset_ == readBlock_->size) {
        InboxBlock* left = readBlock_;
        readBlock_ = left->next;
        readOffset_ = 0;
        HandBack(left);
      }
      const std::size_t run = std::min(size, readBlock_->size - readOffset_);
      if (to != nullptr) {
        std::memcpy(to, readBlock_->bytes() + readOffset_, run);
        to += run;
      }
      size -= run;
      readOffset_ += run;
    }
  }

  // Back to offset in block (where an unpublished message starts), freeing every block after it.
  void RewindTo(InboxBlock* block, std::size_t offset) {
    FreeChain(block->next);
    block->next = nullptr;
    writeBlock_ = block;
    writeOffset_ = offset;
    open_ = false;
  }

  void NoteClosed(InboxBlock* block, std::size_t offset, std::size_t count, std::size_t cost) {
    if (closedCount_ == 0) {
      closedBlock_ = block;
      closedOffset_ = offset;
    }
    closedCount_ += count;
    closedCost_ += cost;
  }

  std::atomic<int> holders_{1};
  InboxBlock* committedBlock_ = nullptr;  // guarded by inboxLock

  // Guarded by readLock.
  alignas(kCacheLine) InboxBlock* readBlock_;
  std::size_t readOffset_ = 0;

  alignas(kCacheLine) std::array<std::atomic<InboxBlock*>, kSpareBlocks> spares_{};
  std::array<std::atomic<InboxBlock*>, kLargeSpareBlocks> largeSpares_{};

  // The writer's own.
  alignas(kCacheLine) InboxBlock* writeBlock_;
  std::size_t writeOffset_ = 0;
  bool open_ = false;             // a message is being written
  InboxBlock* headerBlock_ = nullptr;  // where its length goes
  std::size_t headerOffset_ = 0;
  std::size_t length_ = 0;
  bool lastLarge_ = false;  // the last message closed filled a block's worth
  // The messages closed and not yet published, and where the first of them starts.
  std::size_t closedCount_ = 0;
  std::size_t closedCost_ = 0;
  InboxBlock* closedBlock_ = nullptr;
  std::size_t closedOffset_ = 0;
};

namespace {

// Detaches the current inbox from the state; the caller holds both locks.
void DetachInboxLocked(BridgeState& state) {
  Inbox* old = state.inbox;
  state.inbox = nullptr;
  state.waitingCount.store(0, std::memory_order_relaxed);
  state.inboxBytes.store(0, std::memory_order_relaxed);
  if (old == nullptr) return;
  old->FreeCommittedBlocks();
  Inbox::Release(old);
}

}  // namespace

InboxWriter::InboxWriter() : InboxWriter(0) { checksGeneration_ = false; }

InboxWriter::InboxWriter(std::uint32_t generation) : generation_(generation) {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> reading(state.readLock);
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  if (state.inbox == nullptr) state.inbox = new Inbox;
  inbox_ = state.inbox;
  inbox_->Hold();
}

InboxWriter::~InboxWriter() {
  inbox_->DropUnpublished();
  Inbox::Release(inbox_);
}

char* InboxWriter::ReceiveRoom(std::size_t size, std::size_t* roomSize) {
  return inbox_->ReceiveRoom(size, roomSize);
}

void InboxWriter::KeepReceived(std::size_t size) { inbox_->KeepReceived(size); }

void InboxWriter::Append(const char* bytes, std::size_t size) { inbox_->Append(bytes, size); }

void InboxWriter::Commit() {
  Close();
  Publish();
}

void InboxWriter::Close() { inbox_->Close(); }

char* InboxWriter::RecordRoom(std::size_t* size) { return inbox_->RecordRoom(size); }

void InboxWriter::KeepRecords(std::size_t bytes, std::size_t count) { inbox_->KeepRecords(bytes, count); }

void InboxWriter::Publish() {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  if (state.inbox != inbox_ || (checksGeneration_ && !WorkerIsCurrent(generation_))) {
    // Cleared meanwhile, or its worker given up on: nobody may see these messages.
    inbox_->DropUnpublished();
    return;
  }
  std::size_t cost = 0;
  const std::size_t count = inbox_->TakeClosed(&cost);
  if (count == 0) return;
  inbox_->MarkCommitted();
  state.inboxBytes.fetch_add(cost, std::memory_order_relaxed);
  state.waitingCount.fetch_add(count, std::memory_order_release);
}

void PushMessage(const std::string& bytes) {
  InboxWriter writer;
  writer.Append(bytes.data(), bytes.size());
  writer.Commit();
}

bool HasMessage() { return Bridge().waitingCount.load(std::memory_order_acquire) != 0; }

int TakeMessageInto(char* buffer, std::size_t size, bool* took) {
  BridgeState& state = Bridge();
  std::size_t copied = 0;
  std::size_t cost = 0;
  std::size_t before = 0;
  {
    std::lock_guard<PlatformMutex> reading(state.readLock);
    if (state.inbox == nullptr || state.waitingCount.load(std::memory_order_acquire) == 0) {
      buffer[0] = '\0';
      if (took != nullptr) *took = false;
      return 0;
    }
    copied = state.inbox->Take(buffer, size, &cost);
    // Both under the lock: a clear (which takes it too) cannot fall between the take and these.
    state.waitingCount.fetch_sub(1, std::memory_order_relaxed);
    before = state.inboxBytes.fetch_sub(cost, std::memory_order_relaxed);
  }
  if (took != nullptr) *took = true;
  if (before > kInboxMarkBytes && before - cost <= kInboxMarkBytes) WakeInboxWaiter();
  return static_cast<int>(copied);
}

void ClearInbox() {
  BridgeState& state = Bridge();
  std::lock_guard<PlatformMutex> reading(state.readLock);
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  DetachInboxLocked(state);
  state.inboxRoom.NotifyAll();
}

void WaitForInboxRoom(std::uint32_t generation) {
  BridgeState& state = Bridge();
  // Only the worker adds to the count, so a value at or under the mark seen here stays so until it
  // pushes again: no lock on the way of a host that keeps up.
  if (state.inboxBytes.load(std::memory_order_relaxed) <= kInboxMarkBytes) return;
  std::unique_lock<PlatformMutex> lock(state.inboxLock);
  while (state.inboxBytes.load(std::memory_order_relaxed) > kInboxMarkBytes &&
         !state.stopRequested.load() && WorkerIsCurrent(generation)) {
    state.inboxRoom.Wait(lock);
  }
}

void WakeInboxWaiter() {
  BridgeState& state = Bridge();
  // Taking the lock orders this after the waiter's check: either it saw the new count or the
  // stop flag, or it is already waiting and gets the notification.
  std::lock_guard<PlatformMutex> lock(state.inboxLock);
  state.inboxRoom.NotifyAll();
}

void ReleaseInboxAtUnload() {
  BridgeState& state = Bridge();
  DetachInboxLocked(state);
}
