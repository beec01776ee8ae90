// The queue of complete received text messages, oldest first, and the mark that bounds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

// One message: the payload bytes of a text message exactly as received, zero bytes included.
using Message = std::string;
using Inbox = std::deque<Message>;

// While the waiting messages hold more than this much memory, the worker takes nothing more from
// the network (see docs/internals/inbox.md). Counted with each message's bookkeeping, so that a
// flood of tiny messages is bounded as well as one of big ones.
constexpr std::size_t kInboxMarkBytes = 64 * 1024 * 1024;

// What one waiting message costs against the mark: its storage and its share of the queue and
// the heap's bookkeeping.
std::size_t InboxCost(const Message& message);

// Appends a copy of bytes at the back. Takes inboxLock.
void PushMessage(const Message& bytes);
// Appends bytes at the back, taking over their storage. Takes inboxLock.
void PushMessage(Message&& bytes);

// The worker's push: dropped when its generation is no longer the current one. Takes inboxLock.
void PushMessage(std::uint32_t generation, Message&& bytes);

// True when a message is waiting. The caller holds inboxLock.
bool HasMessage();

// Removes the oldest message and hands it to the caller; nothing when the inbox is empty.
// Wakes the worker when this brings the inbox back under the mark. The caller holds inboxLock.
std::optional<Message> TakeMessage();

// Removes and frees every waiting message. Takes inboxLock.
void ClearInbox();

// The worker's wait before each receive: returns at once while the inbox is at or under the
// mark, else once the host has read it back under the mark, a stop has been requested or the
// worker of this generation has been given up. Takes inboxLock.
void WaitForInboxRoom(std::uint32_t generation);

// Ends a WaitForInboxRoom in progress; a stop calls it after setting stopRequested and after
// giving a worker up.
// Takes inboxLock.
void WakeInboxWaiter();
