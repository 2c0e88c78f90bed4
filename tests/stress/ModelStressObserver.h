// The observer of the model stress test: the library steps wrapped so that their Begin,
// RunOne and Next are recorded, with the moments of a run that the checks compare.
#pragma once

#include <korvane-seq/korvane-seq.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Sanitizers.h"

namespace stress {

// Where a step stands in its tree, for the checks of its calls.
struct StepInfo {
    int node = -1;                  // index in Tree::nodes
    bool leaf = false;              // its RunOne is one step of the run
    bool underRestartable = false;  // a restartable list at or above it may run it again
};

// A leaf step's start (or a dose handed to the host) as the run thread saw it.
struct StepStart {
    std::uint64_t at;         // event number
    int node;                 // the leaf, or for a dose the dose list
    bool stopped;             // IsStopped at the start: a Cancel had marked the step on its way
    bool dose;                // a dose handed to the host, not a leaf step
    std::uint64_t announced;  // for a dose: event number of its "Next dose" announcement
};

// A leaf step's end.
struct StepEnd {
    std::uint64_t at;
    int node;
};

// Records, for one run, the moments the checks compare: the starts and ends of the leaf
// steps, the RunOne calls of the composites and the ends of those that ended stopped, the
// dose announcements, the first Begin below the root after the run began (after which a
// Cancel counts for the run) and the calls made on a thread other than the run thread.
// Events are numbered by one counter that the run thread and the control thread (right
// before it calls each Cancel or Reset and right after it returns) draw from.
//
// Threads: sized once the tree is built, armed and disarmed between runs; the run-thread
// records are written by the run thread only and read once the run and its control thread
// have ended. The Begin counts are atomic, read by the control thread during the run. The
// off-thread records take a mutex, only ever taken off the run thread or after the run.
class Observer {
public:
    void Size(std::size_t nodes) {
        nodeCount = nodes;
        begins.reset(new std::atomic<unsigned>[nodes]);
        lastRunOne.assign(nodes, 0);
        stoppedEnds.assign(nodes, std::vector<std::uint64_t>());
    }
    void Arm(std::thread::id thread) {
        starts.clear();
        ends.clear();
        trace.clear();
        lastEnd = 0;
        firstBegin = 0;
        refused = false;
        lastDeclined = 0;
        falseDecline = 0;
        lastAnnounced = 0;
        runStarted = false;
        insideRun = false;
        offThread = 0;
        offThreadBeforeRun = 0;
        {
            std::lock_guard<std::mutex> lock(offThreadMutex);
            offThreadTexts.clear();
        }
        for (std::size_t i = 0; i < nodeCount; ++i) {
            begins[i].store(0, std::memory_order_relaxed);
            lastRunOne[i] = 0;
            stoppedEnds[i].clear();
        }
        stepsStarted.store(0, std::memory_order_relaxed);
        runThread = thread;
        armed = true;
    }
    void Disarm() { armed = false; }

    // Under ThreadSanitizer the counter orders nothing, so that it hides no race between
    // the run and the control thread from it; elsewhere it is sequentially consistent, as
    // the comparison of event numbers across the two threads requires.
    std::uint64_t Tick() { return sequence.fetch_add(1, eventOrder) + 1; }

    // The run thread is about to call the root's RunAll: Begins from now on belong to the
    // run.
    void RunStarts() { runStarted = true; }

    void StepStarts(const StepInfo& info, SequenceBase& step, bool dose) {
        if (!Check(dose ? "a dose callback" : "a step's start")) {
            return;
        }
        const std::uint64_t at = Tick();
        starts.push_back(
            StepStart{at, info.node, step.IsStopped(), dose, dose ? lastAnnounced : 0});
        stepsStarted.fetch_add(1, std::memory_order_relaxed);
    }
    // Records a step's start and, when the scope ends, its end.
    class StepScope {
    public:
        StepScope(Observer& observer, const StepInfo& info, SequenceBase& step, bool dose)
            : observer(observer), node(info.node) {
            observer.StepStarts(info, step, dose);
        }
        ~StepScope() { observer.StepEnds(node); }
        StepScope(const StepScope&) = delete;
        StepScope& operator=(const StepScope&) = delete;

