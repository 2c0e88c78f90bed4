// SPDX-License-Identifier: MIT
#include "Runner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <korvane-seq/Version.h>
#include <korvane-seq/korvane-seq.h>

#include "ControlInput.h"
#include "DescriptionFile.h"
#include "LogText.h"
#include "OutputFolder.h"
#include "Progress.h"
#include "Report.h"
#include "RunControl.h"
#include "RunProgress.h"

namespace korvane_run {

namespace {

// Pads to `width` characters as a terminal shows them (UTF-8 sequences count once).
std::string PadRight(const std::string& text, std::size_t width) {
    std::size_t shown = 0;
    for (char c : text) {
        // A UTF-8 continuation byte has the bits 10xxxxxx, which shifted right by six leave 2. Any
        // other byte starts a character, so the two bytes of "×" count as one.
        shown += (static_cast<unsigned char>(c) >> 6) != 2 ? 1 : 0;
    }
    // Text that already fills the width still gets one space, so a column never touches the next
    // one; a long text is not cut.
    return shown >= width ? text + ' ' : text + std::string(width - shown, ' ');
}

}  // namespace

// Takes plain decimal digits only: a sign, a space or a hex prefix gives nullopt, as do empty
// text, a value that overflows and one outside the range. Both `min` and `max` are themselves
// allowed.
std::optional<std::uint64_t> ParseCount(const std::string& text, std::uint64_t min,
                                        std::uint64_t max) {
    // The largest 64-bit value has 20 digits. Longer text is refused even when its extra digits
    // are leading zeros.
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Tested before the multiplication, because unsigned arithmetic would wrap silently. With
        // value 1844674407370955161, a digit 5 gives the bound 1844674407370955161 and passes,
        // reaching exactly 2^64 - 1; a digit 6 gives the bound 1844674407370955160 and is refused.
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

// The header's macro is fixed when this file is compiled, while LibraryVersion gets its answer
// from a call into the library.
const char* ToolVersion() {
    return KORVANE_SEQ_VERSION;
}

const char* LibraryVersion() {
    return korvane::Version();
}

// The numbers are written out by hand, so they have to be kept in step with the Exit constants
// that RunStages and DecideExitCode return.
const char* ExitCodeHelp() {
    return "Exit codes:\n"
           "  0    completed: every planned step ran and every output was written\n"
           "  1    the run failed (an error of the library or the simulation), or a\n"
           "       processing step stopped it\n"
           "  2    the description, the options or the output folder are not usable;\n"
           "       nothing was built or exposed\n"
           "  3    incomplete: the run ended without an error, but planned steps never ran\n"
           "  4    the run completed, but an output could not be written\n"
           "  130  interrupted by Ctrl-C or SIGTERM\n";
}

namespace {

// Set once the user asked to cancel: the library's own lines about the cancel then go to
// the report only, as the user is told about it in words of their own.
std::atomic<bool> cancelRequested{false};

// ---- Stage 1: the options and the description -----------------------------------------

struct Numbers {
    // An empty value means that the option was not given, and ReadDescription then keeps what the
    // description says.
    std::optional<std::uint64_t> width, height, seed;
};

// Stops at the first option that does not parse, after naming it in an error; an option that was
// not given is skipped and leaves its number empty.
std::optional<Numbers> CheckOptions(const RunOptions& options, Messages& say) {
    Numbers numbers;
    struct Option {
        const char* name;
        const std::optional<std::string>& text;
        // A reference into `numbers`, so that the loop below fills the result directly even though
        // the table itself is const.
        std::optional<std::uint64_t>& value;
        std::uint64_t min, max;
        const char* expected;
    };
    const Option list[] = {
        {"--width", options.width, numbers.width, 1, Limits::maxSide,
         "a positive integer (pixels)"},
        {"--height", options.height, numbers.height, 1, Limits::maxSide,
         "a positive integer (pixels)"},
        // As in a description, so that the report's effective description runs again.
        {"--seed", options.seed, numbers.seed, 0, 0x7fffffffffffffffull, "a non-negative integer"},
    };
    for (const Option& option : list) {
        if (!option.text) {
            continue;
        }
        option.value = ParseCount(*option.text, option.min, option.max);
        if (!option.value) {
            say.Error(std::string(option.name) + ": expected " + option.expected + " up to " +
                      std::to_string(option.max) + ", got \"" + *option.text + "\"");
            return std::nullopt;
        }
    }
    return numbers;
}

// Set before the handler below is installed: whether standard error takes JSON lines.
volatile std::sig_atomic_t jsonMessages = 0;

// While the description is read no other thread exists, and a signal ends the program at
// once: reading standard input or a slow file must not hold it.
extern "C" void LeaveWhileReading(int) {
    // A signal handler may call only async-signal-safe functions, so both messages are constant
    // text, ready before the signal comes: nothing is formatted or allocated here. The 130 inside
    // the JSON must stay equal to ExitInterrupted.
    static const char text[] = "\nkorvane-seq-run: interrupted while reading the description\n";
    static const char json[] =
        "{\"event\": \"message\", \"level\": \"error\", \"text\": \"interrupted while reading "
        "the description\"}\n{\"event\": \"result\", \"outcome\": \"interrupted\", \"exitCode\": "
        "130, \"folder\": null, \"files\": []}\n";
    // The - 1 leaves out the terminating zero byte that sizeof counts in a string literal.
    const ssize_t ignored = jsonMessages ? write(STDERR_FILENO, json, sizeof json - 1)
                                         : write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    // _exit rather than exit: the latter runs exit handlers and flushes stdio, which the
    // interrupted code may be in the middle of using.
    _exit(ExitInterrupted);
}

// Gives SIGINT and SIGTERM the same handler; SIG_DFL puts the system's default action back.
void SetInterruptHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Loads the description, then lays the command line's numbers over it, then repeats the checks
// that depend on the size. Each stage reports its own error and returns nullopt, which RunStages
// turns into ExitInvalid.
std::optional<Description> ReadDescription(const RunOptions& options, const Numbers& numbers,
                                           Messages& say) {
    Description description;
    try {
        // Has to be set before the handler is installed, since a signal may arrive right after
        // that and the handler picks its message format from it.
        jsonMessages = say.Json() ? 1 : 0;
        SetInterruptHandler(LeaveWhileReading);
        description = LoadDescription(options.description);
        SetInterruptHandler(SIG_DFL);
    } catch (const DescriptionError& error) {
        // Needed on the failing path too: otherwise a later signal would still claim that the
        // description was being read.
        SetInterruptHandler(SIG_DFL);
        say.Error(error.what());
        return std::nullopt;
    }
    try {
        if (numbers.width || numbers.height) {
            // One option alone keeps the description's other side, and the pair is checked
            // together: --width 512 on a description of 1024 × 768 is checked, and used, as 512 ×
            // 768. The description changes only once CheckFrameSize has accepted both.
            const unsigned long long w = numbers.width.value_or(description.width);
            const unsigned long long h = numbers.height.value_or(description.height);
            CheckFrameSize(w, h, "--width/--height");
            description.width = static_cast<unsigned>(w);
            description.height = static_cast<unsigned>(h);
        }
        if (numbers.seed) {
            description.seed = *numbers.seed;
        }
    } catch (const DescriptionError& error) {
        say.Error(error.what());
        return std::nullopt;
    }
    try {
        if (numbers.width || numbers.height) {
            CheckSizeDependent(description);  // Load checked the description's own size
        }
    } catch (const DescriptionError& error) {
        // The description at the size the command line gave: the fault is named with the
        // file, as the loader's are.
        say.Error(DescriptionError(SourceName(options.description), 0, 0, error.where(),
                                   error.message() + ", at the size of --width/--height")
                      .what());
        return std::nullopt;
    }
    return description;
}

// ---- Stage 2: the output folder --------------------------------------------------------

std::unique_ptr<OutputFolder> OpenOutputs(const RunOptions& options, Messages& say) {
    // Returns null when the folder cannot be used, with the error already said, so the caller only
    // has to pick the exit code.
    try {
        // A description given as "-" has no path of its own, so an empty one is passed in its
        // place.
        auto folder = std::make_unique<OutputFolder>(
            options.out, options.force, options.description == "-" ? "" : options.description);
        if (!folder->Earlier().empty()) {
            std::string names;
            for (const auto& name : folder->Earlier()) {
                names += (names.empty() ? "" : ", ") + name;
            }
            say.Info("--force: the earlier run's " + names + " will be replaced");
        }
        return folder;
    } catch (const OutputFolderError& error) {
        say.Error(error.what());
        return nullptr;
    }
}

// ---- Stage 3: the tree and the plan ----------------------------------------------------

// Per step: the leaf runs and the milliseconds of its whole subtree, every round.
std::vector<std::pair<std::uint64_t, double>> SubtreeTotals(const RunContext& context,
                                                            const Plan& plan) {
    // Indexed as the plan's steps are. This relies on the recorder numbering the steps in the same
    // way, as the walk below uses one index for both.
    std::vector<std::pair<std::uint64_t, double>> totals(plan.Steps().size());
    for (std::size_t i = 0; i < plan.Steps().size(); ++i) {
        const PlannedStep& step = plan.Steps()[i];
        if (!step.leaf) {
            continue;
        }
        // Adds the leaf to itself and to each ancestor, until a parent is negative. A leaf planned
        // for 3 runs of 100 ms adds 3 steps and 300 ms to its own entry and to every list above
        // it. Composites add nothing of their own, so no run is counted twice within an entry.
        for (long k = static_cast<long>(i); k >= 0;
             k = context.recorder.Step(static_cast<unsigned>(k)).parent) {
            totals[std::size_t(k)].first += step.runs;
            totals[std::size_t(k)].second += double(step.runs) * step.runTime;
        }
    }
    return totals;
}

// Goes over the steps twice: the first pass finds the widest label and place, the second prints
// with the columns aligned to them.
void PrintTree(std::FILE* out, const RunContext& context, const Plan& plan) {
    std::size_t labelWidth = 0, placeWidth = 0;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < plan.Steps().size(); ++i) {
        const StepInfo& info = context.recorder.Step(static_cast<unsigned>(i));
        labels.push_back(std::string(std::size_t{2} * info.depth, ' ') + Printable(info.label));
        // Measured with the one space that PadRight adds at width 0, so the widest label still
        // stands clear of the place column. The size is in bytes, which is never less than the
        // characters shown.
        labelWidth = std::max(labelWidth, PadRight(labels.back(), 0).size());
        placeWidth = std::max(placeWidth, info.place.size());
    }
    const auto totals = SubtreeTotals(context, plan);
    for (std::size_t i = 0; i < plan.Steps().size(); ++i) {
        // The caps of 60 and 40 limit the padding, not the text: a longer label is printed whole
        // and pushes only its own line to the right.
        const std::string line = PadRight(labels[i], std::min<std::size_t>(labelWidth, 60)) +
                                 PadRight(context.recorder.Step(static_cast<unsigned>(i)).place,
                                          std::min<std::size_t>(placeWidth, 40));
        std::fprintf(out, "%s %7llu steps, est. %s\n", line.c_str(),
                     static_cast<unsigned long long>(totals[i].first),
                     FormatDuration(totals[i].second).c_str());
    }
}

// ---- Stage 4: the dry run --------------------------------------------------------------

int DryRun(std::FILE* out, const std::string& name, RunContext& context, const Plan& plan) {
    Tree& tree = context.tree;
    const Description& d = context.description;
    std::fprintf(out, "%s: %u × %u pixels, seed %llu; dry run, nothing runs\n",
                 Printable(name).c_str(), d.width, d.height,
                 static_cast<unsigned long long>(d.seed));
    PrintTree(out, context, plan);
    std::fprintf(out, "total steps: %llu (every round, null steps included)\n",
                 static_cast<unsigned long long>(plan.TotalRuns()));
    std::fprintf(out, "estimated total time: %.0f ms (%s)\n", plan.TotalTime(),
                 FormatDuration(plan.TotalTime()).c_str());
    // The second figure is what the plan's total holds beyond the nominal time; max keeps it from
    // being printed as a negative number.
    std::fprintf(out,
                 "nominal time: %llu ms (the description's waits, slots, readout and settle "
                 "times), and %.0f ms of the simulation's measured work\n",
                 static_cast<unsigned long long>(plan.NominalTime()),
                 std::max(0.0, plan.TotalTime() - double(plan.NominalTime())));
    SequenceList& root = tree.Root();
    std::fprintf(out, "library, first round: GetTotalLength %u steps, GetTotalTime %u ms\n",
                 root.GetTotalLength(), root.GetTotalTime());
    if (tree.Rounds() > 1) {
        // Later rounds take the counted lists' next counts (NextLength only positions the
        // lists; no step runs).
        for (unsigned round = 2; round <= tree.Rounds(); ++round) {
            // Comes before the root's figures are read, as they are those of the round the tree
            // stands at. The plan counts rounds from 0, so round 2 is its index 1. The tree is
            // left at its last round, which is fine here because a dry run ends without running
            // it.
            tree.NextRound();
            std::fprintf(out,
                         "round %u: %llu steps, estimated %.0f ms; library GetTotalLength %u, "
                         "GetTotalTime %u ms\n",
                         round, static_cast<unsigned long long>(plan.RoundRuns(round - 1)),
                         plan.RoundTime(round - 1), root.GetTotalLength(), root.GetTotalTime());
        }
    }
    return ExitCompleted;
}

// ---- Stage 5: the run under control ----------------------------------------------------

// ---- Stage 6: what ran, the outputs and the summary ------------------------------------

void CountWhatRan(const RunContext& context, SequenceList& root, RunResult& result) {
    // One snapshot serves the span and the pause time, so that both describe the same state of the
    // record.
    const Record record = context.recorder.Snapshot();
    result.runs = result.ending.runs;
    result.cutShort = result.ending.cutShort;
    result.frames = result.ending.frames;
    result.dosesDelivered = result.ending.dosesDelivered;
    for (const Shortfall& shortfall : result.ending.shortfalls) {
        result.shortfalls.push_back({shortfall.place, shortfall.ran, shortfall.planned,
                                     shortfall.cutShort, shortfall.cutShortAfter});
    }
    // The run's own span, not the control thread's last tick after it.
    result.wallTime = korvane_run::MillisecondsSince(record.start, record.end);
    result.pausedTime = record.pausedMs;
    result.endedPaused = root.IsPaused();
    result.nbSteps = root.GetNbSteps();
    result.elapsedTime = root.GetElapsedTime();
    result.spendTime = root.GetSpendTime();
    result.totalTimeAfter = root.GetTotalTime();
}

// Besides choosing the code it settles the wording in `result`: the outcome may become
// "incomplete" and the cancel text may be rewritten. It reads the shortfalls and the cut-short
// count, so CountWhatRan has to come first, and ReportEnd and the report after it.
int DecideExitCode(const RunContext& context, RunResult& result) {
    if (result.interrupted) {
        // The component calls a run completed when the cancel came after the last step
        // began and every step then ran in full (the library's cancel error is kept in the
        // report). A run cut short by the cancel, even one a restartable list made again,
        // leaves the run interrupted.
        if (result.ending.outcome != Outcome::Completed || result.cutShort != 0) {
            return ExitInterrupted;
        }
        // The text was built with this prefix when the cancel came. "cancelled by Ctrl-C, 3.4 s
        // into the run" becomes "Ctrl-C, 3.4 s into the run, came after the last step began: every
        // planned step ran".
        result.cancelText.replace(0, std::string("cancelled by ").size(), "");
        result.cancelText += ", came after the last step began: every planned step ran";
        return ExitCompleted;
    }
    // Tested before the shortfalls: a run ended by an error usually leaves steps that never ran,
    // and the error is what has to decide the code.
    if (!result.errorText.empty() || !context.processingFailure.empty()) {
        return ExitFailed;
    }
    if (!result.shortfalls.empty()) {
        result.outcome = "incomplete";
        return ExitIncomplete;
    }
    // Without an error or a shortfall, an outcome other than "completed" still counts as
    // incomplete, so 0 is returned only for a run that completed.
    return result.outcome == "completed" ? ExitCompleted : ExitIncomplete;
}

// " (cut short after 1.0 s)", " (never ran)" or "".
std::string ShortfallNote(const RunResult::Shortfall& shortfall) {
    // Tested before the count of runs: a step that began once and threw has ran = 0, yet it is
    // "cut short" and not "never ran". The time is -1 when unknown, hence the test for >= 0.
    if (shortfall.cutShort) {
        return shortfall.cutShortAfter >= 0
                   ? " (cut short after " + FormatDuration(shortfall.cutShortAfter) + ")"
                   : " (cut short)";
    }
    return shortfall.ran == 0 ? " (never ran)" : "";
}

// Names a single cause, the first that applies in the order used by DecideExitCode, then lists the
// shortfalls whatever the cause was.
void ReportEnd(Messages& say, const RunContext& context, const RunResult& result) {
    if (result.interrupted) {
        // A cancel that cost nothing, with the exit code left at completed, is only information.
        say.Say(result.exitCode == ExitInterrupted ? MessageLevel::Error : MessageLevel::Info,
                result.cancelText);
    } else if (!result.errorText.empty()) {
        say.Error("the run failed: " + LogText(result.errorText) +
                  (result.errorCode ? " (code " + std::to_string(result.errorCode) + ")" : ""));
    } else if (!context.processingFailure.empty()) {
        say.Error("the run stopped: " + context.processingFailure);
    } else if (result.outcome == "stopped") {
        say.Error("the run stopped: a step returned false");
    }
    if (!result.shortfalls.empty()) {
        const std::size_t count = result.shortfalls.size();
        say.Warning(std::to_string(count) + " planned step" + (count == 1 ? "" : "s") +
                    " did not run in full:");
        for (const auto& shortfall : result.shortfalls) {
            say.Say(MessageLevel::Warning,
                    shortfall.place + ": ran " + std::to_string(shortfall.ran) + " of " +
                        std::to_string(shortfall.planned) + " times" + ShortfallNote(shortfall),
                    true);
        }
    }
}

void PrintTruthCheck(std::FILE* out, const RunContext& context) {
    // Called however the run ended; a map whose flag is not set in the result gets no line.
    const TruthCheck check = CheckAgainstTruth(context.calibration, context.panel.Truth());
    if (check.offset) {
        std::fprintf(out, "offset map: off the simulated panel by %.2f counts rms, %.2f at most\n",
                     check.offsetRmsError, check.offsetMaxError);
    }
    if (check.gain) {
        // The gain errors are relative, so they are scaled to percent: 0.0125 is shown as 1.25%.
        std::fprintf(out, "gain map: off the simulated panel by %.2f%% rms, %.2f%% at most\n",
                     100 * check.gainRmsError, 100 * check.gainMaxError);
    }
    if (check.defects) {
        std::fprintf(out, "defect map: %u of %u planted defects found, %u other pixels flagged",
                     check.found, check.planted, check.falseOnes);
        if (check.found < check.planted && context.calibration.GainMap().empty()) {
            std::fprintf(out,
                         " (without a gain map only hot pixels show: dark frames cannot "
                         "find dead pixels)");
        }
        std::fprintf(out, "\n");
    }
}

// The order matters: the maps are written and stale files removed before the report, so that
// `result` and the folder already hold the removed and failed names when WriteReport gets them.
void WriteAll(OutputFolder& folder, RunContext& context, RunResult& result, Messages& say) {
    WriteOutputs(folder, context, result);
    result.removedFiles = folder.RemoveStale();
    // Only a completed run is turned into ExitOutputs; a code that says the run failed, was
    // interrupted or stayed incomplete matters more and is kept. It is set before WriteReport so
    // that the report is given the final code.
    if (!folder.Failed().empty() && result.exitCode == ExitCompleted) {
        result.exitCode = ExitOutputs;
    }
    const bool reported = WriteReport(folder, context, result);
    // Checked a second time because a failure of the report itself is known only now.
    if (!reported && result.exitCode == ExitCompleted) {
        result.exitCode = ExitOutputs;
    }
    for (const auto& failure : folder.Failed()) {
        say.Error("not written: " + failure);
    }
    if (!reported) {
        say.Error(
            "without report.json nothing records this run's outcome and files, and a "
            "later --force will not replace them");
    }
}

void PrintSummary(std::FILE* out, const RunResult& result, const OutputFolder* folder) {
    // `folder` is null when no --out was given, and the file list is then replaced by a note.
    std::string files = folder ? std::to_string(folder->Written().size()) + " files written to " +
                                     Printable(folder->Path())
                               : std::string("nothing written (no --out)");
    if (folder && !folder->Written().empty()) {
        files += ":";
        for (const auto& name : folder->Written()) {
            files += " " + name;
        }
    }
    const std::string cut =
        result.cutShort ? " (" + std::to_string(result.cutShort) + " cut short)" : "";
    // Shown from the 0.1 s it is shown in.
    const std::string paused =
        result.pausedTime >= 50 ? " (paused " + FormatDuration(result.pausedTime) + ")" : "";
    std::fprintf(out, "%s in %s%s: %llu of %llu steps%s, %llu frames, %llu doses; %s\n",
                 result.outcome.c_str(), FormatDuration(result.wallTime).c_str(), paused.c_str(),
                 static_cast<unsigned long long>(result.runs),
                 static_cast<unsigned long long>(result.plannedRuns), cut.c_str(),
                 static_cast<unsigned long long>(result.frames),
                 static_cast<unsigned long long>(result.dosesDelivered), files.c_str());
}

// The library counts each round's estimate in 32 bits: a round that the panel's costs
// make longer than 2^31 ms is refused before anything runs, as the description's own
// times are.
bool FitsTheLibrary(const RunOptions& options, const Plan& plan, Messages& say) {
    // Each round is held to the limit on its own, not their sum: two rounds of 20 days
    // (1,728,000,000 ms each) pass, while one round of 25 days (2,160,000,000 ms) is refused.
    for (unsigned round = 0; round < plan.Rounds(); ++round) {
        if (plan.RoundTime(round) > double(Limits::maxNominalTime)) {
            char time[32];
            std::snprintf(time, sizeof time, "%.0f ms", plan.RoundTime(round));
            say.Error(SourceName(options.description) +
                      ": steps: with the simulation's measured work the run would last " + time +
                      (plan.Rounds() > 1 ? " in round " + std::to_string(round + 1) : "") +
                      ", more than 2^31 milliseconds (24 days)");
            return false;
        }
    }
    return true;
}

std::string IsoTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's own structure, where gmtime would use one shared by the whole
    // process.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The stages of the program; `end` takes the outcome and the files for the result event.
int RunStages(const RunOptions& options, std::FILE* out, Messages& say, ResultEvent& end) {
    const std::optional<Numbers> numbers = CheckOptions(options, say);
    if (!numbers) {
        return ExitInvalid;
    }
    std::optional<Description> description = ReadDescription(options, *numbers, say);
    if (!description) {
        return ExitInvalid;
    }

    // From here on Ctrl-C and SIGTERM wait for the control thread too, instead of
    // interrupting a step: every thread started later inherits the mask.
    BlockControlSignals(true);

    // Stays null for a dry run and without --out; the code below tests it before each use. It is
    // opened before the tree is built, so an unusable folder is refused before that work starts.
    std::unique_ptr<OutputFolder> folder;
    if (!options.dryRun && !options.out.empty()) {
        folder = OpenOutputs(options, say);
        if (!folder) {
            return ExitInvalid;
        }
    }

    std::unique_ptr<RunContext> built;
    try {
        // Held by pointer so that it can be built inside the try and used after it. Its reference
        // members point into its own panel and tree, so the object must stay where it was built.
        built = std::make_unique<RunContext>(*description);
    } catch (const std::exception& error) {
        say.Error(std::string("cannot build the tree: ") + error.what());
        return ExitFailed;
    }
    RunContext& context = *built;
    const Plan plan(context.description, context.panel.Costs());
    // Comes before the dry run as well, so a plan that is too long is refused there in the same
    // way.
    if (!FitsTheLibrary(options, plan, say)) {
        return ExitInvalid;
    }
    // Done before the root's estimates are read, both by the dry run and for `result` below.
    context.tree.SeedEstimates(plan);
    SequenceList& root = context.tree.Root();

    const std::string name = description->name.empty() ? options.description : description->name;
    if (options.dryRun) {
        // Set here so that RunProgram does not take the empty outcome for a failure.
        end.outcome = "dry run";
        return DryRun(out, name, context, plan);
    }

    RunResult result;
    result.descriptionFile = options.description;
    result.commandLine = options.commandLine;
    result.startedAt = IsoTimeNow();
    result.rounds = context.tree.Rounds();
    result.totalSteps = root.GetTotalLength();
    result.totalTime = root.GetTotalTime();
    // The first round's entry is added here because the run adds entries only from round 2 on;
    // without it the list would be one short and shifted by a round.
    result.roundEstimates.emplace_back(result.totalSteps, result.totalTime);
    result.estimatedTime = plan.TotalTime();
    result.plannedRuns = plan.TotalRuns();

    if (!folder) {
        say.Warning("no --out given; the maps and the report will not be written");
    }
    std::fprintf(out, "%s: %u × %u pixels, seed %llu, %llu steps, estimated %s\n",
                 Printable(name).c_str(), description->width, description->height,
                 static_cast<unsigned long long>(description->seed),
                 static_cast<unsigned long long>(plan.TotalRuns()),
                 FormatDuration(plan.TotalTime()).c_str());
    // Pushes the heading out before the progress display starts writing to the other stream, so
    // that the two appear in order on a terminal.
    std::fflush(out);

    std::FILE* err = say.Stream();
    // JSON lines win when asked for, even on a terminal; otherwise the bar is used only when the
    // error stream is one.
    ProgressDisplay display(err, options.progressJson       ? ProgressStyle::Json
                                 : isatty(fileno(err)) == 1 ? ProgressStyle::Bar
                                                            : ProgressStyle::Lines);
    // The callback holds references to `context` and to the local `display`, so it must be removed
    // before either is destroyed. The library may call it from the run thread while the control
    // thread shows the progress.
    logger::manager().set_output([&context, &display](const std::string& text) {
        const std::string line = LogText(text);
        if (line.empty()) {
            return;
        }
        // Recorded before the filter below, so that the library's lines about the cancel still
        // reach the record though they are not shown.
        context.recorder.Logged(line);
        if (cancelRequested && line.find("sequence canceled") != std::string::npos) {
            return;
        }
        display.Message(MessageLevel::Log, line);
    });
    // The pause key is read from the terminal, unless the description came from there.
    ControlOptions control;
    control.keys = options.description != "-";
    control.startPaused = options.startPaused;
    RunUnderControl(context, plan, result, display, control, cancelRequested);
    // An empty function takes the callback away again once the run thread has been joined, and
    // before `display` goes out of scope.
    logger::manager().set_output(boost::function<void(const std::string&)>());

    // Each of these calls reads what the one before it put into `result`: the counts decide the
    // exit code, and the code and the settled texts decide what is said.
    CountWhatRan(context, root, result);
    result.exitCode = DecideExitCode(context, result);
    ReportEnd(say, context, result);
    PrintTruthCheck(out, context);
    if (folder) {
        WriteAll(*folder, context, result, say);
        // Taken after WriteAll, when the list of written files is complete. Without a folder both
        // fields keep their initial values.
        end.folder = folder->Path();
        end.files = folder->Written();
    }
    PrintSummary(out, result, folder.get());
    std::fflush(out);
    end.outcome = result.outcome;
    // Read last, as WriteAll may have changed a completed run's code to ExitOutputs.
    return result.exitCode;
}

}  // namespace

// Runs the stages and then closes with one result event on every normal return, whichever stage
// ended the program. Results go to `out`; messages, progress and the event go through `err`.
int RunProgram(const RunOptions& options, std::FILE* out, std::FILE* err) {
    // A pause or continue asked for while the description is read waits for the run.
    BlockControlSignals(false);
    Messages say(err, options.progressJson);
    ResultEvent end;
    end.exitCode = RunStages(options, out, say, end);
    // The early returns of RunStages leave the outcome empty. ExitInvalid then means that the
    // input was refused before a run, and anything else, such as a tree that could not be built,
    // is a failure.
    if (end.outcome.empty()) {
        end.outcome = end.exitCode == ExitInvalid ? "refused" : "failed";
    }
    say.Result(end);
    return end.exitCode;
}

}  // namespace korvane_run
