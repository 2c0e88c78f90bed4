// SPDX-License-Identifier: MIT
// The generic composite step: an ordered list of children run one after the other, the
// whole list repeated `length` times. RunOne runs one leaf step of the current child and
// Next moves on, so nested lists are walked leaf step by leaf step; RunAll runs a tree.
// A restartable list starts a repetition again when a child comes back cancelled, and
// Reset sends it back to its first repetition.
//
// Threads: RunAll, Begin, RunOne, Next, Prepare (and the protected BeginOne, NextOne) run
// on the run thread. Cancel, Resume, Reset, Wait and the Get... queries may be called from
// any thread while a run is under way. Cancel, Resume, Wait and the queries read the
// published current child (atomics) and take no lock. Reset takes the list's short
// position lock, which the run thread holds only while it moves between children (never
// while a child's RunOne runs): a Reset of a restartable list that arrives while a child's
// RunOne is under way is recorded and carried out on the run thread as soon as that RunOne
// returns; otherwise it is carried out at once. AddSequence is called before any run.
#pragma once

#include <atomic>
#include <list>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include <korvane-seq/PositionMutex.h>
#include <korvane-seq/SequenceBase.h>

class KORVANE_SEQ_API SequenceList : public SequenceBase {
public:
    SequenceList(unsigned length, bool restartable);
    ~SequenceList() override;

    /// Starts the list at repetition 0 on its first child that begins. Run thread.
    bool Begin() override;
    /// Moves to the next leaf step; raises "sequence canceled" (code 5) when a child came
    /// back cancelled and the list is not restartable. Run thread.
    bool Next() override;
    /// Runs one step of the current child. Run thread.
    bool RunOne() override;
    /// Passes the due time to the current child. Run thread.
    unsigned Prepare(boost::xtime at) override;
    /// Cancels the current child and records the cancel. Any thread; never blocks.
    void Cancel() override;
    /// Resumes the current child. Any thread; never blocks.
    void Resume() override;
    /// Passes the reset to the current child; a restartable list goes back to its first
    /// repetition (see Threads above). Any thread; waits at most for the run thread to
    /// finish moving between children, never for a child's RunOne.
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
    /// Held while reading or moving currentChild; recursive, so positioning operations
    /// nest. Derived composites never hold it across a child's RunOne or a wait.
    typedef std::lock_guard<korvane_detail::PositionMutex> PositionLock;

    /// Puts the list on its first child that begins; false when none does. Run thread.
    virtual bool BeginOne();
    /// Moves to the next leaf step of the current repetition. Run thread.
    virtual bool NextOne();

    /// Runs one step of the current child, false when there is none or the list is
    /// stopped. Carries out a Reset that arrived meanwhile once the step has returned.
    /// Derived composites run their children only through this. Run thread.
    bool RunCurrentChild();
    /// The current child, or null. Any thread.
    SequenceBase* CurrentChild();

    Children children;
    Children::iterator currentChild;  // guarded by positionMutex
    const bool restartable;
    std::atomic<bool> restartPending;
    std::atomic<bool> canceled;
    std::atomic<unsigned> nbStepsOffset;

    korvane_detail::PositionMutex positionMutex;

private:
    bool RunChildStep(bool clearRestartPending);
    void FinishChildStep();
    void RestartNow();
    void MoveToFirstChild();
    void MoveToNextChild();
    void MoveToEnd();

    static const unsigned noChild = ~0u;
    std::atomic<SequenceBase*> publishedChild;  // the child at currentChild, for any thread
    std::atomic<unsigned> publishedIndex;       // its position in children, or noChild
    bool childRunning;                          // guarded by positionMutex
    bool resetDeferred;                         // guarded by positionMutex
};
