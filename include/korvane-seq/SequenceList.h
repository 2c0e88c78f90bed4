// SPDX-License-Identifier: MIT
// The generic composite step: an ordered list of children run one after the other, the
// whole list repeated `length` times. RunOne runs one leaf step of the current child and
// Next moves on, so nested lists are walked leaf step by leaf step; RunAll runs a tree.
// A restartable list starts a repetition again when a child comes back cancelled, and
// Reset sends it back to its first repetition.
//
// Threads: RunAll, Begin, RunOne, Next, Prepare (and the protected BeginOne, NextOne) run
// on the run thread, and only the run thread moves the list among its children. Cancel,
// Resume, Reset, Wait and the Get... queries may be called from any thread while a run is
// under way; they take no lock, never wait for a running step and never call Begin or a
// host function. Cancel and Reset record a request that the run thread takes up at the
// list's next boundary (before a child's step, after it, between repetitions):
// - once Cancel has returned, no further leaf step of the list begins; the list ends as a
//   cancelled step ("sequence canceled", code 5), or restarts the repetition when it is
//   restartable;
// - a Reset of a restartable list made on another thread (or inside a step) is carried out
//   there; the queries keep their old values until then, and several Resets before that
//   boundary count as one. A Reset made on the run thread between steps is carried out at
//   once.
// A Cancel or Reset made before the list's Begin is cleared by that Begin. AddSequence is
// called before any run.
#pragma once

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <thread>

#include <boost/shared_ptr.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/SequenceBase.h>

namespace korvane {

class KORVANE_SEQ_API SequenceList : public SequenceBase {
public:
    SequenceList(unsigned length, bool restartable);
    ~SequenceList() override;

    /// Starts the list at repetition 0 on its first child that begins; clears a Cancel or
    /// Reset recorded before. Run thread.
    bool Begin() override;
    /// Moves to the next leaf step; raises "sequence canceled" (code 5) when a child came
    /// back cancelled or the list was cancelled, unless the list is restartable. Run thread.
    bool Next() override;
    /// Runs one step of the current child; after a Cancel it runs none and returns true, so
    /// that the following Next reports the cancel. Run thread.
    bool RunOne() override;
    /// Passes the due time to the current child. Run thread.
    unsigned Prepare(boost::xtime at) override;
    /// Records the cancel and passes it to the current child. Any thread; never blocks.
    void Cancel() override;
    /// Resumes the current child. Any thread; never blocks.
    void Resume() override;
    /// Passes the reset to the current child; a restartable list records it, wakes a wait
    /// on its path (a wait step reached through plain lists) and goes back to its first
    /// repetition at its next boundary (see Threads above). Any thread; never blocks.
    void Reset() override;
    /// `length` times the sum of the children's total lengths. Any thread.
    unsigned GetTotalLength() override;
    /// `length` times the sum of the children's total times. Any thread.
    unsigned GetTotalTime() override;
    /// The sum of the children's elapsed times. Any thread.
    unsigned GetElapsedTime() override;
    /// The children's steps less those a Reset discounted, never below 0. Any thread.
    unsigned GetNbSteps() override;
    /// true: whether any child takes grid time; false: whether the current one does.
    /// Any thread.
    bool Wait(bool anyChild) override;

    /// Appends a child. Before any run, on the thread that builds the tree.
    virtual void AddSequence(boost::shared_ptr<SequenceBase> sequence);
    /// Runs the whole list from Begin to its end. Run thread.
    virtual bool RunAll();
    /// Estimated milliseconds spent so far. Any thread.
    virtual unsigned GetSpendTime();

protected:
    typedef std::list<boost::shared_ptr<SequenceBase> > Children;

    /// Marks one of the list's own run operations as under way, while it lives, so that a
    /// Reset that host code makes on the run thread from inside it (a callback, a child's
    /// Begin) is recorded instead of moving the list under the operation's feet. Derived
    /// composites hold one across their own loops. Run thread.
    class Busy {
    public:
        explicit Busy(SequenceList& busyList) : list(busyList) { ++list.busyDepth; }
        ~Busy() { --list.busyDepth; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        SequenceList& list;
    };

