// Model-based stress: random trees of every step kind, built from a seed, run several
// times, each run on a thread of its own choosing (the main thread, one of two long-lived
// workers or a new thread), while a control thread (the previous run's thread where it can
// be) cancels, resets, resumes, pauses, continues and queries them at random moments, in
// some runs a second thread pauses and continues too, and a host thread resumes the dose
// lists; between runs, restartable lists are Reset while nothing runs. Each pause is short
// (at most 20 ms) and continued by the thread that made it, the last ones once the run
// has ended, so that none holds the next run.
// Hunts crashes, hangs, lost wake-ups, swallowed or mis-converted callback exceptions,
// errors raised without their log line, progress counters beyond their bound and pool
// buffers lent twice or never given back.
//
// It also checks the promises of control from other threads, on every step of the tree
// (each library step is wrapped in Observed, which records its Begin, RunOne and Next):
// - a Cancel reaches the run: once the Cancel of a list X (the root or any inner list,
//   made while the run is under way) has returned, no leaf step inside X begins that no
//   restartable list at or inside X encloses (but for the one step that was already on
//   its way and that the Cancel marked stopped) until X has ended stopped, whatever
//   Begins of X its parents make meanwhile; no dose inside X is handed to the host whose
//   "Next dose" announcement was still under way when the Cancel returned (one handed
//   over after the announcement, in the moment between the dose list's last check and
//   its call, is counted apart and reported as a rate);
// - a run that such a Cancel binds never ends true nor with a bare false (unless a
//   processing step refused or no step ran): it ends with "sequence canceled" or a planned
//   host fault. The root's Cancel binds when the root is not restartable and the Cancel
//   returned before the last step ended; an inner list's when its cancel ends the run (a
//   plain list, grid or dose list that is not restartable, or a counted list under such a
//   plain list), no Reset at or above it came after it, and the list ran on after the
//   Cancel returned;
// - a Reset while no run is under way is carried out at once: a restartable grid Reset
//   so no longer fails the next run with its old cancel mark;
// - a pause holds the run: once the Pause of a step X (the root, an inner list or a leaf,
//   made before or during the run) has returned, no leaf step inside X (X included)
//   begins and no dose inside X is handed to the host until a Continue of X is called,
//   but for the one start that was already decided; a Reset in the pause does not end
//   it, and IsPaused answers true right after Pause returned unless a Continue came in
//   between; once every pause is continued, no step is paused any more;
// - a Cancel ends a hold: a Cancel of the root that is not restartable, made while the
//   control thread keeps the root paused, ends the run without a Continue (within 10 s),
//   and the Cancel oracles above hold with pauses in play;
// - a pause loses no step: a run with no Cancel, Reset, host fault or refusal that ends
//   true starts as many steps of each leaf (and hands as many doses over) as the first
//   such run of its tree, paused or not (trees with a delayed dummy, whose passes depend
//   on its query, are left out), and a pause never makes a run end cancelled;
// - only the run thread begins and runs steps and calls host functions (but for the
//   x-ray preparation, made on the step's worker): the control threads, whichever thread
//   ran before, and the host thread that resumes the dose lists never do.
//
// Bounded in CI (a fixed number of trees, capped in time). From the command line:
//   ModelStressTest --seconds N   run trees for N seconds (or KORVANE_STRESS_SECONDS=N)
//   ModelStressTest --seed S      first tree seed (tree i uses S + i); a failure prints
//                                 the seed of its tree, which `--seed S --trees 1` replays
//                                 (the interleaving of its threads may differ)
//   ModelStressTest --trees N     number of trees
//   ModelStressTest --verbose     each run's threads, fault, outcome and pool state
#include <korvane-seq/korvane-seq.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <korvane-tools/logger.h>

#include "ModelStressObserver.h"
#include "ModelStressPauses.h"
#include "ModelStressThreads.h"

namespace {

#ifdef KORVANE_TEST_SANITIZED
const bool sanitized = true;
#else
const bool sanitized = false;
#endif

struct Options {
    std::uint64_t seed = 20261222;
    unsigned trees = sanitized ? 800 : 2000;
    double seconds = 0;      // 0: run `trees` trees
    double capSeconds = 45;  // a CI run stops early past this
    bool verbose = false;    // print every run's fault plan and outcome
} options;

// A run (or the destruction of a tree) that takes longer than this has hung.
const std::chrono::seconds runBound(30);

typedef boost::shared_ptr<ImageAcquisition<unsigned short> > ImagePtr;
typedef boost::shared_ptr<SequenceBase> StepPtr;

const char* const kindNames[] = {"Null",         "Dummy",      "DelayedDummy",    "Offset",
                                 "XRay",         "Processing", "ProcessingImage", "Tempo",
                                 "DelayedTempo", "List",       "ListAll",         "ListForGrid",
                                 "TimeGrid",     "Dose"};

enum class Kind {
    Null,
    Dummy,
    DelayedDummy,
    Offset,
    XRay,
    Processing,
    ProcessingImage,
    Tempo,
    DelayedTempo,
    List,
    ListAll,
    ListForGrid,
    TimeGrid,
    Dose
};

// The host callbacks that a fault can be placed in.
enum class Site { XRayAcquire, OffsetAcquire, DummyAcquire, DelayQuery, Process, Dose, Prepare };
const char* const siteNames[] = {"x-ray acquire",    "offset acquire", "dummy acquire",
                                 "delay query",      "processing",     "dose callback",
                                 "x-ray preparation"};

enum class FaultKind { RuntimeError, OtherCode, Int, BadAlloc };
const char* const faultKindNames[] = {"runtime_error", "SequenceException(4)", "int", "bad_alloc"};

std::string FaultText(int site) {
    return "injected host fault " + std::to_string(site);
}

using stress::Observed;
using stress::Observer;
using stress::StepEnd;
using stress::StepInfo;
using stress::StepStart;

// What the host callbacks of one tree share: the call counts of the current run, the one
// fault planned for it, and what fired where. Called from the run, control, worker and
// host threads.
class Host {
public:
    int AddSite(Site site) {
        sites.push_back(site);
        return static_cast<int>(sites.size()) - 1;
    }
    Site SiteOf(int index) const { return sites[static_cast<std::size_t>(index)]; }
    std::size_t SiteCount() const { return sites.size(); }

    // Once the tree is built, before any callback can be made.
    void Seal() {
        calls.reset(new std::atomic<unsigned>[sites.size()]);
        for (std::size_t i = 0; i < sites.size(); ++i) {
            calls[i] = 0;
        }
    }

    // Between runs: no callback is made meanwhile, apart from late preparations.
    void BeginRun(int faultSite, unsigned faultCall, FaultKind kind) {
        for (std::size_t i = 0; i < sites.size(); ++i) {
            calls[i] = 0;
        }
        plannedKind = kind;
        plannedCall = faultCall;
        plannedSite = faultSite;
        runFired = -1;
        runThread = std::this_thread::get_id();
    }
    void SetRunThread(std::thread::id id) { runThread = id; }
    // Between runs, before control operations that may call host functions at once.
    void ClearPlan() {
        plannedSite = -1;
        for (std::size_t i = 0; i < sites.size(); ++i) {
            calls[i] = 0;
        }
    }

    // Counts the call and throws the planned fault when its turn has come. Only the
    // x-ray preparation may be called off the run thread.
    void Call(int index) {
        if (!calls) {
            return;
        }
        if (SiteOf(index) != Site::Prepare) {
            observer.HostCall(siteNames[int(SiteOf(index))]);
        }
        const unsigned count = ++calls[static_cast<std::size_t>(index)];
        if (index != plannedSite || count != plannedCall) {
            return;
        }
        const std::thread::id self = std::this_thread::get_id();
        if (self == runThread.load()) {
            runFired = index;
        }
        ++faultsFired;
        switch (plannedKind.load()) {
            case FaultKind::RuntimeError:
                throw std::runtime_error(FaultText(index));
            case FaultKind::OtherCode:
                throw SequenceException(FaultText(index), ErrorSequence::ERROR_DOSE_TIMEOUT);
            case FaultKind::Int:
                throw index;
            case FaultKind::BadAlloc:
                throw std::bad_alloc();
        }
    }

    std::atomic<int> runFired{-1};  // site whose fault fired on the run thread
    std::atomic<FaultKind> plannedKind{FaultKind::RuntimeError};
    std::atomic<unsigned> faultsFired{0};
    std::atomic<unsigned> preparations{0};
    std::atomic<unsigned> resumesAsked{0};
    Observer observer;

    // Faults found inside callbacks (wrong image sizes, buffers shared between steps).
    void Violation(const std::string& text) {
        std::lock_guard<std::mutex> lock(violationMutex);
        violations.push_back(text);
    }
    std::vector<std::string> Violations() {
        std::lock_guard<std::mutex> lock(violationMutex);
        return violations;
    }

private:
    std::vector<Site> sites;
    std::unique_ptr<std::atomic<unsigned>[]> calls;
    std::atomic<int> plannedSite{-1};
    std::atomic<unsigned> plannedCall{0};
    std::atomic<std::thread::id> runThread{};
    std::mutex violationMutex;
    std::vector<std::string> violations;  // guarded by violationMutex
};

// The simulated host thread that sets the generator to each announced dose and resumes
// the dose list a little later, as a host does once the dose is reached.
class DoseHost {
public:
    DoseHost() : worker([this] { Serve(); }) {}
    ~DoseHost() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending = true;
        }
        wake.notify_one();
        worker.join();
    }
    DoseHost(const DoseHost&) = delete;
    DoseHost& operator=(const DoseHost&) = delete;

    void Ask(SequenceDose* dose, unsigned delayMicroseconds) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(std::make_pair(dose, delayMicroseconds));
        }
        wake.notify_one();
    }
    unsigned Resumed() const { return resumed; }

