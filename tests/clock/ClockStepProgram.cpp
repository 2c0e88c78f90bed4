// Runs a time grid or a tempo for ClockStepTest, which starts it under libfaketime and steps
// the wall clock while it runs. It prints steady-clock readings in nanoseconds, one item a
// line:
//   "offset <ns>"  the wall clock less the steady clock, at the start and at the end
//   grid:  "third" once the third slot's step has begun, then it waits for a line on stdin
//          (the test steps the clock meanwhile); at the end "begin <ns>" (just before the
//          grid's Begin) and one "slot <ns>" per slot: 8 slots of 200 ms
//   tempo: "tempo" just before a 1 s wait, "length <ns>" after it
// A run that raises prints "error <text>" and exits 2.
#include <korvane-seq/korvane-seq.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <boost/thread/xtime.hpp>

namespace {

long long SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PrintOffset() {
    boost::xtime utc{};
    boost::xtime_get(&utc, boost::TIME_UTC_);
    const long long steady = SteadyNow();
    std::cout << "offset " << (static_cast<long long>(utc.sec) * 1000000000 + utc.nsec - steady)
              << std::endl;
}

// A leaf that stamps the steady clock when each of its steps begins; after the third it
// tells the test and waits for its answer.
class StampStep : public SequenceBase {
public:
    explicit StampStep(unsigned length) : SequenceBase(length) { stamps.reserve(length); }
    bool RunOne() override {
        stamps.push_back(SteadyNow());
        if (stamps.size() == 3) {
            std::cout << "third" << std::endl;
            std::string answer;
            std::getline(std::cin, answer);
        }
        ++nbSteps;
        return true;
    }

    std::vector<long long> stamps;
};

bool RunGrid() {
    SequenceTimeGrid grid(1, false, false);
    grid.AddTimeGrid(200);
    boost::shared_ptr<StampStep> step(new StampStep(8));
    grid.AddSequence(step);
    const long long begin = SteadyNow();
    const bool result = grid.Begin() && grid.RunAll();
    std::cout << "begin " << begin << "\n";
    for (const long long stamp : step->stamps) {
        std::cout << "slot " << stamp << "\n";
    }
    return result;
}

bool RunTempo() {
    SequenceList list(1, false);
    list.AddSequence(boost::shared_ptr<SequenceBase>(new SequenceTempo(1, 1)));
    std::cout << "tempo" << std::endl;
    const long long start = SteadyNow();
    const bool result = list.RunAll();
    std::cout << "length " << SteadyNow() - start << "\n";
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "grid") != 0 && std::strcmp(argv[1], "tempo") != 0)) {
        std::cerr << "usage: ClockStepProgram grid|tempo\n";
        return 2;
    }
    PrintOffset();
    bool result = false;
    try {
        result = std::strcmp(argv[1], "grid") == 0 ? RunGrid() : RunTempo();
    } catch (const std::exception& error) {
        std::cout << "error " << error.what() << std::endl;
        return 2;
    }
    PrintOffset();
    std::cout << "result " << (result ? "true" : "false") << std::endl;
    return result ? 0 : 1;
}
