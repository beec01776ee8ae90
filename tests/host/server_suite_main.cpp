// The test program of a suite that talks to test servers. The build names the environment
// variable the suite's launcher sets (WSB_SUITE_PORT_VARIABLE) and the launcher
// (WSB_SUITE_LAUNCHER).
#include "server_suite.h"
#include "test_support.h"

int main(int argc, char** argv) {
  wsb_test::ReportCrashes();
  return wsb_test::RunServerSuite(argc, argv, WSB_SUITE_PORT_VARIABLE, WSB_SUITE_LAUNCHER);
}