private:
    void Serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return ending || !requests.empty(); });
            if (ending) {
                return;
            }
            const std::pair<SequenceDose*, unsigned> request = requests.front();
            requests.pop_front();
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(request.second));
            request.first->Resume();
            ++resumed;
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<SequenceDose*, unsigned> > requests;  // guarded by mutex
    bool ending = false;                                       // guarded by mutex
    std::atomic<unsigned> resumed{0};
    std::thread worker;
};

struct Size {
    unsigned width;
    unsigned height;
    bool operator<(const Size& other) const {
        return width != other.width ? width < other.width : height < other.height;
    }
};
const Size sizes[] = {{4, 4}, {8, 2}, {6, 6}};

struct Node {
    Kind kind;
    SequenceBase* step;
    SequenceList* list;  // for the lists, else null
    int parent;          // index of the enclosing list; -1 for the root
    bool restartable;
};

struct ImageStep {
    boost::shared_ptr<SequenceImage> step;
    Size size;
};

// One random tree and what the checks need to know about it.
struct Tree {
    StepPtr root;
    Kind rootKind = Kind::List;
    bool rootRestartable = false;
    std::vector<Node> nodes;
    std::vector<ImageStep> images;
    std::vector<boost::shared_ptr<SequenceProcessingImage> > processingImages;
    std::vector<SequenceDose*> doses;
    std::string description;
};

// The largest GetCurrent a step may read. A list of length 0 still runs one repetition.
// The lists that run every pass inside one RunOne (all-at-once lists, dose lists) read
// one more once their parent's Next has found them finished.
unsigned CurrentBound(const Node& node) {
    const unsigned length = node.step->GetLength();
    switch (node.kind) {
        case Kind::List:
        case Kind::ListForGrid:
            return std::max(length, 1u);
        case Kind::ListAll:
        case Kind::Dose:
            return length + 1;
        default:
            return length;
    }
}

class TreeBuilder {
public:
    TreeBuilder(std::uint64_t seed, Host& host, DoseHost*& doseHost)
        : random(seed), host(host), doseHost(doseHost) {}

    Tree Build() {
        Tree tree;
        this->tree = &tree;
        xrays = 0;
        tree.root = Composite(0, tree.rootKind, tree.description);
        // Processing-image steps read image steps from anywhere in the tree, some twice.
        for (const auto& processing : tree.processingImages) {
            const int count = tree.images.empty() ? 0 : Uniform(0, 3);
            for (int i = 0; i < count; ++i) {
                const ImageStep& image = tree.images[Pick(tree.images.size())];
                processing->AddSequenceImage(image.step);
            }
        }
        this->tree = nullptr;
        return tree;
    }

private:
    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(random); }
    std::size_t Pick(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    }

    void Add(Kind kind, SequenceBase* step) {
        tree->nodes.push_back(Node{kind, step, nullptr, parent, false});
    }

    // What the observer knows of the step about to be added.
    StepInfo Info(bool leaf, bool restartable) const {
        StepInfo info;
        info.node = static_cast<int>(tree->nodes.size());
        info.leaf = leaf;
        info.underRestartable = restartableAbove || restartable;
        return info;
    }

    // A library step wrapped in Observed; added to the nodes right after.
    template <class Step, class... Args>
    boost::shared_ptr<Step> Make(Kind kind, bool restartable, Args&&... args) {
        const bool leaf = kind < Kind::List;
        return boost::shared_ptr<Step>(new Observed<Step>(host.observer, Info(leaf, restartable),
                                                          kindNames[int(kind)],
                                                          std::forward<Args>(args)...));
    }
    template <class Step, class... Args>
    boost::shared_ptr<Step> MakeLeaf(Kind kind, Args&&... args) {
        return Make<Step>(kind, false, std::forward<Args>(args)...);
    }

    StepPtr Composite(int depth, Kind& kindOut, std::string& text) {
        static const Kind kinds[] = {Kind::List,        Kind::List,     Kind::ListAll,
                                     Kind::ListForGrid, Kind::TimeGrid, Kind::Dose};
        const Kind kind = kinds[Pick(6)];
        kindOut = kind;
        const bool restartable = Chance(0.5);
        if (depth == 0) {
            tree->rootRestartable = restartable;
        }
        const unsigned length = static_cast<unsigned>(Uniform(0, 2));
        boost::shared_ptr<SequenceList> list;
        std::ostringstream out;
        switch (kind) {
            case Kind::List:
                list = Make<SequenceList>(kind, restartable, length, restartable);
                out << "List(" << length;
                break;
            case Kind::ListAll: {
                boost::shared_ptr<SequenceListAll> all =
                    Make<SequenceListAll>(kind, restartable, length, restartable);
                if (Chance(0.3)) {
                    all->AddLength(static_cast<unsigned>(Uniform(1, 2)));
                }
                out << "ListAll(" << all->GetLength();
                list = all;
                break;
            }
            case Kind::ListForGrid: {
                boost::shared_ptr<SequenceListForGrid> grid =
                    Make<SequenceListForGrid>(kind, restartable, std::max(length, 1u), restartable);
                out << "ListForGrid(" << grid->GetLength();
                list = grid;
                break;
            }
            case Kind::TimeGrid: {
                const bool immediate = Chance(0.5);
                boost::shared_ptr<SequenceTimeGrid> grid =
                    Make<SequenceTimeGrid>(kind, restartable, 1u, immediate, restartable);
                out << "TimeGrid(";
                const int passes = Uniform(1, 2);
                for (int i = 0; i < passes; ++i) {
                    const unsigned interval = static_cast<unsigned>(Uniform(1, 5));
                    grid->AddTimeGrid(interval);
                    out << (i ? "," : "") << interval << "ms";
                }
                out << (immediate ? ",immediate" : "");
                list = grid;
                break;
            }
            case Kind::Dose: {
                const int site = host.AddSite(Site::Dose);
                Host* h = &host;
                DoseHost** dh = &doseHost;
                const unsigned delay = static_cast<unsigned>(Uniform(0, 300));
                // The callback resumes the list that calls it, known once it is built. A
                // dose handed to the host counts as a step's start.
                boost::shared_ptr<SequenceDose*> target(new SequenceDose*(nullptr));
                const StepInfo doseStep = Info(true, restartable);
                boost::shared_ptr<SequenceDose> dose = Make<SequenceDose>(
                    kind, restartable,
                    [h, dh, site, delay, target, doseStep](float) {
                        const Observer::StepScope scope(h->observer, doseStep, **target, true);
                        h->Call(site);
                        ++h->resumesAsked;
                        (*dh)->Ask(*target, delay);
                    },
                    restartable);
                *target = dose.get();
                const int count = Uniform(1, 2);
                out << "Dose(";
                for (int i = 0; i < count; ++i) {
                    const float value = 0.5f + static_cast<float>(Uniform(0, 20)) / 4;
                    dose->AddDose(value);
                    out << (i ? "," : "") << value;
                }
                tree->doses.push_back(dose.get());
                list = dose;
                break;
            }
            default:
                break;
        }
        out << (restartable ? ",restartable" : "") << ")[";
        const int enclosing = parent;
        parent = static_cast<int>(tree->nodes.size());
        tree->nodes.push_back(Node{kind, list.get(), list.get(), enclosing, restartable});
        const bool above = restartableAbove;
        restartableAbove = above || restartable;
        const int children = Uniform(1, depth == 0 ? 4 : 3);
        for (int i = 0; i < children; ++i) {
            std::string childText;
            StepPtr child;
            if (depth < 2 && Chance(depth == 0 ? 0.4 : 0.25)) {
                Kind childKind;
                child = Composite(depth + 1, childKind, childText);
            } else {
                child = Leaf(childText);
            }
            list->AddSequence(child);
            out << (i ? ", " : "") << childText;
        }
        restartableAbove = above;
        parent = enclosing;
        out << "]";
        text = out.str();
        return list;
    }

    StepPtr Leaf(std::string& text) {
        Host* h = &host;
        const unsigned length = static_cast<unsigned>(Chance(0.1) ? 0 : Uniform(1, 3));
        std::ostringstream out;
        StepPtr step;
        switch (Uniform(0, 9)) {
            case 0:
                step = MakeLeaf<SequenceNull>(Kind::Null, length);
                Add(Kind::Null, step.get());
                out << "Null(" << length << ")";
                break;
            case 1: {
                const int site = host.AddSite(Site::DummyAcquire);
                step = MakeLeaf<SequenceDummy>(Kind::Dummy, length, [h, site] { h->Call(site); });
                Add(Kind::Dummy, step.get());
                out << "Dummy(" << length << ")";
                break;
            }
            case 2: {
                const int acquireSite = host.AddSite(Site::DummyAcquire);
                const int querySite = host.AddSite(Site::DelayQuery);
                // The query runs in Begin, on the run thread only (a Reset from the control
                // thread is carried out there); the observer reports a call elsewhere, and
                // the atomic counter keeps such a call from being a data race of its own.
                boost::shared_ptr<std::atomic<unsigned> > counter(new std::atomic<unsigned>(0));
                boost::shared_ptr<SequenceDelayedDummy> dummy = MakeLeaf<SequenceDelayedDummy>(
                    Kind::DelayedDummy, length, [h, acquireSite] { h->Call(acquireSite); },
                    [h, querySite, counter](long& delay) {
                        h->Call(querySite);
                        delay = static_cast<long>((*counter)++ % 4);
                    });
                const unsigned maximum = static_cast<unsigned>(Uniform(0, 3));
                dummy->SetMaximumDelayTime(maximum);
                step = dummy;
                Add(Kind::DelayedDummy, step.get());
                out << "DelayedDummy(" << length << ",max=" << maximum << ")";
                break;
            }
            case 3:
            case 4: {
                const Size size = sizes[Pick(3)];
                const bool xray = xrays < 3 && Chance(0.6);
                const int site = host.AddSite(xray ? Site::XRayAcquire : Site::OffsetAcquire);
                const auto acquire = [h, site, size](ImagePtr& image) {
                    if (!image || image->width != size.width || image->height != size.height) {
                        h->Violation("acquire was handed a buffer of the wrong size");
                    } else {
                        image->pixels[0] = static_cast<unsigned short>(site);
                    }
                    h->Call(site);
                };
                boost::shared_ptr<SequenceImage> image;
                if (xray) {
                    ++xrays;
                    const int prepareSite = host.AddSite(Site::Prepare);
                    const unsigned delay = static_cast<unsigned>(Uniform(0, 3));
                    image = MakeLeaf<SequenceXRay>(
                        Kind::XRay, length, size.width, size.height, acquire,
                        [h, prepareSite] {
                            ++h->preparations;
                            h->Call(prepareSite);
                        },
                        delay);
                    Add(Kind::XRay, image.get());
                    out << "XRay(" << length << "," << size.width << "x" << size.height
                        << ",prepare=" << delay << "ms)";
                } else {
                    image = MakeLeaf<SequenceOffset>(Kind::Offset, length, size.width, size.height,
                                                     acquire);
                    Add(Kind::Offset, image.get());
                    out << "Offset(" << length << "," << size.width << "x" << size.height << ")";
                }
                tree->images.push_back(ImageStep{image, size});
                step = image;
                break;
            }
            case 5:
            case 6: {
                const int site = host.AddSite(Site::Process);
                const bool refuses = Chance(0.08);
                if (Chance(0.5)) {
                    step =
                        MakeLeaf<SequenceProcessing>(Kind::Processing, length, [h, site, refuses] {
                            h->Call(site);
                            if (refuses) {
                                h->observer.Refused();
                            }
                            return !refuses;
                        });
                    Add(Kind::Processing, step.get());
                    out << "Processing(" << length << (refuses ? ",false" : "") << ")";
                } else {
                    boost::shared_ptr<SequenceProcessingImage> processing =
                        MakeLeaf<SequenceProcessingImage>(
                            Kind::ProcessingImage, length,
                            [h, site, refuses](SequenceProcessingImage::Images& images) {
                                CheckImages(*h, images);
                                h->Call(site);
                                if (refuses) {
                                    h->observer.Refused();
                                }
                                return !refuses;
                            });
                    tree->processingImages.push_back(processing);
                    step = processing;
                    Add(Kind::ProcessingImage, step.get());
                    out << "ProcessingImage(" << length << (refuses ? ",false" : "") << ")";
                }
                break;
            }
            case 7:
                step = MakeLeaf<SequenceTempo>(Kind::Tempo, length, 0);
                Add(Kind::Tempo, step.get());
                out << "Tempo(" << length << ",0s)";
                break;
            case 8: {
                const int site = host.AddSite(Site::DelayQuery);
                step = MakeLeaf<SequenceDelayedTempo>(Kind::DelayedTempo, length, 0,
                                                      [h, site](long& delay) {
                                                          h->Call(site);
                                                          delay = 0;
                                                      });
                Add(Kind::DelayedTempo, step.get());
                out << "DelayedTempo(" << length << ",0s)";
                break;
            }
            default:
                step = MakeLeaf<SequenceNull>(Kind::Null, length);
                Add(Kind::Null, step.get());
                out << "Null(" << length << ")";
                break;
        }
        text = out.str();
        return step;
    }

    // Every entry is an empty pointer or a whole buffer of a size in use.
    static void CheckImages(Host& host, SequenceProcessingImage::Images& images) {
        for (const ImagePtr& image : images) {
            if (image && (image->pixelCount != image->width * image->height ||
                          image->pixelRange->count != image->pixelCount)) {
                host.Violation("processing received a malformed buffer");
            }
        }
    }

    std::mt19937_64 random;
    Host& host;
    DoseHost*& doseHost;
    Tree* tree = nullptr;
    int xrays = 0;
    bool restartableAbove = false;  // a restartable list encloses the steps built now
    int parent = -1;                // the list that the steps built now are added to
};

