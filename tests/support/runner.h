// Runs the built Cellstat executable and captures what a user would see.
#ifndef CELLSTAT_TEST_RUNNER_H
#define CELLSTAT_TEST_RUNNER_H

#include <string>
#include <utility>
#include <vector>

struct RunResult {
    std::string out; // standard output
    int status;      // exit status as the shell sees it (255 for -1)
};

// args exclude the program name; cwd empty means the test's own directory;
// env entries are NAME=VALUE pairs added to the environment.
RunResult runCellstat(const std::vector<std::string> &args, const std::string &cwd = "",
                      const std::vector<std::string> &env = {});

// Runs any command through the shell, capturing standard output.
RunResult runShell(const std::string &command);

#endif
