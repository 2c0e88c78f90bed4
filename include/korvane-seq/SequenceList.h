// SPDX-License-Identifier: MIT
// The generic composite step: an ordered list of children run one after the other, the
// whole list repeated `length` times. RunOne runs one leaf step of the current child and
// Next moves on, so nested lists are walked leaf step by leaf step; RunAll runs a tree.
// A restartable list starts a repetition again when a child comes back cancelled, and
// Reset sends it back to its first repetition.
//
// Threads: RunAll, Begin, RunOne, Next, Prepare, WithdrawPreparation (and the protected
// BeginOne, NextOne) run on the run thread, and only the run thread moves the list among
// its children. Cancel, Resume, Reset, Pause, Continue, Wait and the Get... queries may be
// called from any thread; they take no step lock, never wait for a running step and, while
// a run is under way, never call Begin or a host function.
//
// A run of a tree starts at RunAll on its root (or at the root's Begin when the host drives
// Begin, RunOne and Next by hand) and ends when that RunAll returns (or when the root's
// Next returns false, or one of the root's operations throws). Requests belong to the run they were
// made in:
// - the run's start clears the Cancels and Resets made before it, in the whole tree; no
//   Begin of an inner list during the run forgets one. Once Cancel has returned, no further
//   leaf step of the list begins; the list ends as a cancelled step ("sequence canceled",
//   code 5), or restarts the repetition when it is restartable;
// - a Reset of a restartable list made while the run thread is inside the tree is recorded
//   and carried out by the run thread at the list's next boundary; the queries keep their
//   old values until then, and several Resets before that boundary count as one. A Reset
//   made between runs, or by the thread that drives a run by hand between its steps, is
//   carried out at once; one from another thread between such steps is recorded for the
//   driver's next step.
// Pause (see SequenceBase) holds the run thread before a leaf step inside a paused step on
// its path, at the boundary of the list whose child is about to run. A Cancel or a Reset
// of a list that the run thread reaches from there (the list itself, or one above it
// through plain lists) ends the hold without a step, is taken up as at any boundary, and
// the run holds again at the next one while the pause is in force; a Reset of a list above
// a composite that runs its passes inside one step is carried out after Continue.
// Misuse is refused without touching the run: RunAll (or the root's Begin) while a run of
// the tree is under way throws std::logic_error; AddSequence of a step that would become
// its own descendant throws std::invalid_argument. AddSequence is called before any run.
#pragma once

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/xtime.hpp>

#include <korvane-seq/SequenceBase.h>

namespace korvane {

class KORVANE_SEQ_API SequenceList : public SequenceBase {
public:
    SequenceList(unsigned length, bool restartable);
    ~SequenceList() override;

    /// Starts the list at repetition 0 on its first child that begins. Called by the host
    /// on a list that no run includes, it starts a run of the list's tree and clears the
    /// Cancels and Resets made before; called by a parent during a run, it keeps them.
    /// Throws std::logic_error, changing nothing, when the host begins the root of a tree
    /// whose run is under way on another thread. Run thread.
    bool Begin() override;
    /// Moves to the next leaf step; raises "sequence canceled" (code 5) when a child came
    /// back cancelled or the list was cancelled, unless the list is restartable. Run thread.
    bool Next() override;
    /// Runs one step of the current child; after a Cancel it runs none and returns true, so
    /// that the following Next reports the cancel. Run thread.
    bool RunOne() override;
    /// Passes the due time to the current child. Run thread.
    unsigned Prepare(boost::xtime at) override;
    /// Passes the withdrawal to the current child. Run thread.
    void WithdrawPreparation() override;
    /// Records the cancel and passes it to the current child. Any thread; never blocks.
    void Cancel() override;
    /// Resumes the current child. Any thread; never blocks.
    void Resume() override;
    /// Passes the reset to the current child; a restartable list goes back to its first
    /// repetition: at once while no run operation of its tree is under way, else at its
    /// next boundary on the run thread, after waking a wait on its path (a wait step
    /// reached through plain lists). See Threads above. Any thread; never blocks for a
    /// running step.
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

    /// Appends a child. Throws std::invalid_argument, changing nothing, for an empty
    /// pointer and for a step that would become its own descendant (the list itself, or a
    /// list that holds this one). Before any run, on the thread that builds the tree.
    virtual void AddSequence(boost::shared_ptr<SequenceBase> sequence);
    /// Runs the whole list from Begin to its end: a run of the list's tree. Throws
    /// std::logic_error, changing nothing, when a run that includes the list is under way
    /// (on another thread, or a host callback of the run calling back). Run thread; blocks
    /// for the whole run.
    virtual bool RunAll();
    /// Estimated milliseconds spent so far. Any thread.
    virtual unsigned GetSpendTime();

protected:
    typedef std::list<boost::shared_ptr<SequenceBase> > Children;

    /// Marks one of the list's run operations as under way while it lives. On the root of
    /// a run driven by hand, the outermost one holds the run for its thread, so that a
    /// Reset from another thread meanwhile is recorded instead of carried out under it;
    /// it throws std::logic_error when another thread holds the run. Derived composites
    /// hold one across their own loops. Run thread.
    class Busy {
    public:
        explicit Busy(SequenceList& busyList) : list(busyList), holdsRun(false), unwinding(0) {
            const unsigned depth = list.busyDepth.load(std::memory_order_relaxed);
            if (depth == 0 && list.IsRunRoot()) {
                // The outermost operation on the root of a run driven by hand.
                list.ClaimRun("a run operation");
                holdsRun = true;
                unwinding = std::uncaught_exceptions();
            }
            list.busyDepth.store(depth + 1, std::memory_order_relaxed);
        }
        ~Busy() {
            list.busyDepth.store(list.busyDepth.load(std::memory_order_relaxed) - 1,
                                 std::memory_order_relaxed);
            if (holdsRun) {
                // A failure ends the run driven by hand, as it ends a RunAll.
                if (std::uncaught_exceptions() > unwinding) {
                    list.LeaveRun();
                }
                list.ReleaseRun();
            }
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

        /// Whether this operation holds the run of a tree driven by hand.
        bool HoldsRun() const { return holdsRun; }

    private:
        SequenceList& list;
        bool holdsRun;
        int unwinding;  // exceptions in flight when the run was taken
    };

