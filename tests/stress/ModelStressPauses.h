// The pauses of the model stress test: a hand that pauses steps of the tree from a control
// thread and continues each once its short time is over, and the check that no leaf step
// (nor dose) inside a paused step began while the pause was in force.
#pragma once

#include <korvane-seq/korvane-seq.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ModelStressObserver.h"

namespace stress {

// A Pause or Continue that a control thread made: its target and the event numbers drawn
// right before the call and right after its return. For a Pause, `seenPaused` is what
// IsPaused answered right after, at event `seenAt`, and `idle` whether it was made while
// no run was under way (then no start was decided before it).
struct PauseEvent {
    int node;
    bool pause;
    std::uint64_t called;
    std::uint64_t returned;
    bool seenPaused;
    std::uint64_t seenAt;
    bool idle;
};

// One control thread's pauses of a run. Each Pause is continued by the same thread once
// its time is over (or all at once at the end), so that no pause outlives the run; a
// step paused twice is continued twice, the second Continue finding no pause. Owner
// thread only; `events` is read after the run.
class PauseHand {
public:
    typedef std::chrono::steady_clock Clock;

    PauseHand(Observer& observer, std::vector<SequenceBase*> steps)
        : observer(observer), steps(std::move(steps)) {}

    void Pause(int node, std::chrono::microseconds length, bool idle = false) {
        SequenceBase& step = At(node);
        const std::uint64_t called = observer.Tick();
        step.Pause();
        const std::uint64_t returned = observer.Tick();
        const bool seen = step.IsPaused();
        events.push_back(PauseEvent{node, true, called, returned, seen, observer.Tick(), idle});
        held.push_back(Held{node, Clock::now() + length});
    }
    // A Continue of a step the hand did not pause (it may end another thread's pause).
    void ContinueUnpaused(int node) { Continue(node); }
    // Continues the pauses whose time is over.
    void ContinueDue() {
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < held.size();) {
            if (held[i].due <= now) {
                const int node = held[i].node;
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
                Continue(node);
            } else {
                ++i;
            }
        }
    }
    void ContinueAll() {
        while (!held.empty()) {
            const int node = held.front().node;
            held.erase(held.begin());
            Continue(node);
        }
    }
    // Moves the end of the hand's pauses of `node` to `due`.
    void Extend(int node, Clock::time_point due) {
        for (Held& pause : held) {
            if (pause.node == node) {
                pause.due = due;
            }
        }
    }
    bool Holds(int node) const {
        for (const Held& pause : held) {
            if (pause.node == node) {
                return true;
            }
        }
        return false;
    }

    std::vector<PauseEvent> events;

private:
    struct Held {
        int node;
        Clock::time_point due;
    };

    SequenceBase& At(int node) { return *steps[static_cast<std::size_t>(node)]; }
    void Continue(int node) {
        const std::uint64_t called = observer.Tick();
        At(node).Continue();
        events.push_back(PauseEvent{node, false, called, observer.Tick(), false, 0, false});
    }

    Observer& observer;
    const std::vector<SequenceBase*> steps;
    std::vector<Held> held;
};

// Where the pause of a Pause event was surely in force: from its return to the call of
// the first Continue of the same step (from any thread) that did not end before the
// Pause was called. Empty when such a Continue was called before the Pause returned.
struct PauseSpan {
    int node;
    std::uint64_t from;
    std::uint64_t to;  // UINT64_MAX: never continued during the run
    unsigned decided;  // starts it may see that were decided before it: 0 or 1
};

inline std::vector<PauseSpan> PauseSpans(const std::vector<PauseEvent>& events) {
    std::vector<PauseSpan> spans;
    for (const PauseEvent& pause : events) {
        if (!pause.pause) {
            continue;
        }
        std::uint64_t to = UINT64_MAX;
        for (const PauseEvent& next : events) {
            if (!next.pause && next.node == pause.node && next.returned > pause.called &&
                next.called < to) {
                to = next.called;
            }
        }
        if (to > pause.returned) {
            spans.push_back(PauseSpan{pause.node, pause.returned, to, pause.idle ? 0u : 1u});
        }
    }
    return spans;
}

// IsPaused answered false right after a Pause returned, with no Continue of the step
// under way or made meanwhile: the text of the first such answer, empty for none.
inline std::string PauseNotSeen(const std::vector<PauseEvent>& events) {
    for (const PauseEvent& pause : events) {
        if (!pause.pause || pause.seenPaused) {
            continue;
        }
        bool continued = false;
        for (const PauseEvent& next : events) {
            continued = continued || (!next.pause && next.node == pause.node &&
                                      next.returned > pause.called && next.called < pause.seenAt);
        }
        if (!continued) {
            return "IsPaused of node " + std::to_string(pause.node) +
                   " answered false right after its Pause returned";
        }
    }
    return std::string();
}

// Checks the starts of a run against the pauses in force: a leaf step (or a dose handed to
// the host) inside a paused step that began while the pause was surely in force, but for
// the one whose start was already decided when Pause returned (none for a pause made
// while no run was under way). `inside(node, paused)`
// tells whether a start's node lies at or inside the paused step. Returns the text of the
// first violation, empty for none; `decided` counts the starts allowed so.
inline std::string StartsWhilePaused(const std::vector<PauseSpan>& spans,
                                     const std::vector<StepStart>& starts,
                                     const std::function<bool(int, int)>& inside,
                                     unsigned& decided) {
    for (const PauseSpan& span : spans) {
        unsigned within = 0;
        for (const StepStart& start : starts) {
            if (start.at <= span.from || start.at >= span.to || !inside(start.node, span.node)) {
                continue;
            }
            if (++within > span.decided) {
                return std::string(start.dose ? "a dose was handed to the host by node "
                                              : "a leaf step of node ") +
                       std::to_string(start.node) + (start.dose ? "" : " began") + " while node " +
                       std::to_string(span.node) + " was paused (event " +
                       std::to_string(start.at) + ", paused from " + std::to_string(span.from) +
                       " to " + std::to_string(span.to) +
                       (span.decided != 0 ? "), after the one start already decided"
                                          : "), made while no run was under way");
            }
            ++decided;
        }
    }
    return std::string();
}

}  // namespace stress
