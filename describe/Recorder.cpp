// SPDX-License-Identifier: MIT
#include <korvane-seq/describe/Recorder.h>

#include <algorithm>

namespace korvane::describe {

// Collects the events of a run under one mutex: step runs, grid slots, preparations, doses, marks,
// log lines, cancels and pauses. The index AddStep returns is what the later calls take as their
// step, and StepStarted and DoseRequested hand back an index for the call that completes the
// entry. The lists stop growing at a limit, while the per-step counts and the stack of active
// steps go on. Event times come from the UTC clock and pause lengths from the steady clock, so
// setting the system clock does not change a pause. Snapshot copies the record; CurrentActivity
// tells the present state.
boost::xtime Now() {
    boost::xtime now{};
    boost::xtime_get(&now, boost::TIME_UTC_);
    return now;
}

// The nanosecond difference may be negative and then corrects the seconds: from 10 s 900000000 ns
// to 12 s 100000000 ns gives 2000 - 800 = 1200 ms. The result is negative when t lies before
// origin.
double MillisecondsSince(const boost::xtime& origin, const boost::xtime& t) {
    return double(t.sec - origin.sec) * 1000.0 + double(t.nsec - origin.nsec) / 1e6;
}

void Recorder::Reserve(std::size_t count) {
    steps.reserve(count);
    std::lock_guard<std::mutex> lock(mutex);
    // The counts only grow here, so a smaller reservation never cuts off steps already counted.
    if (runCounts.size() < count) {
        dueDeadlines.resize(count);
        runCounts.resize(count);
        endCounts.resize(count);
        cutShortCounts.resize(count);
    }
    reserved = std::max(reserved, count);
}

unsigned Recorder::AddStep(StepInfo info) {
    steps.push_back(std::move(info));
    // The counts of the steps reserved are there already.
    if (steps.size() > reserved) {
        std::lock_guard<std::mutex> lock(mutex);
        dueDeadlines.resize(steps.size());
        runCounts.resize(steps.size());
        endCounts.resize(steps.size());
        cutShortCounts.resize(steps.size());
    }
    return static_cast<unsigned>(steps.size() - 1);
}

void Recorder::RunStarted() {
    const boost::xtime now = Now();
    const auto steadyNow = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    start = now;
    end = now;
    lastEnd = now;
    // A pause asked for before the run holds it from its start; one that ended before it
    // held nothing.
    closedPausesMs = 0;
    // Only one pause can be open at a time and its span was pushed last, so keeping the last
    // element keeps the open one. With pauseKept false the last span belongs to an older pause and
    // goes too.
    pauses.erase(pauses.begin(), pauses.end() - (pauseOpen && pauseKept ? 1 : 0));
    if (pauseOpen) {
        pauseSince = steadyNow;
        if (pauseKept) {
            pauses.back().start = now;
        }
    }
    // With the closed sum at 0 and an open pause restarted at steadyNow, this baseline is 0 in
    // either case.
    pausedAtLastEndMs = PausedMs(steadyNow);
}

void Recorder::RunEnded() {
    const boost::xtime now = Now();
    const auto steadyNow = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    end = now;
    // A pause in force at the end held the run up to there.
    if (pauseOpen) {
        // Closing with continued false marks a pause that the end of the run cut off; a later
        // ContinueRequested then finds none open and returns -1.
        ClosePause(steadyNow, false);
    }
}

void Recorder::SlotReached(unsigned grid, const boost::xtime& gridTime,
                           const boost::xtime& slotStart) {
    std::lock_guard<std::mutex> lock(mutex);
    if (slots.size() >= maxEvents) {
        ++droppedSlots;
        return;
    }
    // The run index stays -1 until StepStarted links the slot. If another slot is recorded before
    // a leaf starts, this one keeps -1.
    slots.push_back(Slot{grid, gridTime, slotStart, -1});
    pendingSlot = static_cast<long>(slots.size() - 1);
}

std::size_t Recorder::StepStarted(unsigned step, unsigned repetition) {
    const boost::xtime now = Now();
    std::lock_guard<std::mutex> lock(mutex);
    if (step < runCounts.size()) {
        ++runCounts[step];
    }
    // Counting and pushing come before the limit check, so that StepEnded or StepCutShort finds a
    // leaf to pop even for a run that is not recorded.
    active.push_back(Active{step, true});
    if (runs.size() >= maxEvents) {
        ++droppedRuns;
        pendingSlot = -1;
        // One past the last run: the list no longer grows, so the closing call sees the index as
        // out of range and leaves the runs alone.
        return runs.size();
    }
    StepRun run;
    run.step = step;
    run.repetition = repetition;
    run.start = now;
    // The slot announced last belongs to the first leaf that runs after it.
    if (pendingSlot >= 0) {
        Slot& slot = slots[static_cast<std::size_t>(pendingSlot)];
        run.gridTime = slot.gridTime;
        run.grid = static_cast<int>(slot.grid);
        // The run is pushed below, so the present size is the index it will get.
        slot.run = static_cast<long>(runs.size());
        pendingSlot = -1;
    }
    runs.push_back(run);
    return runs.size() - 1;
}

void Recorder::StepEnded(std::size_t index, bool result) {
    const boost::xtime now = Now();
    const auto steadyNow = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    lastEnd = now;
    // Remembered so that CurrentActivity can tell how much of the time since this end was spent
    // paused.
    pausedAtLastEndMs = PausedMs(steadyNow);
    if (!active.empty() && active.back().leaf) {
        // The step comes from the active stack and not from runs[index], so that ends of
        // unrecorded runs are counted as well.
        const unsigned step = active.back().step;
        active.pop_back();
        if (step < endCounts.size()) {
            ++endCounts[step];
        }
    }
    if (index >= runs.size()) {
        return;
    }
    runs[index].end = now;
    runs[index].ended = true;
    runs[index].result = result;
}

// Unlike StepEnded, this leaves lastEnd and its pause baseline as they were: a step cut short does
// not count as an end in CurrentActivity.
void Recorder::StepCutShort(std::size_t index) {
    const boost::xtime now = Now();
    std::lock_guard<std::mutex> lock(mutex);
    if (!active.empty() && active.back().leaf) {
        const unsigned step = active.back().step;
        active.pop_back();
        if (step < cutShortCounts.size()) {
            ++cutShortCounts[step];
        }
    }
    if (index >= runs.size()) {
        return;
    }
    runs[index].end = now;
    runs[index].cutShort = true;
}

void Recorder::CompositeStarted(unsigned step) {
    std::lock_guard<std::mutex> lock(mutex);
    active.push_back(Active{step, false});
}

void Recorder::CompositeEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    // Pops only a composite, so a leaf still on top of the stack is not taken for it.
    if (!active.empty() && !active.back().leaf) {
        active.pop_back();
    }
}

