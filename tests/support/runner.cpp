/*
 * Runs the Cellstat executable, whose path is compiled in as CELLSTAT_BIN, or any shell command,
 * and returns its standard output with its exit status. runCellstat forks, points the child's
 * standard output at a pipe, optionally changes directory and adds environment entries, then execs
 * the binary. The parent reads the pipe to end of file before waiting, so a child that writes more
 * than a pipe holds cannot stall.
 */
#include "runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

std::string drain(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// A child killed by signal 9 gives 137, as a shell reports it.
int statusOf(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

} // namespace

RunResult runCellstat(const std::vector<std::string> &args, const std::string &cwd,
                      const std::vector<std::string> &env)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(CELLSTAT_BIN));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(CELLSTAT_BIN, argv.data());
        _exit(127);
    }
    // The parent must close its write end, or drain never reaches end of file.
    close(fds[1]);
    RunResult result;
    result.out = drain(fds[0]);
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = statusOf(wstatus);
    return result;
}

RunResult runShell(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        throw std::runtime_error("popen failed: " + command);
    RunResult result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        result.out.append(buf, n);
    result.status = statusOf(pclose(p));
    return result;
}
