// Death tests of stages that print their message to standard output and end
// the run with status -1.
#ifndef CELLSTAT_TEST_EXIT_EXPECT_H
#define CELLSTAT_TEST_EXIT_EXPECT_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

// A death test inspects the child's standard error, so the child's standard
// output is sent there; `text` is the whole expected output, or any matcher
// of a string.
#define EXPECT_EXIT_PRINTING(statement, text)                                                      \
    EXPECT_EXIT(                                                                                   \
        {                                                                                          \
            fflush(stdout);                                                                        \
            dup2(STDERR_FILENO, STDOUT_FILENO);                                                    \
            statement;                                                                             \
        },                                                                                         \
        ::testing::ExitedWithCode(255), ::testing::Matcher<const std::string &>(text))

#endif
