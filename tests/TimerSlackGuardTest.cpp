// The guard that every step wait goes through: 1 ns of timer slack while it lives, the
// thread's own slack back when it ends (also by an exception), and a thread that already
// waits with the least slack (the library's worker threads) left alone. The gate's timed
// wait runs its test of the flags, and so its wait, under the guard.
#include "TimerSlackGuard.h"
#include "WakeGate.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/thread/condition.hpp>
#include <boost/thread/mutex.hpp>

#include "TestClock.h"

namespace {

using korvane_detail::TimerSlackGuard;

long TimerSlack() {
    return static_cast<long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
}

void SetTimerSlack(long ns) {
    ASSERT_EQ(0, prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ns), 0UL, 0UL, 0UL));
}

// Runs `body` on a fresh thread whose slack starts at `initialNs`, so that the test
// thread's slack never changes.
template <class Body>
void OnThreadWithSlack(long initialNs, Body body) {
    std::thread thread([&] {
        SetTimerSlack(initialNs);
        body();
    });
    thread.join();
}

struct SlackRow {
    int line;
    long initialNs;
    long insideNs;  // the slack while the guard lives
};

const SlackRow slackRows[] = {
    {__LINE__, 50000, 1},  // the kernel's default
    {__LINE__, 73000, 1},  // a host's own choice
    {__LINE__, 2, 1},      // just above the least
    {__LINE__, 1, 1},      // the worker threads' slack: left alone
};

TEST(TimerSlackGuardTest, LowersForItsLifeAndRestoresOnEveryWayOut) {
    for (const SlackRow& row : slackRows) {
        SCOPED_TRACE("row at line " + std::to_string(row.line));
        OnThreadWithSlack(row.initialNs, [&] {
            {
                const TimerSlackGuard guard;
                EXPECT_EQ(row.insideNs, TimerSlack());
            }
            EXPECT_EQ(row.initialNs, TimerSlack());
            try {
                const TimerSlackGuard guard;
                throw std::runtime_error("leaves the guard's scope");
            } catch (const std::runtime_error&) {
            }
            EXPECT_EQ(row.initialNs, TimerSlack());
            {
                const TimerSlackGuard outer;
                {
                    const TimerSlackGuard inner;
                    EXPECT_EQ(row.insideNs, TimerSlack());
                }
                EXPECT_EQ(row.insideNs, TimerSlack());
            }
            EXPECT_EQ(row.initialNs, TimerSlack());
        });
    }
}

TEST(TimerSlackGuardTest, TheGateWaitsWithTheLeastSlackAndRestoresIt) {
    OnThreadWithSlack(73000, [] {
        korvane_detail::WakeGate gate;
        boost::mutex stepMutex;
        boost::condition condition;
        long slackSeen = 0;
        {
            boost::mutex::scoped_lock lock(stepMutex);
            const bool woken = gate.WaitUntil(lock, condition, korvane_detail::SteadyNow(), [&] {
                slackSeen = TimerSlack();
                return false;
            });
            EXPECT_FALSE(woken);
        }
        EXPECT_EQ(1, slackSeen);
        EXPECT_EQ(73000, TimerSlack());
        {
            boost::mutex::scoped_lock lock(stepMutex);
            EXPECT_THROW(gate.WaitUntil(lock, condition, korvane_detail::SteadyNow(),
                                        []() -> bool { throw std::runtime_error("test fails"); }),
                         std::runtime_error);
        }
        EXPECT_EQ(73000, TimerSlack());
    });
}

}  // namespace
