// SPDX-License-Identifier: MIT
// Records what happens during a run, for the timeline picture and the report: each leaf
// step's start and end (with its grid time when a time grid gave it a slot) or that it
// threw, each x-ray preparation (its deadline next to its call), each dose change, each
// log line, each Cancel and pause of the host; and, for a host's progress, the steps under
// way (a leaf, or a time grid or dose list while it waits of its own).
//
// Threads: events come from the run thread, the x-ray steps' worker threads and the
// generator's thread; every operation takes the recorder's own short lock and calls
// nothing else, so it may be called with any other lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <boost/thread/xtime.hpp>

#include <korvane-seq/describe/Description.h>

#include <korvane-seq/describe/Export.h>

namespace korvane::describe {

/// A step of the built tree, in the order of the description.
struct StepInfo {
    std::string place;  // "steps[1].steps[0]"
    std::string label;  // "xray bright ×4"
    StepKind kind = StepKind::Null;
    int parent = -1;
    unsigned depth = 0;
};

struct StepRun {
    unsigned step = 0;
    unsigned repetition = 0;
    boost::xtime start{};
    boost::xtime end{};
    bool ended = false;     // false when the step threw
    bool cutShort = false;  // it threw (a cancelled wait, a failed frame); `end` is when
    bool result = false;    // RunOne's result
    std::optional<boost::xtime> gridTime;
    int grid = -1;  // the time grid that gave the slot
};

struct Slot {
    unsigned grid = 0;
    boost::xtime gridTime{};
    boost::xtime start{};
    long run = -1;  // index into the runs of the step that took it
};

struct Preparation {
    unsigned step = 0;
    std::optional<boost::xtime> deadline;
    boost::xtime called{};
};

struct DoseChange {
    unsigned step = 0;
    float dose = 0;
    boost::xtime requested{};
    std::optional<boost::xtime> ready;
};

struct Mark {
    unsigned step = 0;
    boost::xtime at{};
};

/// A pause of the host (Pause to Continue on the root), its length on the steady clock. One
/// asked for before the run counts from the run's start; one in force at the run's end, up
/// to there.
struct PauseSpan {
    boost::xtime start{};
    double lengthMs = 0;     // so far, while it is in force
    bool continued = false;  // false while in force, and for one the run's end closed
    std::string cause;       // the host's words: "SIGUSR1", "the p key"
};

struct LogEntry {
    boost::xtime at{};
    std::string text;
};

/// Everything recorded, copied out at once.
struct Record {
    std::vector<StepInfo> steps;
    std::vector<StepRun> runs;
    std::vector<Slot> slots;
    std::vector<Preparation> preparations;
    std::vector<DoseChange> doses;
    std::vector<Mark> marks;
    std::vector<LogEntry> log;
    std::vector<boost::xtime> cancels;
    std::vector<PauseSpan> pauses;
    double pausedMs = 0;  // every pause of the run, those beyond maxEvents included
    boost::xtime start{};
    boost::xtime end{};
    /// RunOne calls of each step, all of them (the runs above stop at maxEvents).
    std::vector<std::uint64_t> runCounts;
    /// RunOne calls of each step that returned, and those that threw.
    std::vector<std::uint64_t> endCounts;
    std::vector<std::uint64_t> cutShortCounts;
    /// Events counted but not kept, by kind ("runs", "slots", ...).
    std::vector<std::pair<std::string, std::uint64_t>> dropped;
};

/// What the run is doing now, for a host's progress.
struct Activity {
    std::vector<std::uint64_t> ended;  // RunOne calls of each step that returned
    long step = -1;                    // the innermost step under way (leaf or composite), or -1
    bool leaf = false;                 // `step` is a leaf whose RunOne is under way
    double sinceLastEndMs = 0;         // milliseconds since the last leaf ended (or the start)
    bool paused = false;               // a pause is in force
    double heldMs = 0;                 // how long the pause in force has lasted so far
    double pausedMs = 0;               // every pause so far, the one in force included
    double pausedSinceLastEndMs = 0;   // the part of sinceLastEndMs spent paused
};

/// The current UTC time, read as the library reads it.
KORVANE_DESCRIBE_API boost::xtime Now();
/// `t` in milliseconds after `origin`, with fractions.
KORVANE_DESCRIBE_API double MillisecondsSince(const boost::xtime& origin, const boost::xtime& t);

class KORVANE_DESCRIBE_API Recorder {
public:
    /// Runs, slots, preparations and marks beyond this many are counted but not kept.
    static constexpr std::size_t maxEvents = 100000;

