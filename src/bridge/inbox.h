// The queue of complete received text messages, oldest first.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

// One message: the payload bytes of a text message exactly as received, zero bytes included.
using Message = std::string;
using Inbox = std::deque<Message>;

// Appends a copy of bytes at the back. Takes inboxLock.
void PushMessage(const Message& bytes);
// Appends bytes at the back, taking over their storage. Takes inboxLock.
void PushMessage(Message&& bytes);

// The worker's push: dropped when its generation is no longer the current one. Takes inboxLock.
void PushMessage(std::uint32_t generation, Message&& bytes);

// True when a message is waiting. The caller holds inboxLock.
bool HasMessage();

// Removes the oldest message and hands it to the caller; nothing when the inbox is empty.
// The caller holds inboxLock.
std::optional<Message> TakeMessage();

// Removes and frees every waiting message. Takes inboxLock.
void ClearInbox();
