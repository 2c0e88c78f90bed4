// SPDX-License-Identifier: MIT
// Pausing a run of the korvane-seq-run program: SIGUSR1 pauses and SIGUSR2 continues, the
// p key does either at the terminal; no step begins while paused, a timed wait keeps its
// remaining time, a cancel ends a pause, a pause asked for before the run holds its first
// step, and the report, the JSON stream and the terminal show each pause.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include <poll.h>
#include <pty.h>
#include <termios.h>

#include "RunHarness.h"

namespace korvane_run {
namespace {

using Json = nlohmann::json;

// The JSON lines of a --progress=json stream; a line that is not JSON fails the test.
std::vector<Json> Events(const std::string& stream) {
    std::vector<Json> events;
    std::istringstream lines(stream);
    for (std::string line; std::getline(lines, line);) {
        try {
            events.push_back(Json::parse(line));
        } catch (const Json::exception&) {
            ADD_FAILURE() << "not JSON: " << line;
        }
    }
    return events;
}

std::vector<Json> OfKind(const std::vector<Json>& events, const std::string& kind) {
    std::vector<Json> found;
    for (const Json& event : events) {
        if (event.value("event", "") == kind) {
            found.push_back(event);
        }
    }
    return found;
}

// Waits until the main thread of `pid` blocks `signal` (its SigBlk in /proc).
bool BlocksSignal(pid_t pid, int signal) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream status(Read("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

const char* const tempoThenOffset =
    R"({"steps": [{"kind": "tempo", "seconds": 1}, {"kind": "offset"}]})";

// SIGUSR1 pauses the 1 s tempo at about 300 ms for a second; SIGUSR2 continues it. The
// tempo then waits only what was left of it, the offset frame begins after the pause, and
// a second SIGUSR1 or a SIGUSR2 without a pause changes nothing.
TEST(RunPause, SignalsPauseAndContinueAndTheTempoKeepsItsRemainingTime) {
    Scratch scratch;
    const std::string file = scratch.Write("description.json", tempoThenOffset);
    const std::string out = scratch.Path("out");
    Running program(
        Start(scratch, {file, "--out", out, "--width", "16", "--height", "16", "--progress=json"}));
    const pid_t pid = program.Pid();
    ASSERT_TRUE(WaitForText(scratch.Path("stderr"), "\"stepKind\": \"tempo\""));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGUSR1);
    ASSERT_TRUE(WaitForText(scratch.Path("stderr"), "\"event\": \"pause\""));
    kill(pid, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(pid, SIGUSR2);
    ASSERT_TRUE(WaitForText(scratch.Path("stderr"), "\"event\": \"continue\""));
    kill(pid, SIGUSR2);
    const Outcome run = Finish(scratch, program.Release());
    EXPECT_EQ(run.code, 0) << run.err;

    const std::vector<Json> events = Events(run.err);
    const auto pauses = OfKind(events, "pause");
    const auto continues = OfKind(events, "continue");
    ASSERT_EQ(pauses.size(), 1u) << run.err;
    ASSERT_EQ(continues.size(), 1u) << run.err;
    EXPECT_EQ(pauses[0]["by"], "SIGUSR1");
    EXPECT_EQ(pauses[0]["step"], "steps[0]");
    EXPECT_EQ(pauses[0]["stepKind"], "tempo");
    EXPECT_EQ(continues[0]["by"], "SIGUSR2");
    EXPECT_GE(continues[0]["pausedMs"].get<double>(), 950.0);
    EXPECT_NE(run.err.find("SIGUSR1: the run is paused already"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("SIGUSR2: the run is not paused"), std::string::npos) << run.err;
    bool shownPaused = false;
    for (const Json& progress : OfKind(events, "progress")) {
        shownPaused = shownPaused || progress["paused"] == true;
    }
    EXPECT_TRUE(shownPaused) << run.err;
    EXPECT_EQ(events.back()["event"], "result");

    const Json report = Json::parse(Read(out + "/report.json"));
    ASSERT_EQ(report["pauses"].size(), 1u);
    const Json& pause = report["pauses"][0];
    EXPECT_EQ(pause["by"], "SIGUSR1");
    EXPECT_EQ(pause["continued"], true);
    const double pauseEnd = pause["at"].get<double>() + pause["length"].get<double>();
    EXPECT_NEAR(report["runner"]["pausedTime"].get<double>(), pause["length"].get<double>(), 0.01);
    // The tempo took its second plus the pause; the frame began once the pause ended.
    const Json& runs = report["runs"];
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_GE(runs[0]["end"].get<double>() - runs[0]["start"].get<double>(),
              1000.0 + pause["length"].get<double>() - 5.0);
    EXPECT_GE(runs[1]["start"].get<double>(), pauseEnd - 1.0);
    EXPECT_NE(run.out.find("(paused "), std::string::npos) << run.out;
    EXPECT_NE(Read(out + "/timeline.svg").find(">Pause</text>"), std::string::npos);
}

// Ctrl-C during a pause ends the hold at once: the run ends cancelled, and the report
// keeps the pause, not continued.
TEST(RunPause, CtrlCDuringAPauseCancelsTheRun) {
    Scratch scratch;
    const std::string file = scratch.Write("description.json", tempoThenOffset);
    const std::string out = scratch.Path("out");
    Running program(Start(scratch, {file, "--out", out, "--width", "16", "--height", "16"}));
    const pid_t pid = program.Pid();
    ASSERT_TRUE(WaitForText(scratch.Path("stderr"), "progress:"));
    kill(pid, SIGUSR1);
    ASSERT_TRUE(WaitForText(scratch.Path("stderr"), "paused by SIGUSR1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelled = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    const Outcome run = Finish(scratch, program.Release());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(10));
    EXPECT_EQ(run.code, 130) << run.err;
    EXPECT_NE(run.err.find("paused by SIGUSR1 during steps[0] (tempo), "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("(SIGUSR2 continues)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("cancelled by Ctrl-C during steps[0] (tempo), paused, "),
              std::string::npos)
        << run.err;
    const Json report = Json::parse(Read(out + "/report.json"));
    EXPECT_EQ(report["result"]["outcome"], "canceled");
    ASSERT_EQ(report["pauses"].size(), 1u);
    EXPECT_EQ(report["pauses"][0]["continued"], false);
    EXPECT_GE(report["pauses"][0]["length"].get<double>(), 250.0);
}

// A SIGUSR1 that comes while the description is still being read holds the run's first
// step: nothing begins until SIGUSR2.
TEST(RunPause, APauseBeforeTheRunHoldsItsFirstStep) {
    Scratch scratch;
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);  // the program holds no write end
    const std::string out = scratch.Path("out");
    Running program(Start(scratch,
                          {"-", "--out", out, "--width", "16", "--height", "16", "--progress=json"},
                          pipeFds[0]));
    const pid_t pid = program.Pid();
    close(pipeFds[0]);
    ASSERT_TRUE(BlocksSignal(pid, SIGUSR1));  // else the signal would end the program
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, SIGUSR1);
    const std::string text = R"({"steps": [{"kind": "offset"}, {"kind": "dummy"}]})";
    ASSERT_EQ(write(pipeFds[1], text.data(), text.size()), ssize_t(text.size()));
    close(pipeFds[1]);
    ASSERT_TRUE(WaitForText(scratch.Path("stderr"), "\"event\": \"pause\""));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(Read(scratch.Path("stderr")).find("\"done\": 1"), std::string::npos);
    kill(pid, SIGUSR2);
    const Outcome run = Finish(scratch, program.Release());
    EXPECT_EQ(run.code, 0) << run.err;
    const auto pauses = OfKind(Events(run.err), "pause");
    ASSERT_EQ(pauses.size(), 1u) << run.err;
    EXPECT_TRUE(pauses[0]["step"].is_null());
    const Json report = Json::parse(Read(out + "/report.json"));
    ASSERT_EQ(report["pauses"].size(), 1u);
    const Json& pause = report["pauses"][0];
    EXPECT_GE(pause["length"].get<double>(), 650.0);
    const double pauseEnd = pause["at"].get<double>() + pause["length"].get<double>();
    ASSERT_FALSE(report["runs"].empty());
    EXPECT_GE(report["runs"][0]["start"].get<double>(), pauseEnd - 1.0);
}

// At a terminal the p key pauses and continues; the bar shows the time held, and the
// terminal is set back as it was when the program ends.
TEST(RunPause, ThePKeyPausesAndContinuesAtTheTerminal) {
    Scratch scratch;
    const std::string file = scratch.Write("description.json", tempoThenOffset);
    int terminal = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 160;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);  // stdout away; stdin and stderr stay on the terminal
        execl(KORVANE_SEQ_RUN, KORVANE_SEQ_RUN, file.c_str(), "--width", "16", "--height", "16",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    Running program(pid);
    termios before{};
    ASSERT_EQ(tcgetattr(terminal, &before), 0);
    std::string shown;
    // Reads what the program shows until `text` appears (or it ends); false when it did not.
    auto readUntil = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buffer[4096];
        while (shown.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{terminal, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            const ssize_t n = read(terminal, buffer, sizeof buffer);
            if (n <= 0) break;  // EIO once the program has ended
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        return shown.find(text) != std::string::npos;
    };
    ASSERT_TRUE(readUntil("p pauses the run, and continues it")) << shown;
    ASSERT_TRUE(readUntil("steps[0] (tempo)")) << shown;
    ASSERT_EQ(write(terminal, "p", 1), 1);
    EXPECT_TRUE(readUntil("paused by the p key during steps[0] (tempo), ")) << shown;
    EXPECT_TRUE(readUntil("(p or SIGUSR2 continues)")) << shown;
    EXPECT_TRUE(readUntil("paused for 0.")) << shown;  // the bar, while held
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(write(terminal, "p", 1), 1);
    EXPECT_TRUE(readUntil("continued by the p key after a pause of ")) << shown;
    readUntil("\x04never shown");  // to the end
    int status = 0;
    waitpid(program.Release(), &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    // The key was not echoed, and the terminal's modes are back.
    EXPECT_EQ(shown.find("\r\np"), std::string::npos) << shown;
    termios after{};
    if (tcgetattr(terminal, &after) == 0) {
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    }
    close(terminal);
}

}  // namespace
}  // namespace korvane_run

namespace korvane_run {
namespace {

// The state letter of a process in /proc ('T' while stopped).
char ProcessState(pid_t pid) {
    const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// --paused holds the first step until SIGUSR2; Ctrl-Z's SIGTSTP pauses the run for the
// stop and the SIGCONT of fg continues it, so that the grid's slots shift instead of
// coming in a burst after it.
TEST(RunPause, PausedStartAndAStopOfTheProgramHoldTheRun) {
    Scratch scratch;
    const std::string file = scratch.Write(
        "description.json",
        R"({"steps": [{"kind": "timeGrid", "intervals": [300, 300, 300], "immediateStart": true,
                       "steps": [{"kind": "offset"}]}]})");
    const std::string out = scratch.Path("out");
    Running program(Start(scratch, {file, "--out", out, "--width", "16", "--height", "16",
                                    "--progress=json", "--paused"}));
    const pid_t pid = program.Pid();
    ASSERT_TRUE(WaitForText(scratch.Path("stderr"), "\"by\": \"--paused\""));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Read(scratch.Path("stderr")).find("\"done\": 1"), std::string::npos);
    kill(pid, SIGUSR2);
    ASSERT_TRUE(WaitForText(scratch.Path("stderr"), "\"by\": \"SIGUSR2\""));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // between two slots
    kill(pid, SIGTSTP);
    ASSERT_TRUE(WaitForText(scratch.Path("stderr"), "\"by\": \"SIGTSTP\""));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ProcessState(pid) != 'T' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ProcessState(pid), 'T');
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(pid, SIGCONT);
    const Outcome run = Finish(scratch, program.Release());
    EXPECT_EQ(run.code, 0) << run.err;

    const Json report = Json::parse(Read(out + "/report.json"));
    ASSERT_EQ(report["pauses"].size(), 2u) << report["pauses"].dump();
    EXPECT_EQ(report["pauses"][0]["by"], "--paused");
    EXPECT_EQ(report["pauses"][1]["by"], "SIGTSTP");
    EXPECT_EQ(report["pauses"][1]["continued"], true);
    EXPECT_GE(report["pauses"][1]["length"].get<double>(), 650.0);
    const auto continues = OfKind(Events(run.err), "continue");
    ASSERT_EQ(continues.size(), 2u) << run.err;
    EXPECT_EQ(continues[1]["by"], "SIGCONT");
    // The slots kept their spacing across the stop: no two starts closer than a slot.
    const Json& runs = report["runs"];
    ASSERT_EQ(runs.size(), 3u);
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GE(runs[i]["start"].get<double>() - runs[i - 1]["start"].get<double>(), 295.0)
            << report["runs"].dump();
    }
}

// A pause that comes while the last step runs holds nothing more: the run ends, says it
// ended while paused, and the pause is counted up to the run's end.
TEST(RunPause, APauseDuringTheLastStepEndsWithTheRun) {
    Scratch scratch;
    const std::string file = scratch.Write(
        "description.json", R"({"panel": {"readoutTime": 1000}, "steps": [{"kind": "offset"}]})");
    const std::string out = scratch.Path("out");
    Running program(Start(scratch, {file, "--out", out, "--width", "16", "--height", "16"}));
    ASSERT_TRUE(WaitForText(scratch.Path("stderr"), "steps[0] (offset)"));
    kill(program.Pid(), SIGUSR1);
    const Outcome run = Finish(scratch, program.Release());
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("the run ended while paused"), std::string::npos) << run.err;
    const Json report = Json::parse(Read(out + "/report.json"));
    ASSERT_EQ(report["pauses"].size(), 1u);
    const Json& pause = report["pauses"][0];
    EXPECT_EQ(pause["continued"], false);
    EXPECT_LE(pause["at"].get<double>() + pause["length"].get<double>(),
              report["actual"]["duration"].get<double>() + 1.0);
    EXPECT_NEAR(report["runner"]["pausedTime"].get<double>(), pause["length"].get<double>(), 0.01);
}

}  // namespace
}  // namespace korvane_run