    /// Makes room for `count` steps before the tree is built, so that adding them moves
    /// none; their counts are there from now on. Building thread.
    void Reserve(std::size_t count);
    /// Adds a step while the tree is built; returns its index. Building thread.
    unsigned AddStep(StepInfo info);
    const StepInfo& Step(unsigned index) const { return steps.at(index); }
    std::size_t StepCount() const { return steps.size(); }

    /// Marks the start and the end of the run (which closes a pause in force). Run thread.
    void RunStarted();
    void RunEnded();

    /// A time grid's slot came, just before its step runs. Run thread.
    void SlotReached(unsigned grid, const boost::xtime& gridTime, const boost::xtime& start);
    /// A leaf step's RunOne begins; returns the index of the run. Run thread.
    std::size_t StepStarted(unsigned step, unsigned repetition);
    /// That RunOne returned `result`. Run thread.
    void StepEnded(std::size_t run, bool result);
    /// That RunOne threw instead. Run thread.
    void StepCutShort(std::size_t run);
    /// A composite that waits of its own (a time grid, a dose list) begins its RunOne, and
    /// ends it (returned or threw). Run thread.
    void CompositeStarted(unsigned step);
    void CompositeEnded();

    /// The x-ray step's preparation is about to be called, for `deadline`. Worker thread.
    void PreparationDue(unsigned step, const boost::xtime& deadline);
    /// The preparation function runs. Worker thread.
    void PreparationCalled(unsigned step);

    /// A dose list asked for a dose; returns the index of the change. Run thread.
    std::size_t DoseRequested(unsigned step, float dose);
    /// The generator delivered it. Generator thread.
    void DoseReady(std::size_t change);

    /// A processing step's mark. Run thread.
    void MarkReached(unsigned step);
    /// A line the library logged. Any thread.
    void Logged(const std::string& text);
    /// The host called Cancel on the root. Control thread.
    void CancelRequested();
    /// The host called Pause on the root, for `cause`; false (nothing recorded) when a
    /// pause is in force already. Control thread.
    bool PauseRequested(const std::string& cause);
    /// The host called Continue on the root; returns the length of the pause it ended in
    /// milliseconds, or -1 when none was in force. Control thread.
    double ContinueRequested();

    /// A copy of everything recorded. Any thread.
    Record Snapshot() const;
    /// The counts and the step under way. Any thread.
    Activity CurrentActivity() const;

private:
    std::vector<StepInfo> steps;  // written while building only
    std::size_t reserved = 0;     // steps whose counts Reserve made; written while building only

    mutable std::mutex mutex;
    std::vector<StepRun> runs;                              // guarded by mutex
    std::vector<Slot> slots;                                // guarded by mutex
    long pendingSlot = -1;                                  // guarded by mutex
    std::vector<Preparation> preparations;                  // guarded by mutex
    std::vector<std::optional<boost::xtime>> dueDeadlines;  // guarded by mutex
    std::vector<DoseChange> doses;                          // guarded by mutex
    std::vector<Mark> marks;                                // guarded by mutex
    std::vector<LogEntry> log;                              // guarded by mutex
    std::vector<boost::xtime> cancels;                      // guarded by mutex
    std::vector<PauseSpan> pauses;                          // guarded by mutex
    bool pauseOpen = false;                                 // guarded by mutex
    bool pauseKept = false;  // the open pause is pauses.back(); guarded by mutex
    std::chrono::steady_clock::time_point pauseSince{};  // guarded by mutex
    double closedPausesMs = 0;                           // guarded by mutex
    double pausedAtLastEndMs = 0;                        // guarded by mutex
    boost::xtime start{};                                // guarded by mutex
    boost::xtime end{};                                  // guarded by mutex
    std::vector<std::uint64_t> runCounts;                // guarded by mutex
    std::vector<std::uint64_t> endCounts;                // guarded by mutex
    std::vector<std::uint64_t> cutShortCounts;           // guarded by mutex
    struct Active {
        unsigned step;
        bool leaf;
    };
    std::vector<Active> active;  // the steps under way, outermost first; guarded by mutex
    boost::xtime lastEnd{};      // guarded by mutex
    std::uint64_t droppedRuns = 0, droppedSlots = 0;          // guarded by mutex
    std::uint64_t droppedPreparations = 0, droppedDoses = 0;  // guarded by mutex
    std::uint64_t droppedMarks = 0, droppedLog = 0;           // guarded by mutex
    std::uint64_t droppedPauses = 0;                          // guarded by mutex

    // With mutex held.
    double PausedMs(std::chrono::steady_clock::time_point now) const;
    double ClosePause(std::chrono::steady_clock::time_point now, bool continued);
};

}  // namespace korvane::describe