void Recorder::PreparationDue(unsigned step, const boost::xtime& deadline) {
    std::lock_guard<std::mutex> lock(mutex);
    if (step < dueDeadlines.size()) {
        // Held until the next PreparationCalled for this step; a newer deadline replaces one not
        // yet taken.
        dueDeadlines[step] = deadline;
    }
}

void Recorder::PreparationCalled(unsigned step) {
    const boost::xtime now = Now();
    std::lock_guard<std::mutex> lock(mutex);
    if (preparations.size() >= maxEvents) {
        ++droppedPreparations;
        return;
    }
    Preparation preparation;
    preparation.step = step;
    preparation.called = now;
    if (step < dueDeadlines.size()) {
        preparation.deadline = dueDeadlines[step];
        // Each deadline serves one call; without the reset, a further call with no new deadline
        // would be recorded against the old one.
        dueDeadlines[step].reset();
    }
    preparations.push_back(preparation);
}

std::size_t Recorder::DoseRequested(unsigned step, float dose) {
    const boost::xtime now = Now();
    std::lock_guard<std::mutex> lock(mutex);
    if (doses.size() >= maxEvents) {
        ++droppedDoses;
        // The list's size serves as the index of an unrecorded change, which DoseReady then
        // ignores.
        return doses.size();
    }
    doses.push_back(DoseChange{step, dose, now, std::nullopt});
    return doses.size() - 1;
}

void Recorder::DoseReady(std::size_t change) {
    const boost::xtime now = Now();
    std::lock_guard<std::mutex> lock(mutex);
    if (change < doses.size()) {
        doses[change].ready = now;
    }
}

void Recorder::MarkReached(unsigned step) {
    const boost::xtime now = Now();
    std::lock_guard<std::mutex> lock(mutex);
    if (marks.size() >= maxEvents) {
        ++droppedMarks;
        return;
    }
    marks.push_back(Mark{step, now});
}

