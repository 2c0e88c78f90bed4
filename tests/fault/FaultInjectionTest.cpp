// Fault injection into every host callback: each is made to throw a std::runtime_error, a
// SequenceException with another code, an int and a std::bad_alloc in turn, and is left
// empty. The acquisition steps turn whatever their function throws into their own error
// (x-ray 1, dummy 2, offset 3), logged first; every other callback's exception passes
// through unchanged and unlogged (boost::bad_function_call when empty); a throwing
// preparation function only ends the step's worker. Afterwards the same tree runs again to
// completion, and once it is destroyed its pool holds nothing.
#include <korvane-seq/korvane-seq.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"

namespace {

typedef boost::shared_ptr<ImageAcquisition<unsigned short> > ImagePtr;

enum class Site {
    XRayAcquire,
    OffsetAcquire,
    DummyAcquire,
    Prepare,
    DummyDelayQuery,
    TempoDelayQuery,
    DoseCallback,
    Process,
    ProcessImages,
    None
};

enum class Fault { RuntimeError, OtherCode, Int, BadAlloc, Empty };

const char* const faultNames[] = {"std::runtime_error", "SequenceException code 4", "int",
                                  "std::bad_alloc", "empty callback"};
const char faultText[] = "host callback failed";

// The one fault armed for a run: the first call at the armed site throws it. Read on the
// run thread and, for the preparation, on the step's worker thread.
struct Faults {
    std::atomic<Site> armed{Site::None};
    std::atomic<Fault> fault{Fault::RuntimeError};
    std::atomic<unsigned> injected{0};
    std::atomic<unsigned> preparations{0};

    void At(Site site) {
        Site expected = site;
        if (!armed.compare_exchange_strong(expected, Site::None)) {
            return;
        }
        ++injected;
        switch (fault.load()) {
            case Fault::RuntimeError:
                throw std::runtime_error(faultText);
            case Fault::OtherCode:
                throw SequenceException(faultText, ErrorSequence::ERROR_DOSE_TIMEOUT);
            case Fault::Int:
                throw 7;
            case Fault::BadAlloc:
                throw std::bad_alloc();
            case Fault::Empty:
                break;
        }
    }
};

const unsigned width = 5;
const unsigned height = 3;

// A list holding one step of every kind with a host callback; the x-ray step sits in a
// time grid that announces its frames, so that its preparation runs. `empty` leaves the
// callback of that site empty.
struct Tree {
    boost::shared_ptr<SequenceList> root;
    boost::shared_ptr<SequenceDose> dose;

