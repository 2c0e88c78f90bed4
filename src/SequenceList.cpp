// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceTimeGrid.h>

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>

#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceTempo.h>

#include "Clock.h"
#include "Pause.h"

namespace korvane {

// Who owns what. The run thread owns the position: currentChild, current, stopped (but for
// the Cancel of the grid and the dose list, which set it as described), restartPending,
// nbStepsOffset, cancelsSeen, resetsSeen, restartCount, canceledItself, restarting and the
// walk. It publishes the current child (publishedChild, publishedIndex) for the other
// threads. Control threads only record requests (cancelRequests, resetRequests with the
// moment and the cancel count of the last Reset) and set `canceled`; they read the
// published child to pass a Cancel, Reset or Resume down, and never move the list, call
// Begin or a host function while the run thread is inside the tree. While no run operation
// of the tree is under way, a Reset claims the tree (runResetting on the run's root, or on
// the list itself between runs) and is carried out at once by its caller, which is then the
// only thread that touches the list.
//
// Which run a list belongs to. When a run starts, its root walks its tree and points every
// list's runRoot at itself, clearing the requests made before; when the run ends it walks
// again and clears them. Begin of a list that a run includes is a parent's and forgets
// nothing. The root's runState says whether a thread is inside a run operation of the tree
// (runHeld): a whole RunAll, or one Begin, RunOne or Next of a tree driven by hand. Nothing
// looks at thread ids: the state travels with the tree, whichever threads run it in turn.
//
// Why a Cancel is never lost. Cancel counts itself before it reads the published child; the
// run thread publishes a new child (and begins it) before it looks at the count, at every
// boundary. So either the run thread sees the count, or Cancel reads the new child and
// cancels it after its Begin, where the child keeps it. The counters are sequentially
// consistent atomics for this reason.

namespace {

const unsigned runHeld = 1u;
const unsigned runResetting = 2u;

// The run that this thread drives by hand (Begin, RunOne and Next called by the host), if
// any: its root, and the count of that root's claims when this thread made the latest.
// Between the steps of such a run, a Reset from the thread of the root's latest claim is
// carried out at once, as the run thread's own; one from any other thread (an earlier
// driver included) is recorded for the driver's next step. It names the driver of a run;
// it is never used to tell runs apart.
struct HandDriver {
    const SequenceList* root = nullptr;
    unsigned claim = 0;
};
thread_local HandDriver drivenByHand;

std::int64_t SteadyNanoseconds(detail::SteadyTime time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Whether the counter value `later` was reached after `earlier`, across a wrap.
bool IsNewer(unsigned later, unsigned earlier) {
    return later != earlier && later - earlier < 0x80000000u;
}

// The class of a step, as the host named it, for a refusal's text.
std::string ClassName(const SequenceBase& step) {
    const char* mangled = typeid(step).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    std::free(demangled);
    return name;
}

}  // namespace

SequenceList::SequenceList(unsigned length, bool restartable)
    : SequenceBase(length),
      currentChild(children.end()),
      restartable(restartable),
      restartPending(false),
      canceled(false),
      nbStepsOffset(0),
      publishedChild(nullptr),
      publishedIndex(noChild),
      cancelRequests(0),
      resetRequests(0),
      cancelsBeforeReset(0),
      resetMadeAt(0),
      runRoot(nullptr),
      runState(0),
      runClaims(0),
      runBeforeClaim(nullptr),
      busyDepth(0),
      beginByRunScope(false),
      runAllForRunOne(false),
      cancelsSeen(0),
      resetsSeen(0),
      restartCount(0),
      canceledItself(false),
      restarting(false) {}

SequenceList::~SequenceList() = default;

SequenceList::RunScope::RunScope(SequenceList& scopeList) : list(scopeList), startsRun(false) {
    if (list.runAllForRunOne.exchange(false, std::memory_order_relaxed)) {
        return;  // the list's own RunOne: part of the run under way
    }
    SequenceList* const root = list.runRoot.load();
    if (root != nullptr && root != &list) {
        list.RefuseRunUnderWay("RunAll");  // the list is part of another list's run
    }
    list.ClaimRun("RunAll");
    if (root == nullptr) {
        list.JoinRun();
    }
    // else the host began this list by hand: the run started there, and goes on.
    list.busyDepth.store(list.busyDepth.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    startsRun = true;
}

SequenceList::RunScope::~RunScope() {
    if (!startsRun) {
        return;
    }
    list.busyDepth.store(list.busyDepth.load(std::memory_order_relaxed) - 1,
                         std::memory_order_relaxed);
    list.LeaveRun();
    list.ReleaseRun();
}

bool SequenceList::RunScope::Begin() {
    list.beginByRunScope.store(true, std::memory_order_relaxed);
    return list.Begin();
}

// Takes the run of the tree rooted here for the calling thread; waits out a Reset being
// carried out at once, and refuses when another thread (or this one, further up) holds it.
void SequenceList::ClaimRun(const char* operation) {
    unsigned state = runState.load();
    for (;;) {
        if ((state & runHeld) != 0) {
            RefuseRunUnderWay(operation);
        }
        if ((state & runResetting) != 0) {
            std::this_thread::yield();
            state = runState.load();
            continue;
        }
        if (runState.compare_exchange_weak(state, state | runHeld)) {
            drivenByHand.root = this;
            drivenByHand.claim = runClaims.fetch_add(1) + 1;
            runBeforeClaim = detail::EnterRunOnThread(this);
            return;
        }
    }
}

void SequenceList::ReleaseRun() {
    detail::EnterRunOnThread(runBeforeClaim);
    runBeforeClaim = nullptr;
    runState.fetch_and(~runHeld);
}

void SequenceList::RefuseRunUnderWay(const char* operation) const {
    throw std::logic_error(ClassName(*this) + ": " + operation +
                           " refused: a run of the tree that holds this step is under way");
}

// Points every list of the tree at this one, the run's root, and clears the requests made
// before the run. A list that a control thread is resetting at once is waited for: its
// Reset then counts as made before the run.
void SequenceList::JoinRun() {
    walk.clear();
    walk.push_back(this);
    while (!walk.empty()) {
        SequenceList* const list = walk.back();
        walk.pop_back();
        list->runRoot.store(this);
        while (list != this && (list->runState.load() & runResetting) != 0) {
            std::this_thread::yield();
        }
        list->ForgetRequests();
        walk.insert(walk.end(), list->listChildren.begin(), list->listChildren.end());
    }
}

void SequenceList::LeaveRun() {
    if (drivenByHand.root == this) {
        drivenByHand = HandDriver();
    }
    walk.clear();
    walk.push_back(this);
    while (!walk.empty()) {
        SequenceList* const list = walk.back();
        walk.pop_back();
        SequenceList* expected = this;
        list->runRoot.compare_exchange_strong(expected, nullptr);
        walk.insert(walk.end(), list->listChildren.begin(), list->listChildren.end());
    }
}

void SequenceList::EndRunDrivenByHand(const Busy& busy) {
    if (busy.HoldsRun()) {
        LeaveRun();
    }
}

void SequenceList::MoveToFirstChild() {
    currentChild = children.begin();
    const bool any = currentChild != children.end();
    publishedIndex = any ? 0 : noChild;
    publishedChild = any ? currentChild->get() : nullptr;
}

void SequenceList::MoveToNextChild() {
    ++currentChild;
    const bool any = currentChild != children.end();
    publishedIndex = any ? publishedIndex + 1 : noChild;
    publishedChild = any ? currentChild->get() : nullptr;
}

void SequenceList::MoveToEnd() {
    currentChild = children.end();
    publishedIndex = noChild;
    publishedChild = nullptr;
}

SequenceBase* SequenceList::CurrentChild() {
    return publishedChild;
}

void SequenceList::ForgetRequests() {
    cancelsSeen = cancelRequests.load();
    resetsSeen = resetRequests.load();
    canceledItself = false;
}

bool SequenceList::CancelRecorded() const {
    return cancelRequests.load() != cancelsSeen;
}

bool SequenceList::ResetRecorded() const {
    return resetRequests.load() != resetsSeen;
}

bool SequenceList::RestartingAt(detail::SteadyTime& resetTime) const {
    if (restarting) {
        resetTime = detail::SteadyTime(std::chrono::duration_cast<detail::SteadyClock::duration>(
            std::chrono::nanoseconds(resetMadeAt.load())));
    }
    return restarting;
}

void SequenceList::AddSequence(boost::shared_ptr<SequenceBase> sequence) {
    if (!sequence) {
        throw std::invalid_argument(ClassName(*this) + ": AddSequence refused: no step given");
    }
    SequenceList* const list = dynamic_cast<SequenceList*>(sequence.get());
    if (list != nullptr) {
        // A list may not hold itself: the walks of a run, the estimates and the queries
        // would never end. Build time, so a walk of the new child's tree is cheap enough.
        std::vector<SequenceList*> pending(1, list);
        while (!pending.empty()) {
            SequenceList* const descendant = pending.back();
            pending.pop_back();
            if (descendant == this) {
                throw std::invalid_argument(ClassName(*this) +
                                            ": AddSequence refused: the step would become its "
                                            "own descendant");
            }
            pending.insert(pending.end(), descendant->listChildren.begin(),
                           descendant->listChildren.end());
        }
        listChildren.push_back(list);
    }
    children.push_back(std::move(sequence));
}

// A list that no run includes is begun by the host: a run of its tree starts here. So is
// the root of a run driven by hand when the host begins it again. Any other Begin is a
// parent's (or the run's own), inside the run.
bool SequenceList::StartsRunByHand() {
    if (restarting || beginByRunScope.exchange(false, std::memory_order_relaxed)) {
        return false;
    }
    SequenceList* const root = runRoot.load();
    return root == nullptr || root == this;
}

bool SequenceList::Begin() {
    if (!StartsRunByHand()) {
        // A parent's Begin inside the run (or the run's own) keeps the requests made during
        // the run: they are taken up at the list's next boundary.
        const Busy busy(*this);
        return BeginHere();
    }
    ClaimRun("Begin");
    struct Held {
        SequenceList& list;
        int unwinding;
        ~Held() {
            list.busyDepth.store(list.busyDepth.load(std::memory_order_relaxed) - 1,
                                 std::memory_order_relaxed);
            if (std::uncaught_exceptions() > unwinding) {
                list.LeaveRun();  // a failed Begin (a host's delay query, say) ends the run
            }
            list.ReleaseRun();
        }
    } held{*this, std::uncaught_exceptions()};
    busyDepth.store(busyDepth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The requests made before the run are cleared, in the whole tree.
    JoinRun();
    if (BeginHere()) {
        return true;
    }
    LeaveRun();  // nothing to run: the run is over
    return false;
}

bool SequenceList::BeginHere() {
    restartPending = false;
    stopped = false;
    current = 0;
    canceledItself = false;  // a cancel taken up was answered by the list ending stopped
    return BeginOne();
}

bool SequenceList::BeginOne() {
    const Busy busy(*this);
    stopped = false;
    for (MoveToFirstChild(); currentChild != children.end(); MoveToNextChild()) {
        if ((*currentChild)->Begin()) {
            return true;
        }
    }
    return false;
}

bool SequenceList::TakeUpRequests() {
    bool restarted = false;
    if (resetRequests.load() != resetsSeen) {
        RestartNow();
        restarted = true;
    }
    const unsigned cancels = cancelRequests.load();
    if (cancels != cancelsSeen) {
        cancelsSeen = cancels;
        canceled = true;
        stopped = true;
        canceledItself = true;
    }
    return restarted;
}

// Carries out a Reset on the run thread: the list goes back to repetition 0 on its first
// child that begins, the steps of the repetitions begun are discounted, and the Cancels made
// before the Reset are forgotten, those made after it kept.
void SequenceList::RestartNow() {
    resetsSeen = resetRequests.load();
    const unsigned cancelsKept = cancelsSeen;
    const unsigned cancelsDropped = cancelsBeforeReset.load();
    nbStepsOffset += (current + 1) * static_cast<unsigned>(children.size());
    restarting = true;
    Begin();
    restarting = false;
    cancelsSeen = IsNewer(cancelsDropped, cancelsKept) ? cancelsDropped : cancelsKept;
    if (cancelRequests.load() == cancelsSeen) {
        canceled = false;
    }
    restartPending = true;
    ++restartCount;
}

bool SequenceList::RunOne() {
    // Held across both: on the root of a run driven by hand, a Reset taken up here runs
    // Begin, which a Reset from another thread must not meet.
    const Busy busy(*this);
    TakeUpRequests();
    return RunChildStep();
}

bool SequenceList::RunCurrentChild() {
    const Busy busy(*this);
    return RunChildStep();
}

bool SequenceList::RunChildStep() {
    // Written only when set: a store of an atomic costs more than the test.
    if (restartPending.load(std::memory_order_relaxed)) {
        restartPending = false;
    }
    if (stopped) {
        return true;  // cancelled: no step; the caller's Next reports it
    }
    if (currentChild == children.end()) {
        return false;
    }
    // One load while nothing is paused anywhere.
    if (detail::AnyPause()) {
        const HoldEnd end = HoldForPause();
        if (end == HoldEnd::Unwind) {
            restartPending = true;  // no step: the caller's Next keeps the position
            return true;
        }
        if (end == HoldEnd::Abandon) {
            // No step: the false travels up to the cancelled list, which reports its
            // cancel (see LookAtPath), as this list does when the Cancel is its own.
            return TookUpOwnCancel();
        }
    }
    if ((*currentChild)->RunOne()) {
        return true;
    }
    // A false that meets a Cancel of this list is reported as the cancel, never as false.
    return TookUpOwnCancel();
}

// What a hold at this list's boundary finds on the path of the run: a pause of a step on
// it, from the run's root down to the leaf step about to begin, and the requests it must
// give way to. A request of a list on the path down to this one that the run thread
// reaches by returning from here (the list itself, or one above it through plain lists)
// ends the hold without a step; a request of a list below this one ends it with the step,
// whose own boundary takes it up and holds again. A Cancel of a list above that ends the
// list (one that is not restartable) but that a composite's own loop stands between (a
// restartable composite answers the Cancel passed down to it by running its pass again)
// ends the hold too: this list's step returns false, which each list up to the cancelled
// one passes on and which that list reports as its cancel.
SequenceList::HoldEnd SequenceList::LookAtPath(detail::SteadyTime& since) {
    using detail::PauseAccess;
    bool pausedFound = false;
    bool unwind = false;
    bool below = false;
    bool endingCancel = false;
    std::int64_t earliest = 0;
    bool pastThis = false;
    SequenceBase* step = detail::RunOnThread();
    if (step == nullptr) {
        step = this;
    }
    for (unsigned depth = 0; step != nullptr && depth < 4096; ++depth) {
        if (PauseAccess::IsPaused(*step)) {
            const std::int64_t start = PauseAccess::PausedSince(*step);
            if (!pausedFound || start < earliest) {
                earliest = start;
            }
            pausedFound = true;
        }
        if (SequenceList* const list = dynamic_cast<SequenceList*>(step)) {
            // Read once: a Cancel that lands between two readings would make the list's
            // own Cancel look like one above it, and the run end with a bare false.
            const bool cancel = list->CancelRecorded();
            const bool requested = cancel || list->ResetRecorded();
            if (pastThis) {
                below = below || requested;
            } else {
                if (typeid(*list) != typeid(SequenceList)) {
                    unwind = false;  // a composite's own loop stands between
                }
                unwind = unwind || requested;
                endingCancel = endingCancel || (cancel && !list->restartable);
            }
        }
        if (step == this) {
            pastThis = true;
        }
        step = PauseAccess::PathChild(*step);
    }
    if (pausedFound) {
        since = detail::SteadyFromNanoseconds(earliest);
    }
    if (unwind) {
        return HoldEnd::Unwind;
    }
    if (below || !pausedFound) {
        return HoldEnd::Step;
    }
    return endingCancel ? HoldEnd::Abandon : HoldEnd::Held;
}

bool SequenceList::EndingCancelAbove() {
    SequenceBase* step = detail::RunOnThread();
    for (unsigned depth = 0; step != nullptr && step != this && depth < 4096; ++depth) {
        const SequenceList* const list = dynamic_cast<SequenceList*>(step);
        if (list != nullptr && list->CancelRecorded() && !list->restartable) {
            return true;
        }
        step = detail::PauseAccess::PathChild(*step);
    }
    return false;
}

// Holds the run thread while a step on its path is paused; how the hold ended (see
// LookAtPath). The time held is reported to the running grids.
SequenceList::HoldEnd SequenceList::HoldForPause() {
    detail::SteadyTime since;
    HoldEnd end = LookAtPath(since);
    if (end != HoldEnd::Held) {
        return end;
    }
    detail::ReportHoldBegins();
    detail::HoldWhile([&] {
        detail::SteadyTime ignored;
        end = LookAtPath(ignored);
        return end == HoldEnd::Held;
    });
    const detail::SteadyTime held = detail::SteadyNow();
    detail::ReportHoldEnds(since, held);
    SequenceTimeGrid::ShiftGridsBelow(*this, since, held);
    return end;
}

bool SequenceList::TookUpOwnCancel() {
    TakeUpRequests();
    return stopped && canceledItself;
}

bool SequenceList::NextOne() {
    const Busy busy(*this);
    TakeUpRequests();
    if (stopped) {
        return false;
    }
    return MoveOn();
}

bool SequenceList::MoveOn() {
    if (restartPending) {
        restartPending = false;
        return true;
    }
    if (currentChild == children.end()) {
        return false;
    }
    if ((*currentChild)->Next()) {
        return true;
    }
    if ((*currentChild)->IsStopped()) {
        stopped = true;
        return false;
    }
    MoveToNextChild();
    if (currentChild == children.end()) {
        return false;
    }
    if ((*currentChild)->Begin()) {
        return true;
    }
    // A child that cannot begin ends the pass, and the pass is then over: no child is
    // current, so that a later Next (a parent's, for the lists that run their passes inside
    // RunOne) moves the list on instead of stepping a child that never began. A Cancel made
    // meanwhile (from inside that Begin, say) is taken up, so the caller reports it; after
    // a Reset taken up here the list is back on its first child, which runs next.
    MoveToEnd();
    if (TakeUpRequests() && !stopped) {
        restartPending = false;
        return true;
    }
    return false;
}

bool SequenceList::Next() {
    const Busy busy(*this);
    if (NextOne()) {
        return true;
    }
    // A request that came while the repetition ended (during a child's Begin) is taken up
    // here, so that the last boundary of a run sees every Cancel made before it.
    if (!stopped && TakeUpRequests() && !stopped) {
        restartPending = false;
        return true;
    }
    if (stopped) {
        return AnswerCancel();
    }
    if (++current >= length) {
        EndRunDrivenByHand(busy);
        return false;
    }
    MoveToFirstChild();
    if (currentChild == children.end()) {
        EndRunDrivenByHand(busy);
        return false;
    }
    if ((*currentChild)->Begin()) {
        return true;
    }
    // The list ends here, as its first child cannot begin; but not after a Cancel.
    if (TookUpOwnCancel()) {
        return AnswerCancel();
    }
    EndRunDrivenByHand(busy);
    return false;
}

// A child came back cancelled, or the list took up a Cancel of its own.
bool SequenceList::AnswerCancel() {
    if (!restartable) {
        RaiseCanceled();
    }
    canceledItself = false;
    stopped = false;
    return BeginOne();
}

bool SequenceList::RunAll() {
    RunScope run(*this);
    if (!run.Begin()) {
        return false;
    }
    for (;;) {
        if (!RunOne()) {
            return false;
        }
        if (!Next()) {
            return true;
        }
    }
}

bool SequenceList::RunAllForRunOne() {
    runAllForRunOne.store(true, std::memory_order_relaxed);
    return RunAll();
}

unsigned SequenceList::Prepare(boost::xtime at) {
    SequenceBase* child = CurrentChild();
    return child ? child->Prepare(at) : 0;
}

void SequenceList::WithdrawPreparation() {
    if (SequenceBase* child = CurrentChild()) {
        child->WithdrawPreparation();
    }
}

SequenceBase* SequenceList::PausePathChild() {
    return CurrentChild();
}

void SequenceList::RaiseCanceled() {
    RaiseSequenceError("sequence canceled", ".\\SequenceList", 159, ErrorSequence::ERROR_CANCELED);
}

void SequenceList::Cancel() {
    RecordCancel();
    CancelCurrentChild();
}

void SequenceList::RecordCancel() {
    canceled = true;
    ++cancelRequests;
    // Counted first: a run thread held after this test sees the request (see Pause.h).
    if (detail::AnyPause()) {
        detail::SignalHold();
    }
}

void SequenceList::CancelCurrentChild() {
    if (SequenceBase* child = CurrentChild()) {
        child->Cancel();
    }
}

void SequenceList::Resume() {
    if (SequenceBase* child = CurrentChild()) {
        child->Resume();
    }
}

void SequenceList::Reset() {
    if (SequenceBase* child = CurrentChild()) {
        child->Reset();
    }
    if (!restartable) {
        return;
    }
    resetMadeAt = SteadyNanoseconds(detail::SteadyNow());
    cancelsBeforeReset = cancelRequests.load();
    if (ResetAtOnce()) {
        return;
    }
    ++resetRequests;
    if (detail::AnyPause()) {
        detail::SignalHold();
    }
    WakeWaitsOnPath();
}

// Carries out the Reset on the calling thread when no run operation of the list's tree is
// under way: it claims the tree (the run's root, or the list itself between runs) against
// the run thread for the time it takes. False when a thread is inside the tree: the Reset
// is then recorded for the run thread.
bool SequenceList::ResetAtOnce() {
    for (;;) {
        SequenceList* const root = runRoot.load();
        SequenceList& owner = root != nullptr ? *root : *this;
        unsigned state = owner.runState.load();
        const bool driver = root != nullptr && drivenByHand.root == root &&
                            drivenByHand.claim == root->runClaims.load();
        if ((state & runHeld) != 0 || (root != nullptr && !driver)) {
            // A thread is inside the tree, or another thread drives its run by hand: the
            // run thread carries the Reset out at its next boundary.
            return false;
        }
        if ((state & runResetting) != 0) {
            // Another thread carries out a Reset in this tree: a short wait, no run.
            std::this_thread::yield();
            continue;
        }
        if (!owner.runState.compare_exchange_weak(state, state | runResetting)) {
            continue;
        }
        if (runRoot.load() != root) {
            // A run started or ended meanwhile: look again.
            owner.runState.fetch_and(~runResetting);
            continue;
        }
        struct Release {
            SequenceList& owner;
            ~Release() { owner.runState.fetch_and(~runResetting); }
        } release{owner};
        if (root == nullptr) {
            ResetIdle();
        } else {
            // Between the steps of the run this thread drives by hand: at once, as any
            // request of the run thread's own.
            busyDepth.store(busyDepth.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
            resetRequests.fetch_add(1);
            RestartNow();
            busyDepth.store(busyDepth.load(std::memory_order_relaxed) - 1,
                            std::memory_order_relaxed);
        }
        return true;
    }
}

// A Reset between runs: the list is back at repetition 0 with its cancel cleared, and the
// Cancels and Resets made before are forgotten. No child is begun (no host code runs here):
// the next run begins the list anyway.
void SequenceList::ResetIdle() {
    nbStepsOffset += (current + 1) * static_cast<unsigned>(children.size());
    stopped = false;
    current = 0;
    MoveToFirstChild();
    ForgetRequests();
    canceled = false;
    restartPending = true;
    ++restartCount;
}

// A wait step reached from this list through plain lists returns as soon as it is woken,
// so the run thread comes straight back to this list's boundary. Below any other composite
// (one that runs its passes inside RunOne) the Reset waits for that composite's RunOne.
void SequenceList::WakeWaitsOnPath() {
    SequenceBase* step = CurrentChild();
    while (step != nullptr) {
        if (SequenceTempo* tempo = dynamic_cast<SequenceTempo*>(step)) {
            tempo->InterruptForReset();
            return;
        }
        SequenceList* list = dynamic_cast<SequenceList*>(step);
        if (list == nullptr || typeid(*list) != typeid(SequenceList)) {
            return;
        }
        step = list->CurrentChild();
    }
}

unsigned SequenceList::GetTotalLength() {
    unsigned sum = 0;
    for (const auto& child : children) {
        sum += child->GetTotalLength();
    }
    return length * sum;
}

unsigned SequenceList::GetTotalTime() {
    unsigned sum = 0;
    for (const auto& child : children) {
        sum += child->GetTotalTime();
    }
    return length * sum;
}

unsigned SequenceList::GetElapsedTime() {
    unsigned sum = 0;
    for (const auto& child : children) {
        sum += child->GetElapsedTime();
    }
    return sum;
}

unsigned SequenceList::GetNbSteps() {
    unsigned sum = 0;
    for (const auto& child : children) {
        sum += child->GetNbSteps();
    }
    const unsigned offset = nbStepsOffset;
    const unsigned steps = sum > offset ? sum - offset : 0;
    nbSteps = steps;
    return steps;
}

unsigned SequenceList::GetSpendTime() {
    const unsigned position = publishedIndex;
    unsigned sum = 0;
    unsigned index = 0;
    for (const auto& child : children) {
        if (index == position) {
            return sum + child->GetTotalTime() * (child->GetCurrent() + 1);
        }
        sum += child->GetTotalTime() * (child->GetLength() + 1);
        ++index;
    }
    return sum;
}

bool SequenceList::Wait(bool anyChild) {
    if (anyChild) {
        for (const auto& child : children) {
            if (child->Wait(false)) {
                return true;
            }
        }
        return false;
    }
    SequenceBase* child = CurrentChild();
    return child ? child->Wait(false) : true;
}

}  // namespace korvane
