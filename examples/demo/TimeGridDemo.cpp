// A time grid of two passes, 200 ms and 100 ms apart, over two null steps and a one-second
// wait. Each step's slot is printed with the moment the grid started it, both counted from
// Begin: the wait overruns the slots after it, which then start at once, and the slots
// themselves stay on their grid.
#include <korvane-seq/korvane-seq.h>

#include "Demos.h"

#include <boost/make_shared.hpp>

#include <cstdio>

namespace {

// Milliseconds from `from` to `to`, rounded down.
long long MillisecondsAfter(const boost::xtime& from, const boost::xtime& to) {
    return ((static_cast<long long>(to.sec) - from.sec) * 1000000000LL + (to.nsec - from.nsec)) /
           1000000;
}

}  // namespace

void RunTimeGridDemo() {
    std::printf("\nA time grid: intervals of 200 and 100 ms over two null steps and a 1 s wait\n");
    auto grid = boost::make_shared<SequenceTimeGrid>(1, false, false);
    grid->AddTimeGrid(200);
    grid->AddTimeGrid(100);
    grid->AddSequence(boost::make_shared<SequenceNull>(2));
    grid->AddSequence(boost::make_shared<SequenceTempo>(1, 1));

    boost::xtime begin;
    unsigned slot = 0;
    grid->SetSlotObserver([&](const boost::xtime& gridTime, const boost::xtime& start) {
        const unsigned inPass = slot++ % 3;
        std::printf("  pass %u, %-10s due at +%4lld ms, started at +%4lld ms\n",
                    grid->GetCurrent() + 1,
                    inPass < 2 ? "null step:" : "the wait:", MillisecondsAfter(begin, gridTime),
                    MillisecondsAfter(begin, start));
    });
    boost::xtime_get(&begin, boost::TIME_UTC_);
    grid->Begin();
    const bool result = grid->RunAll();
    std::printf("  RunAll returned %s after %u passes; %u ms of slots waited, %u ms estimated\n",
                result ? "true" : "false", grid->GetCurrent(), grid->GetElapsedTime(),
                grid->GetTotalTime());
}