    private:
        Observer& observer;
        const int node;
    };

    void StepEnds(int node) {
        if (armed && OnRunThread()) {
            lastEnd = Tick();
            ends.push_back(StepEnd{lastEnd, node});
        }
    }
    void Begins(const StepInfo& info, const char* kind) {
        if (!Check("Begin of a ", kind)) {
            return;
        }
        begins[static_cast<std::size_t>(info.node)].fetch_add(1, std::memory_order_relaxed);
        Trace(info.node, "Begin");
        if (info.node != 0 && firstBegin == 0 && runStarted) {
            firstBegin = Tick();
            insideRun = true;
        }
    }
    void Began(bool result) {
        if (!armed || !OnRunThread() || result) {
            return;
        }
        lastDeclined = Tick();
    }
    // A composite's RunOne starts.
    void CompositeRuns(const StepInfo& info, const char* kind) {
        if (Check("RunOne of a ", kind)) {
            lastRunOne[static_cast<std::size_t>(info.node)] = Tick();
            Trace(info.node, "RunOne");
        }
    }
    // A composite's Next returned false with the composite stopped, its RunOne returned
    // with it stopped, or an exception left its RunOne: it ended as a cancelled step (or
    // failed).
    void EndedStopped(const StepInfo& info) {
        if (armed && OnRunThread()) {
            stoppedEnds[static_cast<std::size_t>(info.node)].push_back(Tick());
            Trace(info.node, "ended stopped");
        }
    }
    void Nexts(const char* kind) { Check("Next of a ", kind); }
    // A composite's Next returned.
    void Nexted(const StepInfo& info, bool result) {
        if (armed && OnRunThread()) {
            Trace(info.node, result ? "Next true" : "Next false");
        }
    }

    // With tracing on, the run thread keeps its Begins, composite RunOnes and Nexts in
    // `trace`, numbered, for the report of a failure.
    struct TraceEvent {
        std::uint64_t at;
        int node;
        const char* what;
    };
    bool tracing = false;  // set between runs
    std::vector<TraceEvent> trace;
    // A composite's RunOne returned false; `declinedBefore` is lastDeclined at its start.
    // Keeps the decline that made the first such false, if one did.
    void EndedFalse(std::uint64_t declinedBefore) {
        if (armed && OnRunThread() && falseDecline == 0 && lastDeclined != declinedBefore) {
            falseDecline = lastDeclined;
        }
    }
    void HostCall(const char* what) { Check(what); }
    void Refused() {
        if (armed && OnRunThread()) {
            refused = true;
        }
    }
    // The logger received a "Next dose" announcement.
    void Announced() {
        if (armed && OnRunThread()) {
            lastAnnounced = Tick();
        }
    }

    // Steps started in this run, for a control thread that cancels after some, and the
    // Begins of a step. Order nothing. Any thread.
    unsigned StepsStarted() const { return stepsStarted.load(std::memory_order_relaxed); }
    unsigned BeginsOf(int node) const {
        return begins[static_cast<std::size_t>(node)].load(std::memory_order_relaxed);
    }
    unsigned OffThreadCalls() const { return offThread; }
    // Those made before the run thread's first Begin below the root inside RunAll (for a
    // grid root: between its Begin by hand and its RunAll).
    unsigned OffThreadCallsBeforeRun() const { return offThreadBeforeRun; }
    std::vector<std::string> OffThreadTexts() {
        std::lock_guard<std::mutex> lock(offThreadMutex);
        return offThreadTexts;
    }

