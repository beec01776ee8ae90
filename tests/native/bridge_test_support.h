// Shared set-up for the bridge's unit tests: a clean bridge and platform for every test, and
// deadline-bound waits on the bridge's observable state.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_platform.h"
#include "orvanel_wsbridge32.h"
#include "waits.h"

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Connects to a scripted server and waits until the worker reports Connected.
  void ConnectAndWait();
};

bool StatusBecomes(int status);

// The kernel's id of the calling thread, and whether the thread with that id is asleep in the
// kernel (a lock, a condition, a join) or has ended: how a test knows another thread has reached a
// wait or gone past it.
int CurrentThreadId();
bool ThreadWaitsOrHasEnded(int threadId);
// Polls ThreadWaitsOrHasEnded with a generous deadline.
bool ThreadComesToAWait(int threadId);

std::string LastErrorText();
// Reads the next message with a buffer of bufferSize bytes; returns the text left in the buffer.
std::string ReadMessage(int bufferSize = 1 << 22);