ImagePool<unsigned short>* PoolOf(const Size& size) {
    for (ImagePoolBase* base : ImagePoolRegistry::Instance().GetPools()) {
        if (base != nullptr && base->GetWidth() == size.width && base->GetHeight() == size.height &&
            base->GetPixelType() == typeid(unsigned short)) {
            return static_cast<ImagePool<unsigned short>*>(base);
        }
    }
    return nullptr;
}

struct Stats {
    unsigned trees = 0;
    unsigned runs = 0;
    unsigned long long controlOperations = 0;
    unsigned long long cancels = 0;
    unsigned long long resets = 0;
    unsigned long long resumes = 0;
    unsigned long long queries = 0;
    unsigned endedTrue = 0;
    unsigned endedFalse = 0;
    std::map<int, unsigned> codes;
    unsigned hostExceptions = 0;
    unsigned faultsFired = 0;
    unsigned runsCanceled = 0;                 // a Cancel returned after a plain root began
    unsigned restartableRootsCanceled = 0;     // the same for a restartable root
    unsigned tookEffect = 0;                   // ended with "sequence canceled"
    unsigned landedAfterEnd = 0;               // ended true, the Cancel after the last step
    unsigned endedOtherwise = 0;               // a host fault or a refusal ended it first
    unsigned inFlight = 0;                     // steps on their way that a Cancel marked
    unsigned lostCancels = 0;                  // runs that went on after a Cancel
    unsigned offThread = 0;                    // Begin or host calls off the run thread
    unsigned offThreadBeforeRun = 0;           // of them before the first Begin in RunAll
    unsigned long long cancelsByKind[4] = {};  // issued, by CancelKind
    unsigned long long boundByKind[4] = {};    // made while the run was under way
    unsigned dosesAfterCancel = 0;     // handed over after a Cancel returned, past the check
    unsigned dosesLost = 0;            // handed over although the Cancel came before
    unsigned doseRunsCanceled = 0;     // runs with a Cancel of a list holding a dose list
    unsigned doseRunsAfterCancel = 0;  // those that handed a dose over after it returned
    unsigned runsOn[4] = {};           // runs by the place of their thread
    unsigned controlOnPreviousRunThread = 0;
    unsigned idleResets = 0;      // Resets made while no run was under way
    unsigned idleResetsKept = 0;  // runs that still raised a cancel mark cleared so
    unsigned preparations = 0;
    unsigned dosesResumed = 0;
    unsigned poolErrors = 0;
    unsigned long long pauses = 0;     // Pause calls, from both hands
    unsigned long long continues = 0;  // Continue calls, from both hands
    unsigned pausedRuns = 0;           // runs in which a step was paused
    unsigned twoHandRuns = 0;          // of them with Pauses from two threads
    unsigned startsDecided = 0;        // starts in a pause, decided before it
    unsigned pauseViolations = 0;      // starts in a pause beyond the one decided
    unsigned pausesBeforeRun = 0;      // Pauses made while no run was under way
    unsigned cancelsInHold = 0;        // Cancels of the root made while it was kept paused
    unsigned cleanRunsCompared = 0;    // undisturbed runs compared with an earlier one
    unsigned pausedRunsCompared = 0;   // of them with a pause on one side
    unsigned lostSteps = 0;            // compared runs whose steps differ
    unsigned failures = 0;
};

// How a run ended.
struct Outcome {
    enum Type {
        True,
        False,
        Sequence,
        Runtime,
        Int,
        BadAlloc,
        BadFunctionCall,
        Other
    } type = Other;
    int code = 0;
    std::string what;
    int value = 0;
};

Outcome RunRoot(Tree& tree, Observer& observer) {
    Outcome outcome;
    try {
        if (tree.rootKind == Kind::TimeGrid) {
            // A grid runs from the start time of its last Begin.
            tree.root->Begin();
        }
        observer.RunStarts();
        const bool result = static_cast<SequenceList*>(tree.root.get())->RunAll();
        outcome.type = result ? Outcome::True : Outcome::False;
    } catch (const SequenceException& error) {
        outcome.type = Outcome::Sequence;
        outcome.code = error.GetError();
        outcome.what = error.what();
    } catch (const boost::bad_function_call& error) {
        outcome.type = Outcome::BadFunctionCall;
        outcome.what = error.what();
    } catch (const std::bad_alloc&) {
        outcome.type = Outcome::BadAlloc;
    } catch (const std::runtime_error& error) {
        outcome.type = Outcome::Runtime;
        outcome.what = error.what();
    } catch (int value) {
        outcome.type = Outcome::Int;
        outcome.value = value;
    } catch (...) {
        outcome.type = Outcome::Other;
    }
    return outcome;
}

const std::set<std::string>& CancelTexts() {
    static const std::set<std::string> texts = {".\\SequenceList(159): sequence canceled",
                                                ".\\SequenceTempo(48): sequence canceled",
                                                ".\\SequenceTempo(119): sequence canceled",
                                                ".\\SequenceTimeGrid(175): sequence canceled",
                                                ".\\SequenceTimeGrid(184): sequence canceled",
                                                ".\\SequenceTimeGrid(200): sequence canceled",
                                                ".\\SequenceDose(106): sequence canceled"};
    return texts;
}

struct Converted {
    int code;
    const char* text;
};

bool ConvertedBy(Site site, Converted& converted) {
    switch (site) {
        case Site::XRayAcquire:
            converted = {1, ".\\SequenceXRay(68): error x-ray image acquisition in calibration"};
            return true;
        case Site::DummyAcquire:
            converted = {2, ".\\SequenceDummy(50): error dummy image acquisition in calibration"};
            return true;
        case Site::OffsetAcquire:
            converted = {3, ".\\SequenceOffset(60): error offset image acquisition in calibration"};
            return true;
        default:
            return false;
    }
}