    Tree(Faults& faults, Site empty) {
        Faults* f = &faults;
        const auto when = [empty](Site site) { return site != empty; };
        SequenceImage::AcquireFunction xrayAcquire, offsetAcquire;
        if (when(Site::XRayAcquire)) {
            xrayAcquire = [f](ImagePtr&) { f->At(Site::XRayAcquire); };
        }
        if (when(Site::OffsetAcquire)) {
            offsetAcquire = [f](ImagePtr&) { f->At(Site::OffsetAcquire); };
        }
        boost::function<void()> prepare, dummyAcquire;
        if (when(Site::Prepare)) {
            prepare = [f] {
                ++f->preparations;
                f->At(Site::Prepare);
            };
        }
        if (when(Site::DummyAcquire)) {
            dummyAcquire = [f] { f->At(Site::DummyAcquire); };
        }
        boost::function<void(long&)> dummyQuery, tempoQuery;
        if (when(Site::DummyDelayQuery)) {
            dummyQuery = [f](long& delay) {
                f->At(Site::DummyDelayQuery);
                delay = 10;
            };
        }
        if (when(Site::TempoDelayQuery)) {
            tempoQuery = [f](long& delay) {
                f->At(Site::TempoDelayQuery);
                delay = 0;
            };
        }
        boost::function<void(float)> doseCallback;
        SequenceDose** self = &doseSelf;
        if (when(Site::DoseCallback)) {
            // The host resumes from inside the callback, which counts for this dose.
            doseCallback = [f, self](float) {
                f->At(Site::DoseCallback);
                (*self)->Resume();
            };
        }
        boost::function<bool()> process;
        if (when(Site::Process)) {
            process = [f] {
                f->At(Site::Process);
                return true;
            };
        }
        boost::function<bool(SequenceProcessingImage::Images&)> processImages;
        if (when(Site::ProcessImages)) {
            processImages = [f](SequenceProcessingImage::Images& images) {
                f->At(Site::ProcessImages);
                return images.size() == 4;
            };
        }

        boost::shared_ptr<SequenceXRay> xray(
            new SequenceXRay(2, width, height, xrayAcquire, prepare, 1));
        boost::shared_ptr<SequenceOffset> offset(
            new SequenceOffset(2, width, height, offsetAcquire));
        boost::shared_ptr<SequenceTimeGrid> grid(new SequenceTimeGrid(1, true, false));
        grid->AddTimeGrid(2);
        grid->AddSequence(xray);
        boost::shared_ptr<SequenceDelayedDummy> delayed(
            new SequenceDelayedDummy(1, dummyAcquire, dummyQuery));
        delayed->SetMaximumDelayTime(5);
        dose.reset(new SequenceDose(doseCallback, false));
        doseSelf = dose.get();
        dose->AddDose(2.5f);
        dose->AddSequence(StepPtr(new SequenceNull(1)));
        boost::shared_ptr<SequenceProcessingImage> processing(
            new SequenceProcessingImage(1, processImages));
        processing->AddSequenceImage(xray);
        processing->AddSequenceImage(offset);

        root.reset(new SequenceList(1, false));
        root->AddSequence(grid);
        root->AddSequence(offset);
        root->AddSequence(StepPtr(new SequenceDummy(1, dummyAcquire)));
        root->AddSequence(delayed);
        root->AddSequence(StepPtr(new SequenceDelayedTempo(1, 0, tempoQuery)));
        root->AddSequence(dose);
        root->AddSequence(StepPtr(new SequenceProcessing(1, process)));
        root->AddSequence(processing);
    }

