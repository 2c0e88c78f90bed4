// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceList.h>

#include <korvane-seq/SequenceException.h>

// How the run thread and control threads share a list: the run thread moves currentChild
// under positionMutex and publishes the child (and its index) in atomics, which Cancel,
// Resume, Wait and the queries read without a lock. positionMutex is released while a
// child's RunOne runs; a Reset that finds childRunning set only records itself
// (resetDeferred), and the run thread carries it out when that RunOne returns.

SequenceList::SequenceList(unsigned length, bool restartable)
    : SequenceBase(length),
      currentChild(children.end()),
      restartable(restartable),
      restartPending(false),
      canceled(false),
      nbStepsOffset(0),
      publishedChild(nullptr),
      publishedIndex(noChild),
      childRunning(false),
      resetDeferred(false) {}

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

void SequenceList::AddSequence(boost::shared_ptr<SequenceBase> sequence) {
    PositionLock lock(positionMutex);
    children.push_back(sequence);
}

bool SequenceList::Begin() {
    PositionLock lock(positionMutex);
    stopped = false;
    current = 0;
    return BeginOne();
}

bool SequenceList::BeginOne() {
    PositionLock lock(positionMutex);
    stopped = false;
    for (MoveToFirstChild(); currentChild != children.end(); MoveToNextChild()) {
        if ((*currentChild)->Begin()) {
            return true;
        }
    }
    return false;
}

bool SequenceList::RunOne() {
    return RunChildStep(true);
}

bool SequenceList::RunCurrentChild() {
    return RunChildStep(false);
}

bool SequenceList::RunChildStep(bool clearRestartPending) {
    SequenceBase* child;
    {
        PositionLock lock(positionMutex);
        // Written only when set: a store of an atomic costs as much as the lock itself.
        if (clearRestartPending && restartPending.load(std::memory_order_relaxed)) {
            restartPending = false;
        }
        if (currentChild == children.end() || stopped) {
            return false;
        }
        child = currentChild->get();
        childRunning = true;
    }
    bool result;
    try {
        result = child->RunOne();
    } catch (...) {
        FinishChildStep();
        throw;
    }
    FinishChildStep();
    return result;
}

void SequenceList::FinishChildStep() {
    PositionLock lock(positionMutex);
    childRunning = false;
    if (resetDeferred) {
        resetDeferred = false;
        RestartNow();
    }
}

bool SequenceList::NextOne() {
    PositionLock lock(positionMutex);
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
    // RunOne) moves the list on instead of stepping a child that never began.
    MoveToEnd();
    return false;
}

bool SequenceList::Next() {
    PositionLock lock(positionMutex);
    if (NextOne()) {
        return true;
    }
    if (stopped) {
        if (!restartable) {
            RaiseSequenceError("sequence canceled", ".\\SequenceList", 159,
                               ErrorSequence::ERROR_CANCELED);
        }
        stopped = false;
        return BeginOne();
    }
    if (++current >= length) {
        return false;
    }
    MoveToFirstChild();
    if (currentChild == children.end()) {
        return false;
    }
    return (*currentChild)->Begin();
}

bool SequenceList::RunAll() {
    if (!Begin()) {
        return false;
    }
    for (;;) {
        if (!RunOne()) {
            return false;
        }
        if (!Next() || stopped) {
            return true;
        }
    }
}

unsigned SequenceList::Prepare(boost::xtime at) {
    SequenceBase* child = CurrentChild();
    return child ? child->Prepare(at) : 0;
}

void SequenceList::Cancel() {
    if (SequenceBase* child = CurrentChild()) {
        child->Cancel();
    }
    canceled = true;
}

void SequenceList::Resume() {
    if (SequenceBase* child = CurrentChild()) {
        child->Resume();
    }
}

void SequenceList::Reset() {
    PositionLock lock(positionMutex);
    if (SequenceBase* child = CurrentChild()) {
        child->Reset();
    }
    if (!restartable) {
        return;
    }
    if (childRunning) {
        resetDeferred = true;
        return;
    }
    RestartNow();
}

void SequenceList::RestartNow() {
    restartPending = true;
    nbStepsOffset += (current + 1) * static_cast<unsigned>(children.size());
    Begin();
    canceled = false;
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
