// The deadline worker asks the kernel for the least timer slack, so that its timed waits
// end as close to their deadlines as the machine allows; the thread that created it keeps
// its own slack.
#include <korvane-seq/WaitingThread.h>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <future>

namespace {

long TimerSlack() {
    return static_cast<long>(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL));
}

TEST(WaitingThreadTimerSlackTest, TheWorkerWaitsWithTheLeastSlackAndLeavesOtherThreadsAlone) {
    const long creatorBefore = TimerSlack();
    std::promise<long> workerSlack;
    {
        WaitingThread worker([&workerSlack] { workerSlack.set_value(TimerSlack()); }, false);
        boost::xtime now;
        boost::xtime_get(&now, boost::TIME_UTC_);
        worker.Waiting(now);
        std::future<long> slack = workerSlack.get_future();
        ASSERT_EQ(std::future_status::ready, slack.wait_for(std::chrono::seconds(10)));
        EXPECT_EQ(1, slack.get());
    }
    EXPECT_EQ(creatorBefore, TimerSlack());
}

}  // namespace
