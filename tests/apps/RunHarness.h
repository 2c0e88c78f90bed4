// SPDX-License-Identifier: MIT
// Starting the korvane-seq-run program as its user would, for the end-to-end tests: a
// scratch folder per test, the program with its standard output and error in files
// there, and its end waited for with a limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane_run {

inline std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

inline std::string Example(const std::string& name) {
    return std::string(KORVANE_EXAMPLES_DIR) + "/" + name;
}

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// A temporary folder for one test, removed with what is in it.
class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/korvane-run-e2e-XXXXXX";
        if (mkdtemp(pattern)) dir = pattern;
    }
    ~Scratch() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }
    std::string dir;
};

// Starts the program with stdout and stderr into files of `scratch`.
// Standard input is `input`, or /dev/null when -1 (never the terminal the tests run in).
inline pid_t Start(const Scratch& scratch, const std::vector<std::string>& args, int input = -1) {
    const std::string out = scratch.Path("stdout"), err = scratch.Path("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(input >= 0 ? input : open("/dev/null", O_RDONLY), 0);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv{const_cast<char*>(KORVANE_SEQ_RUN)};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(KORVANE_SEQ_RUN, argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the program, killing it after `limit`.
inline Outcome Finish(const Scratch& scratch, pid_t pid,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "korvane-seq-run did not end within " << limit.count() << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = Read(scratch.Path("stdout"));
    outcome.err = Read(scratch.Path("stderr"));
    return outcome;
}

// A program under way that a failed assertion must not leave running: killed at the end
// of the scope unless Finish took it over (Finish(scratch, running.Release())).
class Running {
public:
    explicit Running(pid_t pid) : pid(pid) {}
    ~Running() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    pid_t Pid() const { return pid; }
    pid_t Release() {
        const pid_t released = pid;
        pid = -1;
        return released;
    }

private:
    pid_t pid;
};

// Waits until the file at `path` holds `text`; false when `limit` passed first.
inline bool WaitForText(const std::string& path, const std::string& text,
                        std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Read(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline Outcome RunProgramTo(const Scratch& scratch, const std::vector<std::string>& args) {
    return Finish(scratch, Start(scratch, args));
}

}  // namespace korvane_run
