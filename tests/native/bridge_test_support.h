// Shared set-up for the bridge's unit tests: a clean bridge and platform for every test, and
// deadline-bound waits on the bridge's observable state.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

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

// A case run once per form of the platform double (fake_platform.h): the bridge's sequences
// against its own providers and against WinHTTP as Windows documents it. FormCase<Case> does the
// same for a table of cases, each run in every form.
class FormTest : public BridgeTest, public ::testing::WithParamInterface<fake::Form> {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    fake::SetForm(GetParam());
  }
};

template <typename Case>
class FormCaseTest : public BridgeTest,
                     public ::testing::WithParamInterface<std::tuple<Case, fake::Form>> {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    fake::SetForm(std::get<1>(this->GetParam()));
  }
  const Case& TheCase() const { return std::get<0>(this->GetParam()); }
  fake::Form TheForm() const { return std::get<1>(this->GetParam()); }
};

inline const auto kEveryForm = ::testing::Values(fake::Form::kProvider, fake::Form::kWindows,
                                                 fake::Form::kWindowsUncancelled,
                                                 fake::Form::kWindowsAsync,
                                                 fake::Form::kWindowsAsyncInline);

inline std::string FormTestName(const ::testing::TestParamInfo<fake::Form>& info) {
  return fake::FormName(info.param);
}

// For a table whose cases have a name.
template <typename Case>
std::string FormCaseName(const ::testing::TestParamInfo<std::tuple<Case, fake::Form>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + fake::FormName(std::get<1>(info.param));
}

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
