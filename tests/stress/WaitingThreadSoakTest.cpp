// Soak of the deadline worker and of the x-ray step that owns one: thousands of lifecycles
// of construct, Waiting (Prepare) / CancelWait / Close and destroy with random timing
// between the calls. Hunts hangs of the destructor's join, lost or doubled calls when the
// control operations race the worker's wake-up, and leaks (under LeakSanitizer).
//
// Expected calls follow the reactions one by one, in the order of the calls, as a worker
// that has acted on every earlier call would react (a call that arrives while the worker
// is busy is remembered, not lost): in single mode a Waiting arms an idle worker and makes
// an armed one call at once, a CancelWait disarms without a call, and Close (or the
// destructor) makes an armed worker call once before it ends. Deadlines lie far ahead, so
// only these reactions make calls; a deadline in the past is handed over only when the
// worker is idle, and its call is waited for before the next operation.
#include <korvane-seq/SequenceXRay.h>
#include <korvane-seq/WaitingThread.h>
#include <korvane-seq/XTime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Sanitizers.h"

namespace {

#ifdef KORVANE_TEST_SANITIZED
const int cycles = 1500;
#else
const int cycles = 4000;
#endif

boost::xtime Now() {
    boost::xtime now;
    boost::xtime_get(&now, boost::TIME_UTC_);
    return now;
}

boost::xtime FarAhead() {
    return AddMilliseconds(Now(), 60 * 1000);
}

boost::xtime Past() {
    return SubtractMilliseconds(Now(), 10);
}

enum class Op { Waiting, WaitingPast, CancelWait, Close };

// The single-mode reactions, one call after the other.
class Model {
public:
    void Apply(Op op) {
        if (closed) {
            return;
        }
        switch (op) {
            case Op::Waiting:
                calls += armed ? 1 : 0;
                armed = !armed;
                break;
            case Op::WaitingPast:
                // Handed over only to an idle worker: it calls at once.
                ++calls;
                break;
            case Op::CancelWait:
                armed = false;
                break;
            case Op::Close:
                calls += armed ? 1 : 0;
                armed = false;
                closed = true;
                break;
        }
    }
    unsigned Calls() const { return calls; }
    bool Armed() const { return armed; }

private:
    bool armed = false;
    bool closed = false;
    unsigned calls = 0;
};

// Random pauses between the calls, from none to a few hundred microseconds: some calls
// land while the worker sleeps, some while it is still waking up from the previous one.
void Pause(std::mt19937& random) {
    switch (random() % 4) {
        case 0:
            break;
        case 1:
            std::this_thread::yield();
            break;
        default:
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            break;
    }
}

bool WaitForCalls(const std::atomic<unsigned>& calls, unsigned expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls < expected) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

const char* Name(Op op) {
    switch (op) {
        case Op::Waiting:
            return "Waiting";
        case Op::WaitingPast:
            return "Waiting(past)";
        case Op::CancelWait:
            return "CancelWait";
        case Op::Close:
            return "Close";
    }
    return "?";
}

// A random script of up to five operations; a past deadline only when the model is idle.
std::vector<Op> Script(std::mt19937& random, bool cancels) {
    std::vector<Op> script;
    Model model;
    const int count = static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
        Op op;
        const unsigned draw = random() % 10;
        if (draw < 5) {
            op = Op::Waiting;
        } else if (draw < 7) {
            op = model.Armed() ? Op::Waiting : Op::WaitingPast;
        } else if (draw < 9 && cancels) {
            op = Op::CancelWait;
        } else {
            op = Op::Close;
        }
        script.push_back(op);
        model.Apply(op);
        if (op == Op::Close) {
            break;
        }
    }
    return script;
}

std::string Describe(const std::vector<Op>& script) {
    std::ostringstream text;
    for (const Op op : script) {
        text << Name(op) << ", ";
    }
    text << "destroy";
    return text.str();
}