    /// Brackets a RunAll: a run of the list's tree starts here (the list must not be part
    /// of a run under way, else std::logic_error) and ends when the scope does, also by an
    /// exception; nothing when the list's own RunOne called RunAll (see RunAllForRunOne).
    /// Begin called inside the scope is the run's own. Run thread.
    class KORVANE_SEQ_API RunScope {
    public:
        explicit RunScope(SequenceList& scopeList);
        ~RunScope();
        RunScope(const RunScope&) = delete;
        RunScope& operator=(const RunScope&) = delete;

        /// Begins the list as the run's first step. Run thread.
        bool Begin();

    private:
        SequenceList& list;
        bool startsRun;
    };

    /// Puts the list on its first child that begins; false when none does. Run thread.
    virtual bool BeginOne();
    /// Moves to the next leaf step of the current repetition, after taking up the requests
    /// of control threads; false without moving when the list is stopped. Run thread.
    virtual bool NextOne();
    /// NextOne without its test of the list's own stop flag: for a composite that checks
    /// its own cancel itself (the time grid). Called inside one of the list's operations
    /// (under a Busy). Run thread.
    bool MoveOn();
    /// Runs RunAll for the list's own RunOne: the run under way goes on, none starts.
    /// Run thread.
    bool RunAllForRunOne();
    /// Ends a run that the host drove by hand, once its root has finished. Run thread.
    void EndRunDrivenByHand(const Busy& busy);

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
    /// Whether a list above this one on the run's path, that is not restartable, has a
    /// Cancel recorded: the run ends once the run thread is back there, so a hold inside
    /// this list gives way to it. Run thread; reads atomics only.
    bool EndingCancelAbove();
    /// Inside Begin called by a Reset being carried out: true, with the steady-clock
    /// moment the Reset was made; else false. Run thread.
    bool RestartingAt(std::chrono::steady_clock::time_point& resetTime) const;
    /// The current child, or null. Any thread.
    SequenceBase* CurrentChild();
    /// The current child, for the pause walks. Any thread.
    SequenceBase* PausePathChild() override;

    Children children;
    Children::iterator currentChild;  // run thread only
    const bool restartable;
    std::atomic<bool> restartPending;  // run thread only: the position was moved back
    std::atomic<bool> canceled;
    std::atomic<unsigned> nbStepsOffset;

private:
    enum class HoldEnd { Held, Step, Unwind, Abandon };

    bool AnswerCancel();
    HoldEnd LookAtPath(std::chrono::steady_clock::time_point& since);
    HoldEnd HoldForPause();
    bool RunChildStep();
    void RestartNow();
    bool ResetAtOnce();
    void ResetIdle();
    void WakeWaitsOnPath();
    void MoveToFirstChild();
    void MoveToNextChild();
    void MoveToEnd();
    void ForgetRequests();
    bool IsRunRoot() const { return runRoot.load(std::memory_order_relaxed) == this; }
    void ClaimRun(const char* operation);
    void ReleaseRun();
    void JoinRun();
    void LeaveRun();
    bool StartsRunByHand();
    bool BeginHere();
    [[noreturn]] void RefuseRunUnderWay(const char* operation) const;

    static const unsigned noChild = ~0u;
    std::atomic<SequenceBase*> publishedChild;  // the child at currentChild, for any thread
    std::atomic<unsigned> publishedIndex;       // its position in children, or noChild
    std::vector<SequenceList*> listChildren;    // the children that are lists, for the walks

    // Requests of control threads: counters that only grow; the run thread takes a request
    // up when a counter differs from what it has seen.
    std::atomic<unsigned> cancelRequests;
    std::atomic<unsigned> resetRequests;
    std::atomic<unsigned> cancelsBeforeReset;  // cancelRequests when the last Reset was made
    std::atomic<std::int64_t> resetMadeAt;     // when the last Reset was made, steady ns

    // The run that includes the list: the list at which it started, or null. Written by
    // that list's thread when the run starts and ends, read by any thread.
    std::atomic<SequenceList*> runRoot;
    // On a run's root: runHeld while a thread is inside a run operation of the tree (for a
    // whole RunAll), runResetting while a control thread carries out a Reset at once.
    std::atomic<unsigned> runState;
    std::atomic<unsigned> runClaims;    // on a run's root: claims made so far, the latest names
                                        // the thread that drives a run by hand
    SequenceList* runBeforeClaim;       // the thread's run before this root's claim; its holder
    std::atomic<unsigned> busyDepth;    // the list's run operations on the stack
    std::atomic<bool> beginByRunScope;  // the next Begin is the one of RunScope::Begin
    std::atomic<bool> runAllForRunOne;  // the next RunAll is the one of RunAllForRunOne
    std::vector<SequenceList*> walk;    // run thread: the stack of the walks

    // The run thread's (or, at once, the resetting thread's).
    unsigned cancelsSeen;
    unsigned resetsSeen;
    unsigned restartCount;
    bool canceledItself;
    bool restarting;
};

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::SequenceList;
#endif
