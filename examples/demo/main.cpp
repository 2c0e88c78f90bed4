// Demonstration host: builds a small tree, runs it on a run thread while a control thread
// prints its progress, then cancels a second run and reports the error the host catches.
#include <korvane-seq/korvane-seq.h>

#include "Demos.h"
// The runner's conversion of the library's Latin-1 log texts (header only).
#include "../../apps/run/LogText.h"

#include <korvane-tools/logger.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

namespace {

// A null step that takes a little time, so that the control thread sees progress.
class SlowStep : public SequenceNull {
public:
    SlowStep(unsigned length, int milliseconds) : SequenceNull(length), milliseconds(milliseconds) {
        SetTimeStep(static_cast<unsigned>(milliseconds));
    }
    bool RunOne() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        ++nbSteps;
        elapsedTime += static_cast<unsigned>(milliseconds);
        return true;
    }

private:
    int milliseconds;
};

boost::shared_ptr<SequenceList> BuildTree() {
    auto root = boost::make_shared<SequenceList>(2, true);
    auto nested = boost::make_shared<SequenceList>(2, false);
    nested->AddSequence(boost::make_shared<SlowStep>(2, 20));
    nested->AddSequence(boost::make_shared<SequenceNull>(1));
    root->AddSequence(boost::make_shared<SlowStep>(3, 30));
    root->AddSequence(nested);
    return root;
}

void PrintProgress(SequenceList& root, const char* label) {
    std::printf("  [%s] repetition %u, steps %u of %u, spent ~%u of ~%u ms\n", label,
                root.GetCurrent(), root.GetNbSteps(), root.GetTotalLength(), root.GetSpendTime(),
                root.GetTotalTime());
}

void RunWithProgress(const boost::shared_ptr<SequenceList>& root) {
    std::atomic<bool> done(false);
    boost::thread runThread([&] {
        const bool result = root->RunAll();
        done = true;
        std::printf("  run finished: RunAll returned %s\n", result ? "true" : "false");
    });
    while (!done) {
        PrintProgress(*root, "control");
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    runThread.join();
    PrintProgress(*root, "final");
}

void RunAndCancel() {
    auto root = boost::make_shared<SequenceList>(1, false);
    root->AddSequence(boost::make_shared<SlowStep>(50, 10));
    boost::thread runThread([root] {
        try {
            root->RunAll();
            std::printf("  run ended without error\n");
        } catch (const SequenceException& error) {
            std::printf("  caught SequenceException: \"%s\", code %d\n", error.what(),
                        static_cast<int>(error.GetError()));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::printf("  control thread cancels at step %u\n", root->GetNbSteps());
    root->Cancel();
    runThread.join();
}

}  // namespace

void RunListDemo() {
    std::printf("1. A restartable list with a nested list\n");
    RunWithProgress(BuildTree());
    std::printf("\n2. A run cancelled from the control thread\n");
    RunAndCancel();
}

int main() {
    // Line-buffered, so the library's error lines on std::clog keep their place.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The library logs in Latin-1 ("Next dose : 1 \xB5Gy"); show its lines as UTF-8.
    logger::manager().set_output([](const std::string& text) {
        const std::string line = korvane_run::LogText(text);
        if (!line.empty()) std::clog << line << '\n';
    });
    try {
        std::printf("korvane-seq demonstration\n\n");
        RunListDemo();
        RunTimeGridDemo();
        RunImageDemo();
        RunDoseDemo();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "demo failed: %s\n", error.what());
        return 1;
    }
}
