// Running a test suite that talks to test servers.
#pragma once

namespace wsb_test {

// Runs the suite's tests with crash and hang reports naming the running test. Refuses (2) when
// portVariable, which the suite's launcher sets, is missing.
int RunServerSuite(int argc, char** argv, const char* portVariable, const char* launcher);

}  // namespace wsb_test
