// What the protocol code needs from any transport under it: deadlines, and the outcome of one
// I/O step with the WinHTTP error number it stands for.
#pragma once

#include <chrono>

#include "platform/platform_api.h"

namespace wsbridge::provider {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline DeadlineAfter(std::chrono::milliseconds duration) { return Clock::now() + duration; }

enum class IoResult {
  kOk,
  kClosed,      // the peer ended the stream (TCP FIN, or TLS close_notify)
  kReset,       // the connection broke (reset, or a write to a closed connection)
  kCancelled,   // the cancel latch was set
  kTimedOut,    // the deadline passed
  kTlsFailure,  // a TLS protocol error
};

// The WinHTTP error number for a failed I/O step.
inline DWORD ErrorForIo(IoResult result) {
  switch (result) {
    case IoResult::kOk:
      return 0;
    case IoResult::kClosed:
    case IoResult::kReset:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case IoResult::kCancelled:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    case IoResult::kTimedOut:
      return ERROR_WINHTTP_TIMEOUT;
    case IoResult::kTlsFailure:
      return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
  }
  return ERROR_WINHTTP_CONNECTION_ERROR;
}

}  // namespace wsbridge::provider
