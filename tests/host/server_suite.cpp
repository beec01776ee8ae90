/*
 * Runs a GoogleTest program that needs servers: a listener records the starting test as the
 * current step, which crash and hang reports print.
 */
#include "server_suite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_support.h"

namespace wsb_test {
namespace {

class StepNamer : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    SetStep(std::string(info.test_suite_name()) + "." + info.name());
  }
};

}  // namespace

int RunServerSuite(int argc, char** argv, const char* portVariable, const char* launcher) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new StepNamer);
  // EnvPort gives 0 for unset, malformed and out-of-range values alike, so each of them stops the
  // run.
  if (EnvPort(portVariable) == 0) {
    std::fprintf(stderr, "The test servers are not running (%s is not set): start the tests through %s.\n",
                 portVariable, launcher);
    return 2;
  }
  return RUN_ALL_TESTS();
}

}  // namespace wsb_test
