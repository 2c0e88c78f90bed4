// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceList.h>

#include <typeinfo>
#include <utility>

#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceTempo.h>

#include "Clock.h"

namespace korvane {

// Who owns what. The run thread owns the position: currentChild, current, stopped (but for
// the Cancel of the grid and the dose list, which set it as described), restartPending,
// nbStepsOffset and everything under "Run thread only" in the header. It publishes the
// current child (publishedChild, publishedIndex) for the other threads. Control threads
// only record requests (cancelRequests, resetRequests with the moment and the cancel count
// of the last Reset) and set `canceled`; they read the published child to pass a Cancel,
// Reset or Resume down, and never move the list, call Begin or a host function.
//
// Why a Cancel is never lost. Cancel counts itself before it reads the published child; the
// run thread publishes a new child (and begins it) before it looks at the count, at every
// boundary. So either the run thread sees the count, or Cancel reads the new child and
// cancels it after its Begin, where the child keeps it. The counters are sequentially
// consistent atomics for this reason.

namespace {

std::int64_t ToNanoseconds(const boost::xtime& time) {
    return static_cast<std::int64_t>(time.sec) * 1000000000 + time.nsec;
}

boost::xtime FromNanoseconds(std::int64_t nanoseconds) {
    boost::xtime time{};
    time.sec = nanoseconds / 1000000000;
    time.nsec = static_cast<boost::xtime::xtime_nsec_t>(nanoseconds % 1000000000);
    return time;
}

// Whether the counter value `later` was reached after `earlier`, across a wrap.
bool IsNewer(unsigned later, unsigned earlier) {
    return later != earlier && later - earlier < 0x80000000u;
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
      runThread(std::thread::id()),
      cancelsSeen(0),
      resetsSeen(0),
      restartCount(0),
      busyDepth(0),
      canceledItself(false),
      restarting(false) {}

SequenceList::~SequenceList() = default;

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

void SequenceList::TakeRunThread() {
    const std::thread::id self = std::this_thread::get_id();
    if (runThread.load(std::memory_order_relaxed) != self) {
        runThread = self;
    }
}

bool SequenceList::OnRunThreadBetweenSteps() const {
    return runThread.load() == std::this_thread::get_id() && busyDepth == 0;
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

bool SequenceList::RestartingAt(boost::xtime& resetTime) const {
    if (restarting) {
        resetTime = FromNanoseconds(resetMadeAt.load());
    }
    return restarting;
}

void SequenceList::AddSequence(boost::shared_ptr<SequenceBase> sequence) {
    children.push_back(std::move(sequence));
}

bool SequenceList::Begin() {
    const Busy busy(*this);
    TakeRunThread();
    // Requests made before the run (or before the parent reached this list) are cleared.
    ForgetRequests();
    restartPending = false;
    stopped = false;
    current = 0;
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
    TakeUpRequests();
    return RunCurrentChild();
}

bool SequenceList::RunCurrentChild() {
    const Busy busy(*this);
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
    if ((*currentChild)->RunOne()) {
        return true;
    }
    // A false that meets a Cancel of this list is reported as the cancel, never as false.
    return TookUpOwnCancel();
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
        return false;
    }
    MoveToFirstChild();
    if (currentChild == children.end()) {
        return false;
    }
    if ((*currentChild)->Begin()) {
        return true;
    }
    // The list ends here, as its first child cannot begin; but not after a Cancel.
    return TookUpOwnCancel() ? AnswerCancel() : false;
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
    TakeRunThread();
    if (!Begin()) {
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

unsigned SequenceList::Prepare(boost::xtime at) {
    SequenceBase* child = CurrentChild();
    return child ? child->Prepare(at) : 0;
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
    resetMadeAt = ToNanoseconds(detail::Now());
    cancelsBeforeReset = cancelRequests.load();
    if (OnRunThreadBetweenSteps()) {
        ++resetRequests;
        RestartNow();
        return;
    }
    ++resetRequests;
    WakeWaitsOnPath();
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