    typedef boost::shared_ptr<SequenceBase> StepPtr;
    SequenceDose* doseSelf = nullptr;
};

// How a run ended, as a text that names the exception.
std::string RunTree(Tree& tree, LogCapture& log, std::vector<std::string>& errorLines) {
    std::string outcome;
    const std::size_t before = log.Texts().size();
    try {
        outcome = tree.root->RunAll() ? "true" : "false";
    } catch (const SequenceException& error) {
        outcome = "SequenceException " + std::to_string(error.GetError()) + ": " + error.what();
    } catch (const boost::bad_function_call& error) {
        outcome = std::string("boost::bad_function_call: ") + error.what();
    } catch (const std::bad_alloc&) {
        outcome = "std::bad_alloc";
    } catch (const std::runtime_error& error) {
        outcome = std::string("std::runtime_error: ") + error.what();
    } catch (int value) {
        outcome = "int " + std::to_string(value);
    } catch (...) {
        outcome = "unknown exception";
    }
    const std::vector<std::string> texts = log.Texts();
    for (std::size_t i = before; i < texts.size(); ++i) {
        if (texts[i].compare(0, 4, "[E] ") == 0) {
            errorLines.push_back(texts[i]);
        }
    }
    return outcome;
}

std::string Converted(Site site) {
    switch (site) {
        case Site::XRayAcquire:
            return "SequenceException 1: .\\SequenceXRay(68): error x-ray image acquisition in "
                   "calibration";
        case Site::OffsetAcquire:
            return "SequenceException 3: .\\SequenceOffset(60): error offset image acquisition in "
                   "calibration";
        case Site::DummyAcquire:
            return "SequenceException 2: .\\SequenceDummy(50): error dummy image acquisition in "
                   "calibration";
        default:
            return "";
    }
}

// What a run with `fault` at `site` ends with.
std::string Expected(Site site, Fault fault) {
    const std::string converted = Converted(site);
    if (!converted.empty()) {
        return converted;
    }
    if (site == Site::Prepare) {
        return "true";
    }
    switch (fault) {
        case Fault::RuntimeError:
            return std::string("std::runtime_error: ") + faultText;
        case Fault::OtherCode:
            return std::string("SequenceException 4: ") + faultText;
        case Fault::Int:
            return "int 7";
        case Fault::BadAlloc:
            return "std::bad_alloc";
        case Fault::Empty:
            return "boost::bad_function_call: call to empty boost::function";
    }
    return "";
}

ImagePool<unsigned short>* Pool() {
    for (ImagePoolBase* pool : ImagePoolRegistry::Instance().GetPools()) {
        if (pool->GetWidth() == width && pool->GetHeight() == height) {
            return static_cast<ImagePool<unsigned short>*>(pool);
        }
    }
    return nullptr;
}

void ExpectPoolEmpty(int line) {
    ImagePool<unsigned short>* pool = Pool();
    ASSERT_NE(nullptr, pool) << "row " << line;
    EXPECT_TRUE(pool->GetInUse().empty()) << "row " << line;
    EXPECT_TRUE(pool->GetBuffers().empty()) << "row " << line;
    EXPECT_EQ(0u, pool->GetClientCount()) << "row " << line;
}

// The preparation runs on the worker; wait for it to have been attempted.
void AwaitPreparation(Faults& faults, unsigned count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (faults.preparations < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Row {
    int line;
    Site site;
};

const Row rows[] = {
    {__LINE__, Site::XRayAcquire},     {__LINE__, Site::OffsetAcquire},
    {__LINE__, Site::DummyAcquire},    {__LINE__, Site::Prepare},
    {__LINE__, Site::DummyDelayQuery}, {__LINE__, Site::TempoDelayQuery},
    {__LINE__, Site::DoseCallback},    {__LINE__, Site::Process},
    {__LINE__, Site::ProcessImages},
};

TEST(FaultInjection, EveryCallbackThrowingEveryKindEndsTheRunAsDescribedThenRunsAgain) {
    LogCapture log(false);
    unsigned injected = 0;
    for (const Row& row : rows) {
        for (const Fault fault :
             {Fault::RuntimeError, Fault::OtherCode, Fault::Int, Fault::BadAlloc}) {
            SCOPED_TRACE(testing::Message()
                         << "row " << row.line << ", " << faultNames[int(fault)]);
            Faults faults;
            {
                Tree tree(faults, Site::None);
                // A clean run first, so that the fault meets a tree that has run before.
                std::vector<std::string> lines;
                ASSERT_EQ("true", RunTree(tree, log, lines));
                faults.fault = fault;
                faults.armed = row.site;
                const unsigned preparations = faults.preparations;
                const std::string outcome = RunTree(tree, log, lines);
                if (row.site == Site::Prepare) {
                    AwaitPreparation(faults, preparations + 1);
                }
                EXPECT_EQ(1u, faults.injected.load());
                EXPECT_EQ(Expected(row.site, fault), outcome);
                // Converted errors were logged before they were thrown; passed-through
                // exceptions are the host's and are not logged.
                const bool converted = !Converted(row.site).empty();
                ASSERT_EQ(converted ? 1u : 0u, lines.size());
                if (converted) {
                    EXPECT_EQ("[E] " + outcome.substr(outcome.find(".\\")) + "\n", lines[0]);
                }
                injected += faults.injected;
                // The same tree, begun again, runs to completion.
                lines.clear();
                EXPECT_EQ("true", RunTree(tree, log, lines));
                EXPECT_TRUE(lines.empty());
                EXPECT_EQ(2.5f, tree.dose->GetCurrentDose());
            }
            ExpectPoolEmpty(row.line);
        }
    }
    std::printf("fault injection: %u faults injected into %zu callbacks\n", injected,
                sizeof(rows) / sizeof(rows[0]));
}

TEST(FaultInjection, EveryCallbackLeftEmptyEndsEveryRunAsDescribed) {
    LogCapture log(false);
    unsigned runs = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << row.line << ", empty callback");
        Faults faults;
        {
            Tree tree(faults, row.site);
            for (int run = 0; run < 2; ++run) {
                std::vector<std::string> lines;
                const std::string outcome = RunTree(tree, log, lines);
                ++runs;
                EXPECT_EQ(Expected(row.site, Fault::Empty), outcome) << "run " << run;
                EXPECT_EQ(Converted(row.site).empty() ? 0u : 1u, lines.size()) << "run " << run;
            }
        }
        ExpectPoolEmpty(row.line);
    }
    std::printf("fault injection: %u runs with an empty callback\n", runs);
}

}  // namespace