void Recorder::Logged(const std::string& text) {
    const boost::xtime now = Now();
    std::lock_guard<std::mutex> lock(mutex);
    // Past this limit new lines are dropped and counted, so the log keeps the earliest ones.
    if (log.size() < 10000) {
        log.push_back(LogEntry{now, text});
    } else {
        ++droppedLog;
    }
}

void Recorder::CancelRequested() {
    const boost::xtime now = Now();
    std::lock_guard<std::mutex> lock(mutex);
    if (cancels.size() < maxEvents) {
        cancels.push_back(now);
    }
}

bool Recorder::PauseRequested(const std::string& cause) {
    const boost::xtime now = Now();
    const auto steadyNow = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    if (pauseOpen) {
        // The pause in force keeps its cause and its start; false tells the caller that nothing
        // new began.
        return false;
    }
    pauseOpen = true;
    pauseSince = steadyNow;
    // A pause beyond the limit is still timed but has no span, and this flag keeps later code from
    // writing into the span of an older pause.
    pauseKept = pauses.size() < maxEvents;
    if (pauseKept) {
        pauses.push_back(PauseSpan{now, 0, false, cause});
    } else {
        ++droppedPauses;
    }
    return true;
}

double Recorder::ContinueRequested() {
    const auto steadyNow = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    // A closed pause has a length of 0 or more, so -1 can only mean that none was open.
    return pauseOpen ? ClosePause(steadyNow, true) : -1;
}

// The caller holds the mutex and has checked that a pause is open, since pauseSince has no meaning
// otherwise.
double Recorder::ClosePause(std::chrono::steady_clock::time_point now, bool continued) {
    const double length = std::chrono::duration<double, std::milli>(now - pauseSince).count();
    closedPausesMs += length;
    pauseOpen = false;
    if (pauseKept) {
        pauses.back().lengthMs = length;
        pauses.back().continued = continued;
    }
    return length;
}

// The caller holds the mutex. Closed pauses of 200 and 300 ms and one open for 50 ms give 550.
double Recorder::PausedMs(std::chrono::steady_clock::time_point now) const {
    return closedPausesMs +
           (pauseOpen ? std::chrono::duration<double, std::milli>(now - pauseSince).count() : 0);
}

Record Recorder::Snapshot() const {
    Record record;
    record.steps = steps;
    std::lock_guard<std::mutex> lock(mutex);
    record.runs = runs;
    record.slots = slots;
    record.preparations = preparations;
    record.doses = doses;
    record.marks = marks;
    record.log = log;
    record.cancels = cancels;
    record.pauses = pauses;
    // Read once and under the lock, so that the open span and the total are measured to the same
    // instant.
    const auto steadyNow = std::chrono::steady_clock::now();
    if (pauseOpen && pauseKept) {
        // Only the copy gets the length so far; the recorder's own span is filled in when the
        // pause closes.
        record.pauses.back().lengthMs =
            std::chrono::duration<double, std::milli>(steadyNow - pauseSince).count();
    }
    record.pausedMs = PausedMs(steadyNow);
    record.start = start;
    record.end = end;
    record.runCounts = runCounts;
    record.endCounts = endCounts;
    record.cutShortCounts = cutShortCounts;
    record.dropped = {
        {"runs", droppedRuns},    {"slots", droppedSlots}, {"preparations", droppedPreparations},
        {"doses", droppedDoses},  {"marks", droppedMarks}, {"log", droppedLog},
        {"pauses", droppedPauses}};
    return record;
}

Activity Recorder::CurrentActivity() const {
    const boost::xtime now = Now();
    const auto steadyNow = std::chrono::steady_clock::now();
    Activity activity;
    std::lock_guard<std::mutex> lock(mutex);
    activity.ended = endCounts;
    activity.sinceLastEndMs = MillisecondsSince(lastEnd, now);
    activity.paused = pauseOpen;
    activity.heldMs =
        pauseOpen ? std::chrono::duration<double, std::milli>(steadyNow - pauseSince).count() : 0;
    activity.pausedMs = PausedMs(steadyNow);
    // With 700 ms paused in total and 500 ms of that before the last end, 200 ms fall after it.
    // sinceLastEndMs includes this time, so a caller can subtract it.
    activity.pausedSinceLastEndMs = activity.pausedMs - pausedAtLastEndMs;
    // The top of the stack is the innermost step under way; with an empty stack, step and leaf
    // keep their defaults.
    if (!active.empty()) {
        activity.step = static_cast<long>(active.back().step);
        activity.leaf = active.back().leaf;
    }
    return activity;
}

}  // namespace korvane::describe