// A Cancel or Reset that the control thread made during a run: its target and the event
// numbers drawn right before the call and right after its return.
struct ControlMark {
    int node;
    bool cancel;
    std::uint64_t called;
    std::uint64_t returned;
};

// The kinds of Cancel counted apart, by their target.
enum class CancelKind { Root, InnerList, Grid, Dose };
const char* const cancelKindNames[] = {"root", "inner list", "grid", "dose"};

CancelKind KindOfCancel(const Tree& tree, int node) {
    if (node == 0) {
        return CancelKind::Root;
    }
    switch (tree.nodes[static_cast<std::size_t>(node)].kind) {
        case Kind::TimeGrid:
            return CancelKind::Grid;
        case Kind::Dose:
            return CancelKind::Dose;
        default:
            return CancelKind::InnerList;
    }
}

const Node& NodeAt(const Tree& tree, int node) {
    return tree.nodes[static_cast<std::size_t>(node)];
}

// Whether `node` is `list` or lies inside it.
bool Inside(const Tree& tree, int node, int list) {
    for (int at = node; at >= 0; at = NodeAt(tree, at).parent) {
        if (at == list) {
            return true;
        }
    }
    return false;
}

// Whether a restartable list lies on the path from `from` up to `to`, both included.
bool RestartableBetween(const Tree& tree, int from, int to) {
    for (int at = from; at >= 0; at = NodeAt(tree, at).parent) {
        if (NodeAt(tree, at).restartable) {
            return true;
        }
        if (at == to) {
            return false;
        }
    }
    return false;
}

bool RestartableAbove(const Tree& tree, int node) {
    const int parent = NodeAt(tree, node).parent;
    return parent >= 0 && RestartableBetween(tree, parent, 0);
}

// Whether a Cancel of this inner list must end the run as cancelled once the list takes
// it up. A plain list, grid or dose list that is not restartable raises its cancel line,
// which no composite catches; a counted list that is not restartable ends stopped, which a
// plain parent that is not restartable turns into "sequence canceled". A restartable list
// restarts instead, and the other parents go on after a child cancelled on its own.
bool CancelEndsRun(const Tree& tree, int node) {
    const Node& list = NodeAt(tree, node);
    if (list.restartable) {
        return false;
    }
    if (list.kind == Kind::List || list.kind == Kind::TimeGrid || list.kind == Kind::Dose) {
        return true;
    }
    const Node& parent = NodeAt(tree, list.parent);
    return parent.kind == Kind::List && !parent.restartable;
}

// The latest end of a leaf step (or dose callback) inside `list`; 0 when none ended.
std::uint64_t LastEndInside(const Tree& tree, const Observer& observer, int list) {
    std::uint64_t last = 0;
    for (const StepEnd& end : observer.ends) {
        if (end.at > last && Inside(tree, end.node, list)) {
            last = end.at;
        }
    }
    return last;
}

// Where the start of a leaf step (or a dose handed to the host) stands for a Cancel of
// `list`: outside it, at or under a restartable list inside it (which may run it again),
// or bound by the Cancel.
bool BoundBy(const Tree& tree, const StepStart& start, int list) {
    if (!Inside(tree, start.node, list)) {
        return false;
    }
    const int from = start.dose ? start.node : NodeAt(tree, start.node).parent;
    return !RestartableBetween(tree, from, list);
}

// Captures the log of a run, as LogCapture does, and tells the observer of each dose
// announcement when the logger receives it.
class RunLog {
public:
    explicit RunLog(Observer& observer) {
        logger::manager().set_has_sink(false);
        logger::manager().set_output([this, &observer](const std::string& text) {
            if (text.find("Next dose") != std::string::npos) {
                observer.Announced();
            }
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(text);
        });
    }
    ~RunLog() { logger::manager().set_output(boost::function<void(const std::string&)>()); }
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> texts;  // guarded by mutex
};

// What the control thread of one run shares with the checks.
struct RunControl {
    std::uint64_t seed = 0;
    std::atomic<bool> armed{false};  // the run thread has armed the observer
    std::atomic<bool> ended{false};
    std::atomic<bool> canceled{false};
    std::atomic<unsigned> threw{0};
    std::vector<std::string> boundFailures;  // control thread, read after the run
    std::vector<ControlMark> marks;          // control thread, read after the run
    int pauseHands = 0;  // 0: no pauses; 1: the control thread pauses; 2: a second thread too
    std::uint64_t pauseSeed = 0;
    std::vector<std::string> holdFailures;        // control thread, read after the run
    std::vector<stress::PauseEvent> pauseEvents;  // both hands', gathered after the run
};

// How long a Cancel of the root may take to end a hold of the run before it counts as
// lost; far above any run's length.
const std::chrono::seconds cancelHoldBound(10);

class TreeRunner {
public:
    TreeRunner(std::uint64_t seed, Stats& stats, stress::Places& places, stress::Watchdog& watchdog)
        : seed(seed), stats(stats), places(places), watchdog(watchdog), random(seed ^ 0x5eed) {}

    void Run() {
        DoseHost* doseHost = nullptr;
        Host host;
        TreeBuilder builder(seed, host, doseHost);
        Tree tree = builder.Build();
        host.Seal();
        host.observer.Size(tree.nodes.size());
        description = tree.description;
        std::set<Size> used;
        for (const ImageStep& image : tree.images) {
            used.insert(image.size);
        }
        staleGrids.assign(tree.nodes.size(), false);
        const int runs = Uniform(1, 3);
        for (int run = 0; run < runs; ++run) {
            if (run > 0 && Uniform(0, 2) == 0) {
                IdleResets(tree, host);
            }
            RunOnce(tree, host, doseHost);
        }
        stats.preparations += host.preparations;
        // Begin gives every image back: then no buffer of these sizes is lent.
        for (const ImageStep& image : tree.images) {
            image.step->Begin();
        }
        for (const Size& size : used) {
            ImagePool<unsigned short>* pool = PoolOf(size);
            if (pool == nullptr || !pool->GetInUse().empty()) {
                PoolError("buffers still lent after every image step was begun again");
            }
        }
        for (const std::string& violation : host.Violations()) {
            Fail(violation);
        }
        // Destroying the tree withdraws every reservation: the pools are empty again.
        watchdog.Arm(runBound, "destroying the tree did not end within " +
                                   std::to_string(runBound.count()) + " s; tree seed " +
                                   std::to_string(seed) + ": " + description);
        tree = Tree();
        watchdog.Disarm();
        for (const Size& size : used) {
            ImagePool<unsigned short>* pool = PoolOf(size);
            if (pool == nullptr || !pool->GetInUse().empty() || !pool->GetBuffers().empty() ||
                pool->GetClientCount() != 0) {
                PoolError("pool not empty after its steps were destroyed");
            }
        }
        ++stats.trees;
    }

private:
    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    void Fail(const std::string& text) {
        ++stats.failures;
        ADD_FAILURE() << text << "\n  tree seed " << seed << ": " << description;
    }
    void PoolError(const std::string& text) {
        ++stats.poolErrors;
        Fail("pool accounting: " + text);
    }

    void CheckBounds(Tree& tree, const char* when) {
        for (const Node& node : tree.nodes) {
            const unsigned current = node.step->GetCurrent();
            const unsigned bound = CurrentBound(node);
            if (current > bound) {
                Fail(std::string("GetCurrent of a ") + kindNames[int(node.kind)] + " reads " +
                     std::to_string(current) + ", above its bound " + std::to_string(bound) + " " +
                     when);
            }
        }
    }

