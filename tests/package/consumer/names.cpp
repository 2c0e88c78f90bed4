// A host whose own SequenceList and ElapsedMilliseconds share the library's names. With
// KORVANE_SEQ_NO_GLOBAL_NAMES the headers leave the global names to the host, and the
// library's time estimate is still measured with its own ElapsedMilliseconds.
#include <korvane-seq/korvane-seq.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <iostream>
#include <thread>

namespace {
int hostCalls = 0;
}

// The host's own names, unrelated to the library's.
class SequenceList {
public:
    int Size() const { return 3; }
};

int ElapsedMilliseconds(boost::xtime /*start*/, boost::xtime /*end*/) {
    ++hostCalls;
    return 87500;
}

// Defined in legacy.cpp: a host's old class named like the library's step base.
bool RunLegacySequenceBase();

int main() {
    const SequenceList hostList;
    const int frames = hostList.Size();
    auto dummies = boost::make_shared<korvane::SequenceDummy>(
        frames, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    korvane::SequenceList root(1, false);
    root.AddSequence(dummies);
    if (!root.Begin() || !root.RunAll() || !RunLegacySequenceBase()) {
        std::cerr << "the run did not complete\n";
        return 1;
    }
    // 20 ms frames: each estimate step halves the distance to about 20 ms. A host
    // function taking over the library's calls would make it tens of seconds.
    const unsigned estimate = dummies->GetTotalTime();
    std::cout << "estimate for " << frames << " frames: " << estimate << " ms\n";
    if (hostCalls != 0 || estimate >= 1000 * static_cast<unsigned>(frames)) {
        std::cerr << "the library called the host's ElapsedMilliseconds (" << hostCalls
                  << " calls)\n";
        return 1;
    }
    return 0;
}
