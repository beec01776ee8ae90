// The fault suite's test program: crash and hang reports name the running test.
#include <gtest/gtest.h>

#include <cstdio>

#include "test_support.h"

namespace {

class StepNamer : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    wsb_test::SetStep(std::string(info.test_suite_name()) + "." + info.name());
  }
};

}  // namespace

int main(int argc, char** argv) {
  wsb_test::ReportCrashes();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new StepNamer);
  if (wsb_test::EnvPort("WSB_FAULT_PORT") == 0) {
    std::fprintf(stderr, "The fault server is not running: start the tests through tests/faults/run_with_fault_server.\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
