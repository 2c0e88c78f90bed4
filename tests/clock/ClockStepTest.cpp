// Wall-clock steps during a run, as when a time service corrects the PC's clock: the test
// starts ClockStepProgram under libfaketime (the steady clock left alone) and changes the
// wall clock's offset through libfaketime's timestamp file while a 200 ms grid or a 1 s
// tempo runs. Slots must keep their spacing and the tempo its length on the steady clock.
// The program runs in a child process so that the test program's own clock is untouched.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
typedef std::chrono::steady_clock SteadyClock;

// Longer than any case takes, also when the library follows the wall clock.
const milliseconds childDeadline(20000);
// The grid's interval and slots, as ClockStepProgram runs them.
const long long intervalMs = 200;
const size_t slots = 8;
// How far a slot or the tempo may end late on a busy machine.
const long long lateMs = 600;

// libfaketime's timestamp file, rewritten whole (by a rename) so that the program never
// reads it half written.
class TimestampFile {
public:
    TimestampFile() {
        std::string pattern = ::testing::TempDir() + "faketimeXXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd >= 0) {
            close(fd);
            path = name.data();
        }
    }
    ~TimestampFile() {
        if (!path.empty()) {
            std::remove(path.c_str());
        }
    }
    TimestampFile(const TimestampFile&) = delete;
    TimestampFile& operator=(const TimestampFile&) = delete;

    bool Write(const std::string& offset) const {
        const std::string next = path + ".next";
        {
            std::ofstream file(next);
            file << offset << "\n";
            if (!file.flush()) {
                return false;
            }
        }
        return std::rename(next.c_str(), path.c_str()) == 0;
    }

    std::string path;
};

// The environment of the program: this one's, with libfaketime preloaded and reading the
// timestamp file on every clock reading, the steady clock not faked.
std::vector<std::string> FakedEnvironment(const std::string& timestampFile) {
    std::vector<std::string> variables;
    std::string asanOptions = "verify_asan_link_order=0";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("ASAN_OPTIONS=", 0) == 0) {
            asanOptions.insert(0, variable.substr(13) + ":");
        } else if (variable.rfind("LD_PRELOAD=", 0) != 0 && variable.rfind("FAKETIME", 0) != 0) {
            variables.push_back(variable);
        }
    }
    variables.push_back("ASAN_OPTIONS=" + asanOptions);
    variables.push_back(std::string("LD_PRELOAD=") + FAKETIME_LIBRARY);
    variables.push_back("DONT_FAKE_MONOTONIC=1");
    variables.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    variables.push_back("FAKETIME_NO_CACHE=1");
    variables.push_back("FAKETIME_TIMESTAMP_FILE=" + timestampFile);
    return variables;
}