    // A list of the tree for a Cancel or Reset: the root in a third of the cases, else
    // any list.
    template <class Draw>
    static int PickList(const Tree& tree, Draw& draw) {
        if (draw(0, 2) == 0) {
            return 0;
        }
        std::vector<int> lists;
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            if (tree.nodes[i].list != nullptr) {
                lists.push_back(static_cast<int>(i));
            }
        }
        return lists[static_cast<std::size_t>(draw(0, static_cast<int>(lists.size()) - 1))];
    }

    // Calls Cancel or Reset of a list and records the event numbers around the call.
    void Control(Tree& tree, Observer& observer, RunControl& run, int node, bool cancel) {
        SequenceBase& step = *NodeAt(tree, node).step;
        const std::uint64_t called = observer.Tick();
        if (cancel) {
            ++stats.cancels;
            ++stats.cancelsByKind[int(KindOfCancel(tree, node))];
            run.canceled = true;
            step.Cancel();
        } else {
            ++stats.resets;
            step.Reset();
        }
        run.marks.push_back(ControlMark{node, cancel, called, observer.Tick()});
    }

    // Reads every query of a random step.
    template <class Draw>
    void Query(Tree& tree, RunControl& run, Draw& draw) {
        // The answers only have to be read; a volatile sink keeps the reads.
        static volatile unsigned long long sink = 0;
        ++stats.queries;
        const Node& node =
            tree.nodes[static_cast<std::size_t>(draw(0, static_cast<int>(tree.nodes.size()) - 1))];
        SequenceBase& step = *node.step;
        const unsigned current = step.GetCurrent();
        sink = sink + current + step.GetLength() + step.GetTotalLength() + step.GetTotalTime() +
               step.GetElapsedTime() + step.GetNbSteps() + step.IsStopped() + step.Wait(true) +
               step.Wait(false) + step.IsPaused() + step.GetPausedTime();
        if (node.list != nullptr) {
            sink = sink + node.list->GetSpendTime();
        }
        if (node.kind == Kind::Dose) {
            sink = sink +
                   static_cast<unsigned>(static_cast<SequenceDose*>(node.step)->GetCurrentDose());
        }
        if (current > CurrentBound(node)) {
            run.boundFailures.push_back(
                std::string("GetCurrent of a ") + kindNames[int(node.kind)] + " reads " +
                std::to_string(current) + ", above its bound during the run");
        }
    }

    // A step to pause: the root, an inner list or any step, leaves included.
    template <class Draw>
    static int PickPauseTarget(const Tree& tree, Draw& draw) {
        switch (draw(0, 2)) {
            case 0:
                return 0;
            case 1:
                return PickList(tree, draw);
            default:
                return draw(0, static_cast<int>(tree.nodes.size()) - 1);
        }
    }
    // Mostly below a millisecond, one in four up to 20 ms.
    template <class Draw>
    static std::chrono::microseconds PauseLength(Draw& draw) {
        return std::chrono::microseconds(draw(0, 3) == 0 ? draw(0, 20000) : draw(0, 1000));
    }

    // A Cancel of the root that is not restartable, made once a step of the run began:
    // half the time the hand pauses the root right before it, and while the hand's pause
    // of the root is in force the Cancel must end the run without a Continue. True when
    // the hand keeps its pause until the run ends (or `cancelHoldBound` is over).
    template <class Draw>
    bool CancelInHold(Tree& tree, Observer& observer, RunControl& run, stress::PauseHand& hand,
                      Draw& draw) {
        if (tree.rootRestartable || observer.StepsStarted() == 0) {
            Control(tree, observer, run, 0, true);
            return false;
        }
        if (!hand.Holds(0) && draw(0, 1) == 0) {
            hand.Pause(0, PauseLength(draw));
        }
        Control(tree, observer, run, 0, true);
        if (!hand.Holds(0)) {
            return false;
        }
        hand.Extend(0, std::chrono::steady_clock::now() + cancelHoldBound);
        return true;
    }

    // What a run may issue from the control thread: at random moments during a random
    // active time, then only queries (and the Continues of its pauses) until the run has
    // ended. Cancels and Resets go to the root or to any inner list; with a hand, Pauses
    // go to any step, each continued once its short time is over.
    void ControlRun(Tree& tree, Observer& observer, RunControl& run, stress::PauseHand* hand) {
        std::mt19937_64 local(run.seed);
        auto draw = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(local);
        };
        // 0: queries only, 1: resumes, 2: resets too, 3: all, 4: all but resets (a Reset
        // may clear an inner list's Cancel before the list takes it up).
        const int style = draw(0, 4);
        const bool cancels = style >= 3;
        const bool resets = style == 2 || style == 3;
        const auto activeFor = std::chrono::microseconds(draw(0, 4000));
        // Cancels come at random moments of the active time, once the run has started a
        // random number of steps (so that they land inside long runs too), or right after
        // a Begin of a random list (where a parent begins its children again).
        const int timing = cancels ? draw(0, 2) : 0;
        const unsigned cancelAtStep = static_cast<unsigned>(draw(1, 12));
        const int beginTarget = PickList(tree, draw);
        unsigned beginsWanted = static_cast<unsigned>(draw(1, 2));
        int cancelsLeft = draw(1, 3);
        int pausesLeft = hand != nullptr ? draw(1, 4) : 0;
        bool cancelInHold = false;  // the hand keeps a pause of the cancelled root
        std::chrono::steady_clock::time_point holdCanceledAt;
        const auto start = std::chrono::steady_clock::now();
        while (!run.ended) {
            const auto now = std::chrono::steady_clock::now();
            const bool active = now - start < activeFor;
            if (cancelInHold && now - holdCanceledAt > cancelHoldBound) {
                run.holdFailures.push_back(
                    "a Cancel of the root made while the root was paused did not end the run "
                    "within " +
                    std::to_string(cancelHoldBound.count()) + " s");
                cancelInHold = false;
            }
            if (hand != nullptr) {
                hand->ContinueDue();
                if (active && pausesLeft > 0 && draw(0, 99) == 0) {
                    hand->Pause(PickPauseTarget(tree, draw), PauseLength(draw));
                    --pausesLeft;
                }
            }
            const int op = active ? draw(0, 19) : 19;
            int target = -1;
            if (timing == 0) {
                target = op == 0 && cancels ? PickList(tree, draw) : -1;
            } else if (cancelsLeft > 0 && timing == 1 && observer.StepsStarted() >= cancelAtStep &&
                       draw(0, 3) == 0) {
                target = PickList(tree, draw);
                --cancelsLeft;
            } else if (cancelsLeft > 0 && timing == 2 &&
                       observer.BeginsOf(beginTarget) >= beginsWanted) {
                target = beginTarget;
                beginsWanted = observer.BeginsOf(beginTarget) + 1;
                --cancelsLeft;
            }
            ++stats.controlOperations;
            try {
                if (target == 0 && hand != nullptr && !cancelInHold) {
                    cancelInHold = CancelInHold(tree, observer, run, *hand, draw);
                    holdCanceledAt = std::chrono::steady_clock::now();
                } else if (target >= 0) {
                    Control(tree, observer, run, target, true);
                } else if (op == 1 && resets) {
                    Control(tree, observer, run, PickList(tree, draw), false);
                } else if (op <= 3 && style >= 1) {
                    ++stats.resumes;
                    tree.root->Resume();
                } else {
                    Query(tree, run, draw);
                }
            } catch (...) {
                // No control operation calls a host function, so none may throw.
                ++run.threw;
            }
            if (timing == 2 && cancelsLeft > 0) {
                continue;  // watches for the next Begin
            }
            if (!active) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            } else if (draw(0, 3) == 0) {
                std::this_thread::yield();
            }
        }
        if (cancelInHold) {
            ++stats.cancelsInHold;
        }
        if (hand != nullptr) {
            hand->ContinueAll();
        }
    }

    // The second hand of a run: Pauses of random steps, and now and then a Continue of a
    // step it did not pause, at random moments of its own active time; every pause is
    // continued once its time is over, the last ones when the run has ended. Touches
    // nothing of the runner but the hand.
    static void PauseRun(const Tree& tree, RunControl& run, stress::PauseHand& hand) {
        std::mt19937_64 local(run.pauseSeed);
        auto draw = [&](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(local);
        };
        const auto activeFor = std::chrono::microseconds(draw(0, 4000));
        int pausesLeft = draw(1, 4);
        const auto start = std::chrono::steady_clock::now();
        while (!run.ended) {
            const bool active = std::chrono::steady_clock::now() - start < activeFor;
            hand.ContinueDue();
            if (active && pausesLeft > 0 && draw(0, 19) == 0) {
                hand.Pause(PickPauseTarget(tree, draw), PauseLength(draw));
                --pausesLeft;
            } else if (active && draw(0, 99) == 0) {
                hand.ContinueUnpaused(PickPauseTarget(tree, draw));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(active ? draw(0, 100) : 50));
        }
        hand.ContinueAll();
    }

    // The places of the next run and of its control thread: the control thread is the
    // previous run's thread where it can be (for a thread made for that run: a new
    // thread, which may get its id).
    void PickPlaces(stress::Place& runPlace, stress::Place& controlPlace) {
        runPlace = static_cast<stress::Place>(Uniform(0, 3));
        if (hasRun && lastRunPlace != runPlace) {
            controlPlace = lastRunPlace;
            ++stats.controlOnPreviousRunThread;
        } else {
            do {
                controlPlace = static_cast<stress::Place>(Uniform(0, 3));
            } while (controlPlace == runPlace && runPlace != stress::Place::Fresh);
        }
        ++stats.runsOn[int(runPlace)];
        hasRun = true;
        lastRunPlace = runPlace;
    }

    // Between runs: Resets of a few restartable lists from a thread of a previous run (or
    // a new one). Carried out at once, they clear a restartable grid's cancel mark.
    void IdleResets(Tree& tree, Host& host) {
        std::vector<int> targets;
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            if (tree.nodes[i].list != nullptr && tree.nodes[i].restartable && Uniform(0, 1)) {
                targets.push_back(static_cast<int>(i));
            }
        }
        if (targets.empty()) {
            return;
        }
        host.ClearPlan();
        const stress::Place place = static_cast<stress::Place>(Uniform(0, 3));
        watchdog.Arm(runBound, "Resets while no run was under way did not return; tree seed " +
                                   std::to_string(seed) + ": " + description);
        places.Start(place, [&] {
            for (int target : targets) {
                NodeAt(tree, target).step->Reset();
            }
        });
        places.Finish();
        watchdog.Disarm();
        stats.idleResets += static_cast<unsigned>(targets.size());
        for (int target : targets) {
            if (NodeAt(tree, target).kind == Kind::TimeGrid &&
                staleGrids[static_cast<std::size_t>(target)]) {
                staleGrids[static_cast<std::size_t>(target)] = false;
                idleResetGrid = true;
            }
        }
    }

    // After a run: each grid at or inside a cancelled list may keep its cancel mark.
    void MarkStaleGrids(const Tree& tree, const std::vector<ControlMark>& marks) {
        for (const ControlMark& mark : marks) {
            for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
                if (mark.cancel && tree.nodes[i].kind == Kind::TimeGrid &&
                    Inside(tree, static_cast<int>(i), mark.node)) {
                    staleGrids[i] = true;
                }
            }
        }
    }

    void RunOnce(Tree& tree, Host& host, DoseHost*& doseHost) {
        // One fault in a third of the runs, at a random site and call.
        int faultSite = -1;
        unsigned faultCall = 0;
        FaultKind kind = FaultKind::RuntimeError;
        if (host.SiteCount() > 0 && Uniform(0, 2) == 0) {
            faultSite = Uniform(0, static_cast<int>(host.SiteCount()) - 1);
            faultCall = static_cast<unsigned>(Uniform(1, 3));
            kind = static_cast<FaultKind>(Uniform(0, 3));
        }
        const bool stale =
            std::find(staleGrids.begin(), staleGrids.end(), true) != staleGrids.end();
        const bool afterIdleReset = idleResetGrid;
        idleResetGrid = false;
        host.BeginRun(faultSite, faultCall, kind);
        host.observer.tracing = options.verbose;
        std::unique_ptr<DoseHost> doses(new DoseHost());
        doseHost = doses.get();
        RunLog log(host.observer);
        RunControl run;
        run.seed = random();
        // Pauses in half the runs, from two threads in half of those.
        run.pauseHands = std::max(Uniform(0, 3) - 1, 0);
        run.pauseSeed = random();
        std::vector<SequenceBase*> steps;
        for (const Node& node : tree.nodes) {
            steps.push_back(node.step);
        }
        std::unique_ptr<stress::PauseHand> hand;
        std::unique_ptr<stress::PauseHand> secondHand;
        if (run.pauseHands >= 1) {
            hand.reset(new stress::PauseHand(host.observer, steps));
        }
        if (run.pauseHands == 2) {
            secondHand.reset(new stress::PauseHand(host.observer, steps));
        }
        if (hand && Uniform(0, 3) == 0) {
            // Made while no run is under way: it holds the run's first leaf inside the step
            // until the control thread continues it.
            std::mt19937_64 local(random());
            auto draw = [&](int low, int high) {
                return std::uniform_int_distribution<int>(low, high)(local);
            };
            hand->Pause(PickPauseTarget(tree, draw), PauseLength(draw), true);
            ++stats.pausesBeforeRun;
        }
        Outcome outcome;
        stress::Place runPlace;
        stress::Place controlPlace;
        PickPlaces(runPlace, controlPlace);
        watchdog.Arm(runBound, "a run did not end within " + std::to_string(runBound.count()) +
                                   " s; tree seed " + std::to_string(seed) + ": " + description);
        places.Start(controlPlace, [&] {
            while (!run.armed) {
                std::this_thread::yield();
            }
            ControlRun(tree, host.observer, run, hand.get());
        });
        std::thread pauser;
        if (secondHand) {
            pauser = std::thread([&] {
                while (!run.armed) {
                    std::this_thread::yield();
                }
                PauseRun(tree, run, *secondHand);
            });
        }
        places.Start(runPlace, [&] {
            host.SetRunThread(std::this_thread::get_id());
            host.observer.Arm(std::this_thread::get_id());
            run.armed = true;
            outcome = RunRoot(tree, host.observer);
            run.ended = true;
        });
        places.Finish();
        if (pauser.joinable()) {
            pauser.join();
        }
        watchdog.Disarm();
        for (const stress::PauseHand* each : {hand.get(), secondHand.get()}) {
            if (each != nullptr) {
                run.pauseEvents.insert(run.pauseEvents.end(), each->events.begin(),
                                       each->events.end());
            }
        }
        doses.reset();
        doseHost = nullptr;
        host.observer.Disarm();
        ++stats.runs;
        stats.dosesResumed += host.resumesAsked;
        const unsigned fired = host.faultsFired;
        stats.faultsFired += fired;
        host.faultsFired = 0;
        host.resumesAsked = 0;
        if (options.verbose) {
            PrintRun(tree, host, faultSite, faultCall, kind, outcome, runPlace, controlPlace);
        }
        for (const std::string& failure : run.boundFailures) {
            Fail(failure);
        }
        CheckBounds(tree, "after the run");
        const bool pauseKept = CheckPauses(tree, host.observer, run);
        std::uint64_t mustEndAt = 0;
        bool lost = !CheckCancels(tree, host.observer, run.marks, mustEndAt);
        if ((lost || !pauseKept) && options.verbose) {
            PrintEvents(host.observer, run.marks, run.pauseEvents);
        }
        if (!run.canceled && !stale && outcome.type == Outcome::Sequence &&
            outcome.code == ErrorSequence::ERROR_CANCELED && afterIdleReset) {
            ++stats.idleResetsKept;
            Fail("a run raised \"" + outcome.what +
                 "\" with no Cancel since a Reset while no run was under way");
        }
        lost = !CheckOutcome(host, outcome, run.canceled || stale, mustEndAt, log) || lost;
        if (lost) {
            ++stats.lostCancels;
        }
        if (fired == 0 && !stale) {
            CompareUndisturbed(tree, host.observer, run, outcome);
        }
        MarkStaleGrids(tree, run.marks);
        CheckThreads(host.observer);
        if (run.threw != 0) {
            Fail("a control operation threw " + std::to_string(run.threw.load()) + " times");
        }
        CheckPools(tree);
    }

    // Checks the pauses of a run: none is left in force once every hand has continued its
    // own, IsPaused answered true right after each Pause, and no leaf step or dose inside
    // a paused step began while the pause was in force but for the one already decided.
    // False when a start broke a pause.
    bool CheckPauses(const Tree& tree, const Observer& observer, const RunControl& run) {
        for (const std::string& failure : run.holdFailures) {
            Fail(failure);
        }
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            if (tree.nodes[i].step->IsPaused()) {
                Fail("node " + std::to_string(i) + " is still paused after every Pause of the " +
                     "run was continued");
            }
        }
        if (run.pauseEvents.empty()) {
            return true;
        }
        unsigned pauses = 0;
        for (const stress::PauseEvent& event : run.pauseEvents) {
            pauses += event.pause ? 1 : 0;
        }
        stats.pauses += pauses;
        stats.continues += run.pauseEvents.size() - pauses;
        stats.pausedRuns += pauses != 0 ? 1 : 0;
        stats.twoHandRuns += run.pauseHands == 2 ? 1 : 0;
        const std::string unseen = stress::PauseNotSeen(run.pauseEvents);
        if (!unseen.empty()) {
            Fail(unseen);
        }
        unsigned decided = 0;
        const std::string broken = stress::StartsWhilePaused(
            stress::PauseSpans(run.pauseEvents), observer.starts,
            [&tree](int node, int paused) { return Inside(tree, node, paused); }, decided);
        stats.startsDecided += decided;
        if (!broken.empty()) {
            ++stats.pauseViolations;
            Fail(broken);
            return false;
        }
        return true;
    }

    // An undisturbed run (no Cancel, no Reset, no host fault, no refusal, ended true) runs
    // the same steps as every other undisturbed run of its tree, paused or not: a pause
    // neither loses a step nor runs one twice. The first such run of a tree is the
    // reference of the later ones.
    void CompareUndisturbed(const Tree& tree, const Observer& observer, const RunControl& run,
                            const Outcome& outcome) {
        const bool reset = std::any_of(run.marks.begin(), run.marks.end(),
                                       [](const ControlMark& mark) { return !mark.cancel; });
        // A delayed dummy declines a pass by the delay its query gives, which differs from
        // run to run.
        const bool declines =
            std::any_of(tree.nodes.begin(), tree.nodes.end(),
                        [](const Node& node) { return node.kind == Kind::DelayedDummy; });
        if (declines || run.canceled || reset || observer.refused ||
            outcome.type != Outcome::True) {
            return;
        }
        std::vector<unsigned> counts(tree.nodes.size(), 0);
        for (const StepStart& start : observer.starts) {
            ++counts[static_cast<std::size_t>(start.node)];
        }
        const bool paused =
            std::any_of(run.pauseEvents.begin(), run.pauseEvents.end(),
                        [](const stress::PauseEvent& event) { return event.pause; });
        if (reference.empty()) {
            reference = counts;
            referencePaused = paused;
            return;
        }
        ++stats.cleanRunsCompared;
        stats.pausedRunsCompared += paused || referencePaused ? 1 : 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (counts[i] != reference[i]) {
                ++stats.lostSteps;
                Fail(std::string("an undisturbed run") + (paused ? " with pauses" : "") +
                     " started " + std::to_string(counts[i]) + " steps of node " +
                     std::to_string(i) + ", an earlier one" +
                     (referencePaused ? " with pauses " : " ") + std::to_string(reference[i]));
                return;
            }
        }
    }

    // The numbered events of a run, in order: the control thread's Cancels and Resets, the
    // leaf steps' starts and ends and (with tracing) the composites' Begins, RunOnes and
    // Nexts.
    static void PrintEvents(const Observer& observer, const std::vector<ControlMark>& marks,
                            const std::vector<stress::PauseEvent>& pauses) {
        std::multimap<std::uint64_t, std::string> events;
        for (const stress::PauseEvent& pause : pauses) {
            const std::string what = std::string(pause.pause ? "Pause" : "Continue") + " of node " +
                                     std::to_string(pause.node);
            events.emplace(pause.called, what + " called");
            events.emplace(pause.returned, what + " returned");
        }
        for (const ControlMark& mark : marks) {
            const std::string what = std::string(mark.cancel ? "Cancel" : "Reset") + " of node " +
                                     std::to_string(mark.node);
            events.emplace(mark.called, what + " called");
            events.emplace(mark.returned, what + " returned");
        }
        for (const StepStart& start : observer.starts) {
            events.emplace(
                start.at,
                std::string(start.dose ? "dose handed over by node " : "leaf start of node ") +
                    std::to_string(start.node) + (start.stopped ? " (stopped)" : ""));
        }
        for (const StepEnd& end : observer.ends) {
            events.emplace(end.at, "leaf end of node " + std::to_string(end.node));
        }
        for (const Observer::TraceEvent& event : observer.trace) {
            events.emplace(event.at,
                           std::string(event.what) + " of node " + std::to_string(event.node));
        }
        for (const auto& event : events) {
            std::printf("  %llu %s\n", static_cast<unsigned long long>(event.first),
                        event.second.c_str());
        }
    }

    void PrintRun(Tree& tree, Host& host, int faultSite, unsigned faultCall, FaultKind kind,
                  const Outcome& outcome, stress::Place runPlace, stress::Place controlPlace) {
        std::printf(
            "tree %llu run on %s, control on %s: fault site %d call %u kind %s (fired on run "
            "thread: %d); ended type %d code %d \"%s\" value %d\n",
            static_cast<unsigned long long>(seed), stress::placeNames[int(runPlace)],
            stress::placeNames[int(controlPlace)], faultSite, faultCall, faultKindNames[int(kind)],
            host.runFired.load(), int(outcome.type), outcome.code, outcome.what.c_str(),
            outcome.value);
        for (const ImageStep& image : tree.images) {
            ImagePool<unsigned short>* pool = PoolOf(image.size);
            std::printf("  image step %ux%u length %u current %u nbSteps %u: images",
                        image.size.width, image.size.height, image.step->GetLength(),
                        image.step->GetCurrent(), image.step->GetNbSteps());
            for (unsigned i = 0; i < image.step->GetLength(); ++i) {
                std::printf(" %p", static_cast<void*>(image.step->GetImage(i).get()));
            }
            std::printf("; pool lends");
            for (const ImagePtr& buffer : pool->GetInUse()) {
                std::printf(" %p", static_cast<void*>(buffer.get()));
            }
            std::printf(" of %zu\n", pool->GetBuffers().size());
        }
    }

    // Where the hold of a Cancel of a list on the run ends: when the list ended stopped
    // (it took the Cancel up; a parent that goes on may begin it again), or when a Reset
    // that may restart a list above it was called. The root's lasts for the whole run.
    static std::uint64_t HoldEnds(const Tree& tree, const Observer& observer,
                                  const std::vector<ControlMark>& marks,
                                  const ControlMark& cancel) {
        std::uint64_t end = UINT64_MAX;
        if (cancel.node != 0) {
            for (std::uint64_t at : observer.stoppedEnds[static_cast<std::size_t>(cancel.node)]) {
                if (at > cancel.called) {
                    end = at;
                    break;
                }
            }
        }
        if (RestartableAbove(tree, cancel.node)) {
            for (const ControlMark& mark : marks) {
                if (!mark.cancel && mark.called > cancel.called) {
                    end = std::min(end, mark.called);
                    break;
                }
            }
        }
        return end;
    }

    // Checks what happened after each Cancel made while the run was under way (after the
    // first Begin below the root; the run's start clears what came before): until the
    // cancelled list took it up, no leaf step inside it began that no restartable list at
    // or inside it encloses (but for the one step that was already on its way and that
    // the Cancel marked stopped), and no dose was handed to the host whose announcement
    // was still under way when the Cancel returned (one handed over after the announcement
    // is counted apart: the moment between the dose list's last check and its call).
    // `mustEndAt` becomes the return of the first Cancel that binds the run to end as
    // cancelled (0: none). False when a Cancel was lost.
    bool CheckCancels(const Tree& tree, const Observer& observer,
                      const std::vector<ControlMark>& marks, std::uint64_t& mustEndAt) {
        bool kept = true;
        bool rootCanceled = false;
        bool doseCanceled = false;
        bool doseAfter = false;
        std::set<std::uint64_t> dosesCounted;  // a dose inside two cancelled lists counts once
        for (const ControlMark& mark : marks) {
            if (!mark.cancel || observer.firstBegin == 0 || mark.called < observer.firstBegin) {
                continue;
            }
            ++stats.boundByKind[int(KindOfCancel(tree, mark.node))];
            rootCanceled = rootCanceled || mark.node == 0;
            for (const SequenceDose* dose : tree.doses) {
                for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
                    if (tree.nodes[i].step == dose &&
                        Inside(tree, static_cast<int>(i), mark.node)) {
                        doseCanceled = true;
                    }
                }
            }
            const std::uint64_t holdEnds = HoldEnds(tree, observer, marks, mark);
            const std::string what = std::string("the Cancel of a ") +
                                     kindNames[int(NodeAt(tree, mark.node).kind)] + " (node " +
                                     std::to_string(mark.node) + ")";
            unsigned inFlight = 0;
            unsigned lostStarts = 0;  // reported once per Cancel, with their number
            std::string firstLost;
            for (const StepStart& start : observer.starts) {
                if (start.at < mark.returned || start.at > holdEnds ||
                    !BoundBy(tree, start, mark.node)) {
                    continue;
                }
                const bool newDose = start.dose && dosesCounted.insert(start.at).second;
                if (start.dose && start.announced < mark.returned) {
                    stats.dosesAfterCancel += newDose ? 1 : 0;
                    doseAfter = true;
                    continue;
                }
                if (!start.dose && start.stopped) {
                    ++inFlight;
                    continue;
                }
                const Node& node = NodeAt(tree, start.node);
                if (start.dose) {
                    stats.dosesLost += newDose ? 1 : 0;
                    doseAfter = true;
                }
                if (lostStarts++ == 0) {
                    firstLost =
                        std::string(start.dose ? "a dose was handed to the host by a " : "a ") +
                        kindNames[int(node.kind)] + " (node " + std::to_string(start.node) +
                        (start.dose ? ") after " : ") began a step after ") + what +
                        " had returned" + (start.dose ? ", before its announcement ended" : "");
                }
            }
            if (lostStarts != 0) {
                Fail(firstLost + " (" + std::to_string(lostStarts) +
                     " such starts in all, at events after " + std::to_string(mark.returned) + ")");
                kept = false;
            }
            stats.inFlight += inFlight;
            if (inFlight > 1) {
                Fail(std::to_string(inFlight) + " steps began after " + what +
                     " returned, each marked stopped; at most the one on its way may");
                kept = false;
            }
            if (MustEnd(tree, observer, marks, mark) &&
                (mustEndAt == 0 || mark.returned < mustEndAt)) {
                mustEndAt = mark.returned;
            }
        }
        if (rootCanceled) {
            ++(tree.rootRestartable ? stats.restartableRootsCanceled : stats.runsCanceled);
        }
        stats.doseRunsCanceled += doseCanceled ? 1 : 0;
        stats.doseRunsAfterCancel += doseAfter ? 1 : 0;
        return kept;
    }

    // Whether the Cancel binds the run to end as cancelled: the root's when it is not
    // restartable and returned before the last step ended; an inner list's when its
    // cancel ends the run and the list ran on after the Cancel returned (a RunOne began
    // or a step inside it ended).
    bool MustEnd(const Tree& tree, const Observer& observer, const std::vector<ControlMark>& marks,
                 const ControlMark& mark) {
        if (mark.node == 0) {
            if (!tree.rootRestartable && mark.returned > observer.lastEnd) {
                ++stats.landedAfterEnd;
            }
            return !tree.rootRestartable && mark.returned < observer.lastEnd;
        }
        // A Reset of the list or of a list above it clears the Cancels made before it.
        for (const ControlMark& reset : marks) {
            if (!reset.cancel && reset.called > mark.called &&
                Inside(tree, mark.node, reset.node)) {
                return false;
            }
        }
        return CancelEndsRun(tree, mark.node) &&
               (observer.lastRunOne[static_cast<std::size_t>(mark.node)] > mark.returned ||
                LastEndInside(tree, observer, mark.node) > mark.returned);
    }
    // Begin and the host functions ran on the run thread only.
    void CheckThreads(Observer& observer) {
        const unsigned calls = observer.OffThreadCalls();
        if (calls == 0) {
            return;
        }
        stats.offThread += calls;
        stats.offThreadBeforeRun += observer.OffThreadCallsBeforeRun();
        std::string text = std::to_string(calls) + " calls off the run thread:";
        for (const std::string& what : observer.OffThreadTexts()) {
            text += " " + what + ";";
        }
        Fail(text);
    }

    // Checks the outcome of the run; `firstCancel` (0 for none) is the moment after which a
    // Cancel bound the run to end as cancelled, `mayBeCanceled` whether a Cancel of this
    // run or a grid's cancel mark from an earlier one may end it so. False when the outcome
    // lost a binding Cancel.
    bool CheckOutcome(Host& host, const Outcome& outcome, bool mayBeCanceled,
                      std::uint64_t firstCancel, RunLog& log) {
        const Observer& observer = host.observer;
        std::vector<std::string> errorLines;
        for (const std::string& text : log.Texts()) {
            if (text.compare(0, 4, "[E] ") == 0) {
                errorLines.push_back(text);
            }
        }
        bool raised = false;  // a SequenceException made by the library ended the run
        const int fired = host.runFired;
        std::ostringstream expected;
        bool fits = false;
        if (fired >= 0) {
            const Site site = host.SiteOf(fired);
            const FaultKind kind = host.plannedKind;
            Converted converted{0, ""};
            expected << "the fault of site " << fired << " (" << faultKindNames[int(kind)] << ")";
            if (ConvertedBy(site, converted)) {
                fits = outcome.type == Outcome::Sequence && outcome.code == converted.code &&
                       outcome.what == converted.text;
                raised = true;
            } else {
                switch (kind) {
                    case FaultKind::RuntimeError:
                        fits = outcome.type == Outcome::Runtime && outcome.what == FaultText(fired);
                        break;
                    case FaultKind::OtherCode:
                        fits = outcome.type == Outcome::Sequence && outcome.code == 4 &&
                               outcome.what == FaultText(fired);
                        break;
                    case FaultKind::Int:
                        fits = outcome.type == Outcome::Int && outcome.value == fired;
                        break;
                    case FaultKind::BadAlloc:
                        fits = outcome.type == Outcome::BadAlloc;
                        break;
                }
            }
            ++stats.hostExceptions;
            if (firstCancel != 0) {
                ++stats.endedOtherwise;
            }
        } else if (firstCancel != 0) {
            // A cancelled run ends true only when the Cancel came after its last step, and
            // false only when a processing step refused or no step ran at all.
            expected << "a cancel";
            switch (outcome.type) {
                case Outcome::True:
                    fits = false;
                    expected << " (the Cancel returned before the list that it was made on "
                                "ran on)";
                    break;
                case Outcome::False:
                    // A run that started no step had nothing to run (a list of length 0
                    // that runs its passes inside RunOne returns false at once).
                    // So does a pass that could not begin, decided before the Cancel.
                    fits = observer.refused || observer.starts.empty() ||
                           (observer.falseDecline != 0 && observer.falseDecline < firstCancel);
                    if (fits) {
                        ++stats.endedOtherwise;
                    }
                    break;
                case Outcome::Sequence:
                    fits = outcome.code == ErrorSequence::ERROR_CANCELED &&
                           CancelTexts().count(outcome.what) != 0;
                    if (fits) {
                        ++stats.tookEffect;
                    }
                    raised = true;
                    break;
                default:
                    fits = false;
                    break;
            }
        } else {
            expected << "true, false or a cancel";
            switch (outcome.type) {
                case Outcome::True:
                case Outcome::False:
                    fits = true;
                    break;
                case Outcome::Sequence:
                    fits = mayBeCanceled && outcome.code == ErrorSequence::ERROR_CANCELED &&
                           CancelTexts().count(outcome.what) != 0;
                    raised = true;
                    break;
                default:
                    fits = false;
                    break;
            }
        }
        if (outcome.type == Outcome::True) {
            ++stats.endedTrue;
        } else if (outcome.type == Outcome::False) {
            ++stats.endedFalse;
        } else if (outcome.type == Outcome::Sequence) {
            ++stats.codes[outcome.code];
        }
        if (!fits) {
            std::ostringstream text;
            text << "run ended with type " << int(outcome.type) << " code " << outcome.code << " \""
                 << outcome.what << "\"; expected " << expected.str();
            Fail(text.str());
        }
        if (!fits) {
            return firstCancel == 0;
        }
        // Every error the library raised was logged first, and only those were.
        const std::size_t expectedLines = raised ? 1 : 0;
        if (errorLines.size() != expectedLines) {
            Fail("the run logged " + std::to_string(errorLines.size()) + " error lines, expected " +
                 std::to_string(expectedLines));
        } else if (raised && errorLines[0] != "[E] " + outcome.what + "\n") {
            Fail("the error line \"" + errorLines[0] + "\" is not the raised error");
        }
        return true;
    }

    // After a run the lent buffers of each size are exactly the images that the steps of
    // that size hold, each lent once and held by one step.
    void CheckPools(Tree& tree) {
        std::map<Size, std::vector<ImageAcquisition<unsigned short>*> > held;
        for (const ImageStep& image : tree.images) {
            for (unsigned i = 0; i < image.step->GetLength(); ++i) {
                const ImagePtr buffer = image.step->GetImage(i);
                if (buffer) {
                    held[image.size].push_back(buffer.get());
                }
            }
        }
        std::set<Size> used;
        for (const ImageStep& image : tree.images) {
            used.insert(image.size);
        }
        for (const Size& size : used) {
            ImagePool<unsigned short>* pool = PoolOf(size);
            if (pool == nullptr) {
                PoolError("no pool for a size in use");
                continue;
            }
            std::vector<ImageAcquisition<unsigned short>*> lent;
            for (const ImagePtr& buffer : pool->GetInUse()) {
                lent.push_back(buffer.get());
            }
            std::vector<ImageAcquisition<unsigned short>*> holding = held[size];
            std::sort(lent.begin(), lent.end());
            std::sort(holding.begin(), holding.end());
            if (std::adjacent_find(lent.begin(), lent.end()) != lent.end()) {
                PoolError("a buffer is lent twice");
            }
            if (std::adjacent_find(holding.begin(), holding.end()) != holding.end()) {
                PoolError("two images hold the same buffer");
            }
            if (lent != holding) {
                PoolError("lent buffers (" + std::to_string(lent.size()) +
                          ") differ from the images held (" + std::to_string(holding.size()) + ")");
            }
            std::vector<ImageAcquisition<unsigned short>*> all;
            for (const ImagePtr& buffer : pool->GetBuffers()) {
                all.push_back(buffer.get());
            }
            std::sort(all.begin(), all.end());
            if (std::adjacent_find(all.begin(), all.end()) != all.end()) {
                PoolError("a buffer stands twice in the pool");
            }
        }
    }

    const std::uint64_t seed;
    Stats& stats;
    stress::Places& places;
    stress::Watchdog& watchdog;
    std::mt19937_64 random;
    std::string description;
    std::vector<bool> staleGrids;     // per node: a grid whose cancel mark may be set
    bool idleResetGrid = false;       // a Reset while idle cleared a grid's cancel mark
    std::vector<unsigned> reference;  // per node: the starts of the tree's first undisturbed run
    bool referencePaused = false;     // that run had pauses
    bool hasRun = false;
    stress::Place lastRunPlace = stress::Place::Caller;
};

