// SPDX-License-Identifier: MIT
#include "Runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <korvane-seq/korvane-seq.h>

#include "Progress.h"
#include "Report.h"

namespace korvane_run {

namespace {

bool ValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80         ? 1
                                   : (c >> 5) == 6  ? 2
                                   : (c >> 4) == 14 ? 3
                                   : (c >> 3) == 30 ? 4
                                                    : 0;
        if (!length || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

sigset_t InterruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Pads to `width` characters as a terminal shows them (UTF-8 sequences count once).
std::string PadRight(const std::string& text, std::size_t width) {
    std::size_t shown = 0;
    for (char c : text) {
        shown += (static_cast<unsigned char>(c) >> 6) != 2 ? 1 : 0;
    }
    return shown >= width ? text + ' ' : text + std::string(width - shown, ' ');
}

// One line per step: its label, its place in the description and the library's counts.
void PrintTree(std::FILE* out, const RunContext& context, const BuiltTree& tree) {
    std::size_t labelWidth = 0, placeWidth = 0;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < tree.steps.size(); ++i) {
        const StepInfo& info = context.recorder.Step(static_cast<unsigned>(i));
        labels.push_back(std::string(2 * std::size_t(info.depth), ' ') + Printable(info.label));
        labelWidth = std::max(labelWidth, PadRight(labels.back(), 0).size());
        placeWidth = std::max(placeWidth, info.place.size());
    }
    for (std::size_t i = 0; i < tree.steps.size(); ++i) {
        SequenceBase& step = *tree.steps[i];
        const std::string line = PadRight(labels[i], std::min<std::size_t>(labelWidth, 60)) +
                                 PadRight(context.recorder.Step(static_cast<unsigned>(i)).place,
                                          std::min<std::size_t>(placeWidth, 40));
        std::fprintf(out, "%s %7u steps, est. %u ms\n", line.c_str(), step.GetTotalLength(),
                     step.GetTotalTime());
    }
}

ProgressState Progress(SequenceList& root, const RunResult& result, unsigned round,
                       std::chrono::steady_clock::time_point started) {
    ProgressState state;
    state.nbSteps = root.GetNbSteps();
    state.totalSteps = root.GetTotalLength();
    state.repetition = root.GetCurrent();
    state.repetitions = root.GetLength();
    state.round = round;
    state.rounds = result.rounds;
    state.elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    state.spent = root.GetSpendTime();
    state.total = root.GetTotalTime();
    return state;
}

}  // namespace

std::optional<std::uint64_t> ParseCount(const std::string& text, std::uint64_t min,
                                        std::uint64_t max) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const std::uint64_t digit = std::uint64_t(c - '0');
        if (value > (~std::uint64_t(0) - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string LogText(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (ValidUtf8(line)) {
        return line;
    }
    std::string utf8;
    for (char c : line) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            utf8 += c;
        } else {
            utf8 += static_cast<char>(0xC0 | (u >> 6));
            utf8 += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return utf8;
}

int RunProgram(const RunOptions& options, std::FILE* out, std::FILE* err) {
    // Before any thread exists: every thread inherits the mask, so the signals wait for
    // the control thread's sigtimedwait instead of interrupting a step.
    const sigset_t interrupts = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);

    // The options first: they need no file.
    std::optional<std::uint64_t> width, height, seed;
    struct Option {
        const char* name;
        const std::optional<std::string>& text;
        std::optional<std::uint64_t>& value;
        std::uint64_t min, max;
        const char* expected;
    };
    const Option numbers[] = {
        {"--width", options.width, width, 1, Limits::maxSide, "a positive integer (pixels)"},
        {"--height", options.height, height, 1, Limits::maxSide, "a positive integer (pixels)"},
        {"--seed", options.seed, seed, 0, ~std::uint64_t(0), "a non-negative integer"},
    };
    for (const Option& option : numbers) {
        if (!option.text) {
            continue;
        }
        option.value = ParseCount(*option.text, option.min, option.max);
        if (!option.value) {
            std::fprintf(err, "korvane-seq-run: %s: expected %s up to %llu, got \"%s\"\n",
                         option.name, option.expected, static_cast<unsigned long long>(option.max),
                         Printable(*option.text).c_str());
            return ExitInvalid;
        }
    }

    Description description;
    try {
        description = LoadDescription(options.description);
        if (width || height) {
            const unsigned long long w = width.value_or(description.width);
            const unsigned long long h = height.value_or(description.height);
            try {
                CheckFrameSize(w, h, "--width/--height");
            } catch (const DescriptionError& error) {
                std::fprintf(err, "korvane-seq-run: %s\n", Printable(error.what()).c_str());
                return ExitInvalid;
            }
            description.width = static_cast<unsigned>(w);
            description.height = static_cast<unsigned>(h);
        }
        if (seed) {
            description.seed = *seed;
        }
        CheckSizeDependent(description);
    } catch (const DescriptionError& error) {
        std::fprintf(err, "korvane-seq-run: %s: %s\n", Printable(options.description).c_str(),
                     Printable(error.what()).c_str());
        return ExitInvalid;
    }

    if (!options.dryRun && !options.out.empty()) {
        std::error_code failure;
        std::filesystem::create_directories(options.out, failure);
        if (failure || !std::filesystem::is_directory(options.out)) {
            std::fprintf(err, "korvane-seq-run: cannot create the output folder %s\n",
                         Printable(options.out).c_str());
            return ExitFailed;
        }
    }

    RunContext context(description);
    BuiltTree tree;
    try {
        tree = BuildTree(context);
    } catch (const std::exception& error) {
        std::fprintf(err, "korvane-seq-run: cannot build the tree: %s\n",
                     Printable(error.what()).c_str());
        return ExitFailed;
    }
    SequenceList& root = *tree.root;

    RunResult result;
    result.descriptionFile = options.description;
    result.rounds = tree.rounds;
    result.totalSteps = root.GetTotalLength();
    result.totalTime = root.GetTotalTime();

    const std::string name = description.name.empty() ? options.description : description.name;
    if (options.dryRun) {
        std::fprintf(out, "%s: %u × %u pixels, seed %llu; dry run, nothing runs\n",
                     Printable(name).c_str(), description.width, description.height,
                     static_cast<unsigned long long>(description.seed));
        PrintTree(out, context, tree);
        std::fprintf(out, "total steps: %u\n", result.totalSteps);
        std::fprintf(out, "estimated total time: %u ms (%s)\n", result.totalTime,
                     FormatDuration(result.totalTime).c_str());
        if (tree.rounds > 1) {
            // Later rounds take the counted lists' next counts (NextLength only positions
            // the lists; no step runs).
            unsigned long long steps = result.totalSteps, time = result.totalTime;
            for (unsigned round = 2; round <= tree.rounds; ++round) {
                NextRound(tree);
                std::fprintf(out, "round %u: total steps %u, estimated total time %u ms\n", round,
                             root.GetTotalLength(), root.GetTotalTime());
                steps += root.GetTotalLength();
                time += root.GetTotalTime();
            }
            std::fprintf(out, "all %u rounds: total steps %llu, estimated total time %llu ms\n",
                         tree.rounds, steps, time);
        }
        return ExitCompleted;
    }

    ProgressDisplay display(err, isatty(fileno(err)) == 1);
    logger::manager().set_output([&context, &display](const std::string& text) {
        const std::string line = LogText(text);
        if (line.empty()) {
            return;
        }
        context.recorder.Logged(line);
        display.Message("log: " + line);
    });

    std::fprintf(out, "%s: %u × %u pixels, seed %llu, %u steps, estimated %s\n",
                 Printable(name).c_str(), description.width, description.height,
                 static_cast<unsigned long long>(description.seed), result.totalSteps,
                 FormatDuration(result.totalTime).c_str());
    std::fflush(out);
    result.roundEstimates.emplace_back(result.totalSteps, result.totalTime);

    std::atomic<bool> finished{false};
    std::atomic<unsigned> round{1};
    const auto started = std::chrono::steady_clock::now();
    std::thread runThread([&] {
        context.recorder.RunStarted();
        try {
            bool ok = true;
            for (unsigned r = 1; r <= tree.rounds && ok; ++r) {
                if (r > 1) {
                    NextRound(tree);
                    round = r;
                    result.roundEstimates.emplace_back(root.GetTotalLength(), root.GetTotalTime());
                }
                ok = root.RunAll();
            }
            result.runAllResult = ok;
            result.outcome = ok ? "completed" : "stopped";
        } catch (const SequenceException& error) {
            result.errorText = error.what();
            result.errorCode = error.GetError();
            result.outcome =
                error.GetError() == ErrorSequence::ERROR_CANCELED ? "canceled" : "failed";
        } catch (const std::exception& error) {
            result.errorText = error.what();
            result.outcome = "failed";
        } catch (...) {
            result.errorText = "unknown exception";
            result.outcome = "failed";
        }
        context.recorder.RunEnded();
        finished = true;
    });

    // The control thread: progress, and Ctrl-C turned into Cancel. A cancelled restartable
    // list starts its repetition again, so the cancel is repeated until the run ends; a
    // second Ctrl-C ends the program at once.
    auto lastCancel = std::chrono::steady_clock::now();
    bool interrupted = false;
    while (!finished) {
        const timespec tick{0, 100000000};
        const int signal = sigtimedwait(&interrupts, nullptr, &tick);
        if (signal == SIGINT || signal == SIGTERM) {
            if (interrupted) {
                std::fprintf(err, "\nkorvane-seq-run: interrupted again, leaving at once\n");
                std::fflush(err);
                _exit(ExitInterrupted);
            }
            interrupted = true;
            display.Message(
                "korvane-seq-run: interrupted, cancelling the run (Ctrl-C again to leave at once)");
            context.recorder.CancelRequested();
            root.Cancel();
            lastCancel = std::chrono::steady_clock::now();
        } else if (interrupted &&
                   std::chrono::steady_clock::now() - lastCancel > std::chrono::milliseconds(500)) {
            root.Cancel();
            lastCancel = std::chrono::steady_clock::now();
        }
        display.Update(Progress(root, result, round, started));
    }
    runThread.join();
    context.generator.Stop();
    display.Finish(Progress(root, result, round, started));
    logger::manager().set_output(boost::function<void(const std::string&)>());

    result.interrupted = interrupted;
    result.nbSteps = root.GetNbSteps();
    result.elapsedTime = root.GetElapsedTime();
    result.spendTime = root.GetSpendTime();
    result.totalTimeAfter = root.GetTotalTime();
    if (interrupted) {
        result.exitCode = ExitInterrupted;
    } else {
        result.exitCode = result.outcome == "completed" ? ExitCompleted : ExitFailed;
    }

    if (!result.errorText.empty()) {
        std::fprintf(
            err, "korvane-seq-run: %s: %s%s\n", interrupted ? "interrupted" : "the run failed",
            Printable(LogText(result.errorText)).c_str(),
            result.errorCode ? (" (code " + std::to_string(result.errorCode) + ")").c_str() : "");
    } else if (result.outcome == "stopped") {
        std::fprintf(err, "korvane-seq-run: the run stopped: %s\n",
                     context.processingFailure.empty()
                         ? "a step returned false"
                         : Printable(context.processingFailure).c_str());
    } else if (interrupted) {
        std::fprintf(err, "korvane-seq-run: interrupted after the run had completed\n");
    }

    const TruthCheck check = CheckAgainstTruth(context.calibration, context.detector.Truth());
    if (check.offset) {
        std::fprintf(out, "offset map: off the simulated panel by %.2f counts rms, %.2f at most\n",
                     check.offsetRmsError, check.offsetMaxError);
    }
    if (check.gain) {
        std::fprintf(out, "gain map: off the simulated panel by %.2f%% rms, %.2f%% at most\n",
                     100 * check.gainRmsError, 100 * check.gainMaxError);
    }
    if (check.defects) {
        std::fprintf(out, "defect map: %u of %u planted defects found, %u other pixels flagged\n",
                     check.found, check.planted, check.falseOnes);
    }

    if (options.out.empty()) {
        std::fprintf(out, "%s; no --out given, nothing written\n", result.outcome.c_str());
    } else {
        try {
            const auto files = WriteOutputs(options.out, context, result);
            std::string list;
            for (const auto& file : files) {
                list += " " + file;
            }
            std::fprintf(out, "%s; outputs in %s:%s\n", result.outcome.c_str(),
                         Printable(options.out).c_str(), list.c_str());
        } catch (const std::exception& error) {
            std::fprintf(err, "korvane-seq-run: %s\n", Printable(error.what()).c_str());
            if (result.exitCode == ExitCompleted) {
                result.exitCode = ExitFailed;
            }
        }
    }
    std::fflush(out);
    return result.exitCode;
}

}  // namespace korvane_run