// ClockStepProgram in a child process, its stdin and stdout on pipes. Killed by its id if
// it is still running when the object goes.
class Program {
public:
    Program(const std::string& mode, const std::vector<std::string>& environment) {
        int input[2];
        int output[2];
        if (pipe(input) != 0 || pipe(output) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        for (const int fd : {input[0], input[1], output[0], output[1]}) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
        std::vector<std::string> arguments{CLOCK_STEP_PROGRAM, mode};
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> variables = environment;
        std::vector<char*> envp;
        envp.reserve(variables.size() + 1);
        for (std::string& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        if (posix_spawn(&pid, CLOCK_STEP_PROGRAM, &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        toChild = input[1];
        fromChild = output[0];
    }
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            Wait();
        }
        for (const int fd : {toChild, fromChild}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return pid > 0; }

    // The next line of output; false at its end or once `deadline` has passed.
    bool ReadLine(std::string& line, SteadyClock::time_point deadline) {
        for (;;) {
            const size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
            pollfd readable{fromChild, POLLIN, 0};
            if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            char chunk[256];
            const ssize_t got = read(fromChild, chunk, sizeof chunk);
            if (got <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<size_t>(got));
        }
    }
    void WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        const ssize_t written = write(toChild, text.data(), text.size());
        static_cast<void>(written);
    }
    // The exit status, or -1 when the program did not exit normally.
    int Wait() {
        int status = 0;
        const pid_t waited = waitpid(pid, &status, 0);
        pid = -1;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    std::string buffer;
};

struct ClockCase {
    const char* mode;  // "grid" or "tempo"
    int stepSeconds;   // the wall clock's new offset
};

const ClockCase clockCases[] = {
    // After the third slot's step has begun.
    {"grid", 10},
    {"grid", -3},
    // About 300 ms into the wait.
    {"tempo", -3},
    {"tempo", 10},
};

// The offset as libfaketime reads it: "+10", "-3".
std::string OffsetText(int seconds) {
    return (seconds < 0 ? "" : "+") + std::to_string(seconds);
}

// What the program printed, by item.
struct Report {
    std::vector<long long> offsets;
    std::vector<long long> slotTimes;
    long long begin = 0;
    long long length = -1;
    std::string other;
};

void Parse(const std::string& line, Report& report) {
    std::istringstream words(line);
    std::string item;
    long long value = 0;
    words >> item >> value;
    if (item == "offset") {
        report.offsets.push_back(value);
    } else if (item == "slot") {
        report.slotTimes.push_back(value);
    } else if (item == "begin") {
        report.begin = value;
    } else if (item == "length") {
        report.length = value;
    } else {
        report.other += line + "\n";
    }
}

// Runs the program and steps its wall clock at the moment the case names.
Report RunCase(const ClockCase& row, int& status) {
    Report report;
    TimestampFile timestamps;
    status = -1;
    if (timestamps.path.empty() || !timestamps.Write("+0")) {
        ADD_FAILURE() << "cannot write libfaketime's timestamp file";
        return report;
    }
    Program program(row.mode, FakedEnvironment(timestamps.path));
    if (!program.Started()) {
        ADD_FAILURE() << "cannot start " << CLOCK_STEP_PROGRAM;
        return report;
    }
    const auto deadline = SteadyClock::now() + childDeadline;
    std::string line;
    while (program.ReadLine(line, deadline)) {
        if (line == "third") {
            EXPECT_TRUE(timestamps.Write(OffsetText(row.stepSeconds)));
            program.WriteLine("go");
        } else if (line == "tempo") {
            std::this_thread::sleep_for(milliseconds(300));
            EXPECT_TRUE(timestamps.Write(OffsetText(row.stepSeconds)));
        } else {
            Parse(line, report);
        }
    }
    EXPECT_LT(SteadyClock::now(), deadline) << "the program did not end in time";
    status = program.Wait();
    return report;
}

long long Milliseconds(long long nanoseconds) {
    return nanoseconds / 1000000;
}

void PrintTo(const ClockCase& row, std::ostream* out) {
    *out << row.mode << " stepped " << OffsetText(row.stepSeconds) << " s";
}

class ClockStepTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockStepTest, SlotsAndWaitsKeepRealTime) {
    std::ifstream library(FAKETIME_LIBRARY);
    ASSERT_TRUE(library.good()) << "libfaketime is missing (" << FAKETIME_LIBRARY
                                << "): install Debian's faketime package";
    const ClockCase& row = GetParam();
    int status = -1;
    const Report report = RunCase(row, status);
    ASSERT_EQ(0, status) << "the program failed:\n" << report.other;
    // libfaketime took effect: the wall clock moved by the step against the steady one.
    ASSERT_EQ(2u, report.offsets.size()) << report.other;
    const long long moved = Milliseconds(report.offsets[1] - report.offsets[0]);
    ASSERT_NEAR(row.stepSeconds * 1000, moved, 500)
        << "the wall clock was not stepped: is libfaketime usable here?";
    std::ostringstream figures;
    if (std::string(row.mode) == "grid") {
        ASSERT_EQ(slots, report.slotTimes.size());
        figures << "gaps (ms):";
        for (size_t slot = 0; slot < slots; ++slot) {
            const long long t = report.slotTimes[slot];
            // Never early: slot k is due (k + 1) intervals after the grid's Begin.
            EXPECT_GE(Milliseconds(t - report.begin), static_cast<long long>(slot + 1) * intervalMs)
                << "slot " << slot << " came early";
            if (slot > 0) {
                const long long gap = t - report.slotTimes[slot - 1];
                EXPECT_LE(Milliseconds(gap), intervalMs + lateMs) << "gap before slot " << slot;
                figures << " " << static_cast<double>(gap) / 1e6;
            }
        }
    } else {
        EXPECT_GE(Milliseconds(report.length), 1000) << "the tempo ended early";
        EXPECT_LE(Milliseconds(report.length), 2500) << "the tempo ended late";
        figures << "tempo length (ms): " << static_cast<double>(report.length) / 1e6;
    }
    std::cout << row.mode << " stepped " << OffsetText(row.stepSeconds) << " s: " << figures.str()
              << std::endl;
}

INSTANTIATE_TEST_SUITE_P(WallClock, ClockStepTest, ::testing::ValuesIn(clockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& info) {
                             return std::string(info.param.mode) +
                                    (info.param.stepSeconds < 0 ? "Back" : "Forward") +
                                    std::to_string(std::abs(info.param.stepSeconds)) + "s";
                         });

}  // namespace
