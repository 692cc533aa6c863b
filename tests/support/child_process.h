// A helper program that a test starts and stops by its PID: the virtual PC/SC reader, the
// virtual PN532. Stopping waits, bounded, so that a failing test leaves nothing running.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace child_process {

// Starts args[0] with args and this environment; -1 when it cannot be started.
inline pid_t spawn(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// True, with its wait status, when the child has exited (it is then reaped).
inline bool exited(pid_t pid, int &status) { return pid > 0 && waitpid(pid, &status, WNOHANG) == pid; }

// SIGTERM, then SIGKILL after 2 s; reaps it and sets pid to -1.
inline void stop(pid_t &pid) {
    using namespace std::chrono_literals;
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid = -1;
}

}  // namespace child_process