    // Run thread only while armed; read after the run.
    std::vector<StepStart> starts;
    std::vector<StepEnd> ends;
    std::uint64_t lastEnd = 0;              // event number of the latest end of a leaf step
    std::uint64_t firstBegin = 0;           // event number of the first Begin below the root
    bool refused = false;                   // a step refused: its RunOne returns false
    std::uint64_t lastDeclined = 0;         // event number of the latest Begin that returned false
    std::uint64_t falseDecline = 0;         // lastDeclined when that made a RunOne return false
    std::uint64_t lastAnnounced = 0;        // the latest "Next dose" announcement
    std::vector<std::uint64_t> lastRunOne;  // per node: its latest RunOne start
    std::vector<std::vector<std::uint64_t> > stoppedEnds;  // per node: EndedStopped events

private:
#ifdef KORVANE_TEST_THREAD_SANITIZER
    static constexpr std::memory_order eventOrder = std::memory_order_relaxed;
#else
    static constexpr std::memory_order eventOrder = std::memory_order_seq_cst;
#endif

    void Trace(int node, const char* what) {
        if (tracing) {
            trace.push_back(TraceEvent{Tick(), node, what});
        }
    }

    bool OnRunThread() const {
        return std::this_thread::get_id() == runThread.load();
    }

    // Whether the call is made on the run thread of an armed run; records it (`what` and
    // `name`) otherwise.
    bool Check(const char* what, const char* name = "") {
        if (!armed) {
            return false;
        }
        if (OnRunThread()) {
            return true;
        }
        ++offThread;
        const bool before = !insideRun;
        offThreadBeforeRun += before ? 1 : 0;
        std::lock_guard<std::mutex> lock(offThreadMutex);
        if (offThreadTexts.size() < 8) {
            offThreadTexts.push_back((before ? "(before the run's first Begin) " : "") +
                                     std::string(what) + name);
        }
        return false;
    }

    std::size_t nodeCount = 0;
    std::unique_ptr<std::atomic<unsigned>[]> begins;
    bool runStarted = false;  // run thread only
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<bool> armed{false};
    std::atomic<std::thread::id> runThread{};
    std::atomic<unsigned> stepsStarted{0};
    std::atomic<unsigned> offThread{0};
    std::atomic<unsigned> offThreadBeforeRun{0};
    std::atomic<bool> insideRun{false};  // the run thread has made its first Begin in RunAll
    std::mutex offThreadMutex;
    std::vector<std::string> offThreadTexts;  // guarded by offThreadMutex
};

// A library step whose Begin, RunOne and Next the observer records before the library's
// own code runs.
template <class Step>
class Observed : public Step {
public:
    template <class... Args>
    Observed(Observer& observer, const StepInfo& info, const char* kind, Args&&... args)
        : Step(std::forward<Args>(args)...), observer(observer), info(info), kind(kind) {}

    bool Begin() override {
        observer.Begins(info, kind);
        const bool result = Step::Begin();
        observer.Began(result);
        return result;
    }
    bool RunOne() override {
        if (!info.leaf) {
            return CompositeRunOne();
        }
        const Observer::StepScope scope(observer, info, *this, false);
        return Step::RunOne();
    }
    bool Next() override {
        observer.Nexts(kind);
        const bool result = Step::Next();
        if (!info.leaf) {
            observer.Nexted(info, result);
            if (!result && this->IsStopped()) {
                observer.EndedStopped(info);
            }
        }
        return result;
    }

private:
    bool CompositeRunOne() {
        observer.CompositeRuns(info, kind);
        // An all-at-once list of length 0 returns false at once: like a refusing
        // processing step, that ends even a cancelled run with false.
        if (std::is_base_of<SequenceListAll, Step>::value && this->GetLength() == 0) {
            observer.Refused();
        }
        const std::uint64_t declined = observer.lastDeclined;
        bool result = false;
        try {
            result = Step::RunOne();
        } catch (...) {
            observer.EndedStopped(info);
            throw;
        }
        if (!result) {
            observer.EndedFalse(declined);
        }
        // A composite that ran all its passes (or took up a Cancel) and comes back stopped
        // ended as a cancelled step, also when its parent answers a Cancel of its own
        // before it asks the composite's Next.
        if (this->IsStopped()) {
            observer.EndedStopped(info);
        }
        return result;
    }

    Observer& observer;
    const StepInfo info;
    const char* const kind;
};

}  // namespace stress