// The figures that matter, on one line.
void PrintSummary(const Stats& stats, double seconds) {
    const double rate = stats.doseRunsCanceled == 0
                            ? 0.0
                            : 100.0 * stats.doseRunsAfterCancel / stats.doseRunsCanceled;
    std::printf("model stress summary: %.0f s, %u runs; cancels issued", seconds, stats.runs);
    for (int kind = 0; kind < 4; ++kind) {
        std::printf("%s %s %llu (%llu during the run)", kind ? "," : "", cancelKindNames[kind],
                    stats.cancelsByKind[kind], stats.boundByKind[kind]);
    }
    std::printf(
        "; lost cancels %u; off-thread calls %u (%u of them before the run's first Begin in "
        "RunAll); doses handed over after Cancel returned %u (in %u of %u cancelled dose "
        "runs, %.2f %%), of them during the announcement %u\n",
        stats.lostCancels, stats.offThread, stats.offThreadBeforeRun,
        stats.dosesAfterCancel + stats.dosesLost, stats.doseRunsAfterCancel, stats.doseRunsCanceled,
        rate, stats.dosesLost);
}

TEST(ModelStress, RandomTreesUnderConcurrentControl) {
    Stats stats;
    stress::Places places;
    stress::Watchdog watchdog;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (std::uint64_t i = 0;; ++i) {
        if (options.seconds > 0 ? elapsed() >= options.seconds
                                : (i >= options.trees || elapsed() >= options.capSeconds)) {
            break;
        }
        const unsigned failuresBefore = stats.failures;
        TreeRunner(options.seed + i, stats, places, watchdog).Run();
        if (stats.failures != failuresBefore) {
            std::printf("failure in tree seed %llu\n",
                        static_cast<unsigned long long>(options.seed) + i);
        }
    }
    std::printf(
        "model stress: %u trees, %u runs in %.1f s (seeds %llu..); control operations %llu "
        "(cancel %llu, reset %llu, resume %llu, queries %llu); ended true %u, false %u",
        stats.trees, stats.runs, elapsed(), static_cast<unsigned long long>(options.seed),
        stats.controlOperations, stats.cancels, stats.resets, stats.resumes, stats.queries,
        stats.endedTrue, stats.endedFalse);
    for (const auto& code : stats.codes) {
        std::printf(", code %d %u", code.first, code.second);
    }
    std::printf(
        "; host exceptions out of runs %u; faults injected %u; "
        "preparations %u; doses resumed %u; hangs 0; pool-accounting errors %u; "
        "failures %u\n",
        stats.hostExceptions, stats.faultsFired, stats.preparations, stats.dosesResumed,
        stats.poolErrors, stats.failures);
    std::printf(
        "model stress: cancels issued %llu; runs cancelled after their start %u (and %u with a "
        "restartable root); cancels that landed at a boundary: took effect %u, landed after "
        "the end %u, steps in flight %u; ended first by a host fault, a refusal, a declined "
        "pass or with no step run %u; lost cancels %u; off-thread calls %u\n",
        stats.cancels, stats.runsCanceled, stats.restartableRootsCanceled, stats.tookEffect,
        stats.landedAfterEnd, stats.inFlight, stats.endedOtherwise, stats.lostCancels,
        stats.offThread);
    std::printf(
        "model stress: runs on the main thread %u, the workers %u, new threads %u; control "
        "from the previous run's thread in %u; Resets while no run was under way %u\n",
        stats.runsOn[0], stats.runsOn[1] + stats.runsOn[2], stats.runsOn[3],
        stats.controlOnPreviousRunThread, stats.idleResets);
    std::printf(
        "model stress: pauses %llu and continues %llu in %u runs (%u with Pauses from two "
        "threads, %u with one made before the run); starts in a pause already decided %u, beyond "
        "them %u; Cancels of the root "
        "made while it was kept paused %u; undisturbed runs compared %u (%u with pauses), whose "
        "steps differed %u\n",
        stats.pauses, stats.continues, stats.pausedRuns, stats.twoHandRuns, stats.pausesBeforeRun,
        stats.startsDecided, stats.pauseViolations, stats.cancelsInHold, stats.cleanRunsCompared,
        stats.pausedRunsCompared, stats.lostSteps);
    PrintSummary(stats, elapsed());
    EXPECT_EQ(0u, stats.failures);
    EXPECT_EQ(0u, stats.poolErrors);
    EXPECT_EQ(0u, stats.lostCancels);
    EXPECT_EQ(0u, stats.offThread);
    EXPECT_EQ(0u, stats.pauseViolations);
    EXPECT_EQ(0u, stats.lostSteps);
    EXPECT_GT(stats.trees, 0u);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Read before any thread of the test starts.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* const seconds = std::getenv("KORVANE_STRESS_SECONDS");
    if (seconds != nullptr) {
        options.seconds = std::atof(seconds);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--seconds" && hasValue) {
            options.seconds = std::atof(argv[++i]);
        } else if (argument == "--seed" && hasValue) {
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--verbose") {
            options.verbose = true;
        } else if (argument == "--trees" && hasValue) {
            options.trees = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            options.capSeconds = 1e9;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--seed S] [--trees N] [--verbose]\n",
                         argv[0]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