TEST(WaitingThreadSoak, SingleModeLifecyclesMakeExactlyTheCallsOfTheirReactions) {
    std::mt19937 random(4242);
    unsigned mismatches = 0;
    unsigned totalCalls = 0;
    unsigned operations = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::vector<Op> script = Script(random, true);
        std::atomic<unsigned> calls(0);
        Model model;
        {
            WaitingThread worker([&calls] { ++calls; }, false);
            for (const Op op : script) {
                Pause(random);
                ++operations;
                switch (op) {
                    case Op::Waiting:
                        worker.Waiting(FarAhead());
                        break;
                    case Op::WaitingPast:
                        worker.Waiting(Past());
                        break;
                    case Op::CancelWait:
                        worker.CancelWait();
                        break;
                    case Op::Close:
                        worker.Close();
                        break;
                }
                model.Apply(op);
                if (op == Op::WaitingPast) {
                    // Its call, before anything else, so that the worker is idle again.
                    ASSERT_TRUE(WaitForCalls(calls, model.Calls()))
                        << "no call for a past deadline: " << Describe(script);
                }
            }
            Pause(random);
        }
        model.Apply(Op::Close);
        totalCalls += calls;
        if (calls != model.Calls()) {
            ++mismatches;
            ADD_FAILURE() << "cycle " << cycle << ": " << calls << " calls, expected "
                          << model.Calls() << ": " << Describe(script);
        }
    }
    std::printf(
        "waiting thread soak: %d single-mode cycles, %u operations, %u calls, %u mismatches\n",
        cycles, operations, totalCalls, mismatches);
}

TEST(WaitingThreadSoak, RepeatModeStopsCallingOnCancelAndEndsOnClose) {
    std::mt19937 random(777);
    const int repeatCycles = cycles / 4;
    unsigned totalCalls = 0;
    for (int cycle = 0; cycle < repeatCycles; ++cycle) {
        std::atomic<unsigned> calls(0);
        {
            WaitingThread worker([&calls] { ++calls; }, true);
            Pause(random);
            worker.Waiting(Past());
            ASSERT_TRUE(WaitForCalls(calls, 1)) << "cycle " << cycle;
            Pause(random);
            if (random() % 2 == 0) {
                worker.CancelWait();
                // Once the cancel is acted on the calls stop: two readings 5 ms apart agree.
                unsigned before;
                do {
                    before = calls;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                } while (before != calls);
                Pause(random);
                // An idle worker arms again on a new deadline.
                if (random() % 2 == 0) {
                    const unsigned now = calls;
                    worker.Waiting(Past());
                    ASSERT_TRUE(WaitForCalls(calls, now + 1)) << "cycle " << cycle;
                }
            }
            Pause(random);
        }
        // Destroyed: the worker is joined and calls no more.
        const unsigned after = calls;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(after, calls.load());
        totalCalls += calls;
    }
    std::printf("waiting thread soak: %d repeat-mode cycles, %u calls\n", repeatCycles, totalCalls);
}

// The x-ray step hands its worker `due - prepareDelay` on Prepare and closes it on
// destruction; Cancel does not withdraw a pending preparation.
TEST(WaitingThreadSoak, XRayLifecyclesMakeExactlyTheirPreparations) {
    std::mt19937 random(99);
    const int xrayCycles = cycles / 2;
    unsigned totalCalls = 0;
    unsigned mismatches = 0;
    for (int cycle = 0; cycle < xrayCycles; ++cycle) {
        std::atomic<unsigned> calls(0);
        const unsigned delay = random() % 3;  // 0: no preparation at all
        std::vector<Op> script;
        Model model;
        {
            SequenceXRay xray(
                1 + random() % 2, 4, 4,
                [](boost::shared_ptr<ImageAcquisition<unsigned short> >&) {}, [&calls] { ++calls; },
                delay);
            const int prepares = static_cast<int>(random() % 4);
            for (int i = 0; i < prepares; ++i) {
                Pause(random);
                const bool past = !model.Armed() && random() % 3 == 0;
                const unsigned answer = xray.Prepare(past ? Now() : FarAhead());
                EXPECT_EQ(delay, answer);
                if (delay == 0) {
                    continue;
                }
                const Op op = past ? Op::WaitingPast : Op::Waiting;
                script.push_back(op);
                model.Apply(op);
                if (past) {
                    ASSERT_TRUE(WaitForCalls(calls, model.Calls())) << "cycle " << cycle;
                }
                if (random() % 3 == 0) {
                    xray.Cancel();
                }
            }
            Pause(random);
        }
        model.Apply(Op::Close);
        totalCalls += calls;
        if (calls != model.Calls()) {
            ++mismatches;
            ADD_FAILURE() << "x-ray cycle " << cycle << ": " << calls << " preparations, expected "
                          << model.Calls() << ": " << Describe(script);
        }
    }
    std::printf("waiting thread soak: %d x-ray cycles, %u preparations, %u mismatches\n",
                xrayCycles, totalCalls, mismatches);
}

}  // namespace