    /// Puts the list on its first child that begins; false when none does. Run thread.
    virtual bool BeginOne();
    /// Moves to the next leaf step of the current repetition, after taking up the requests
    /// of control threads. Run thread.
    virtual bool NextOne();

    /// Takes up what control threads recorded since the last boundary: carries out a Reset
    /// (the list is then at repetition 0 on its first child that begins, `restartPending`
    /// set) and then a Cancel (`stopped` and `canceled` set). Returns true when it carried
    /// out a Reset. Derived composites call it at the boundaries of their own loops. Run
    /// thread.
    bool TakeUpRequests();
    /// Runs one step of the current child without taking up requests: true without a step
    /// when the list is stopped, false when there is no current child. Clears
    /// `restartPending`. Run thread.
    bool RunCurrentChild();
    /// Takes up the requests of control threads; true when the list thereby (or earlier
    /// in this run) took up a Cancel of its own and is stopped. For the places where a pass
    /// would end with false (no child begins, a step returned false): after a Cancel they
    /// end as cancelled instead. Run thread.
    bool TookUpOwnCancel();
    /// Whether the list took up a Cancel of its own during this run (its own Cancel, or a
    /// parent's passed down), as opposed to a child that came back cancelled. Run thread.
    bool CanceledItself() const { return canceledItself; }
    /// Forgets that the list cancelled itself, once a restartable list has answered it by
    /// repeating its pass. Run thread.
    void ForgetOwnCancel() { canceledItself = false; }
    /// Counts the Resets carried out, for loops that must see a restart. Run thread.
    unsigned RestartCount() const { return restartCount; }
    /// The two halves of Cancel: record it (sets `canceled` and counts the request), then
    /// pass it to the current child. A derived Cancel that sets flags of its own does so
    /// between the two, so the run thread never sees those flags without the request. Any
    /// thread; never block.
    void RecordCancel();
    void CancelCurrentChild();
    /// Raises "sequence canceled" (code 5) from the list's site, ".\SequenceList" line 159.
    /// Run thread.
    [[noreturn]] static void RaiseCanceled();
    /// Whether a Cancel or a Reset was recorded and not yet taken up. Any thread.
    bool CancelRecorded() const;
    bool ResetRecorded() const;
    /// Inside Begin called by a Reset being carried out: true, with the moment the Reset
    /// was made; else false. Run thread.
    bool RestartingAt(boost::xtime& resetTime) const;
    /// Makes the calling thread the list's run thread; composites call it when a run
    /// starts. Run thread.
    void TakeRunThread();
    /// Forgets the Cancels and Resets recorded so far, as Begin does: for a composite whose
    /// run starts without a Begin (a dose list run by the host). Run thread.
    void ForgetRequests();
    /// The current child, or null. Any thread.
    SequenceBase* CurrentChild();

    Children children;
    Children::iterator currentChild;  // run thread only
    const bool restartable;
    std::atomic<bool> restartPending;  // run thread only: the position was moved back
    std::atomic<bool> canceled;
    std::atomic<unsigned> nbStepsOffset;

private:
    bool AnswerCancel();
    void RestartNow();
    void WakeWaitsOnPath();
    bool OnRunThreadBetweenSteps() const;
    void MoveToFirstChild();
    void MoveToNextChild();
    void MoveToEnd();

    static const unsigned noChild = ~0u;
    std::atomic<SequenceBase*> publishedChild;  // the child at currentChild, for any thread
    std::atomic<unsigned> publishedIndex;       // its position in children, or noChild

    // Requests of control threads: counters that only grow; the run thread takes a request
    // up when a counter differs from what it has seen.
    std::atomic<unsigned> cancelRequests;
    std::atomic<unsigned> resetRequests;
    std::atomic<unsigned> cancelsBeforeReset;  // cancelRequests when the last Reset was made
    std::atomic<std::int64_t> resetMadeAt;     // when the last Reset was made, ns since 1970
    std::atomic<std::thread::id> runThread;

    // Run thread only.
    unsigned cancelsSeen;
    unsigned resetsSeen;
    unsigned restartCount;
    unsigned busyDepth;  // nesting of the list's own run operations on the stack
    bool canceledItself;
    bool restarting;
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceList;
#endif
