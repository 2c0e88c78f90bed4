// SPDX-License-Identifier: MIT
#include "Lifetime.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/weak_ptr.hpp>

#include <korvane-seq/SequenceList.h>

namespace korvane_python {

namespace {

const auto cancelRepeat = std::chrono::milliseconds(100);

unsigned long mainThread = 0;  // set once at import, with the GIL held

// The runs under way, for the exit handler.
class ActiveRuns {
public:
    static ActiveRuns& Instance() {
        static ActiveRuns* runs = new ActiveRuns();  // used until the process ends
        return *runs;
    }

    bool Add(SequenceList* root) {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing) {
            return false;
        }
        ++roots[root];
        return true;
    }

    void Remove(SequenceList* root) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = roots.find(root);
        if (found != roots.end() && --found->second == 0) {
            roots.erase(found);
        }
        ended.notify_all();
    }

    // Refuses new runs, then cancels those under way until they have ended or `exitWait`
    // has passed. Without the GIL.
    void CloseAndCancel() {
        const auto deadline = std::chrono::steady_clock::now() + exitWait;
        std::unique_lock<std::mutex> lock(mutex);
        closing = true;
        while (!roots.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& run : roots) {
                run.first->Cancel();  // never blocks
            }
            ended.wait_for(lock, cancelRepeat);
        }
    }

private:
    std::mutex mutex;
    std::condition_variable ended;
    std::unordered_map<SequenceList*, unsigned> roots;  // guarded by mutex
    bool closing = false;                               // guarded by mutex
};

std::atomic<bool> gilClosed{false};  // set once by the exit handler

// The gate is a store-then-load handshake between a thread that enters it (counts itself
// in, then reads gilClosed) and the exit handler (sets gilClosed, then reads the counts):
// one of the two always sees the other's store. Each thread counts itself in its own slot,
// so that entering and leaving are plain stores to memory no other thread writes. The
// order between the entering store and load is bought at the exit handler's end where the
// kernel can do so (membarrier: every thread of the process passes a full barrier), and
// otherwise by a read-modify-write on entry.
bool RegisterForProcessBarriers() {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Set at import, before any thread enters the gate, and anew in a forked child (a process
// of its own, with one thread), so never while a thread is inside the gate.
std::atomic<bool> processBarriers{false};

void RegisterBarriers() {
    processBarriers.store(RegisterForProcessBarriers(), std::memory_order_relaxed);
}

// The threads' slots, for the exit handler.
class GateSlots {
public:
    static GateSlots& Instance() {
        static GateSlots* slots = new GateSlots();  // used until the process ends
        return *slots;
    }

    void Add(const std::atomic<unsigned>* slot) {
        std::lock_guard<std::mutex> lock(mutex);
        slots.push_back(slot);
    }

    void Remove(const std::atomic<unsigned>* slot) {
        std::lock_guard<std::mutex> lock(mutex);
        slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
    }

    bool AnyInside() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(slots.begin(), slots.end(),
                           [](const std::atomic<unsigned>* slot) { return slot->load() != 0; });
    }

private:
    std::mutex mutex;
    std::vector<const std::atomic<unsigned>*> slots;  // guarded by mutex
};

// The calling thread's stretches past the gate, not yet done. Written by its thread only.
// Constant-initialised and never destroyed, so that a gate passed late in the thread's end
// (or the process's) finds it still there.
struct ThreadSlot {
    std::atomic<unsigned> inside{0};
    bool known = false;  // to the exit handler
};

thread_local ThreadSlot gateSlot;

// The calling thread's slot, known to the exit handler from its first use until the thread
// ends.
std::atomic<unsigned>& KnownSlot() {
    ThreadSlot& slot = gateSlot;
    if (!slot.known) {
        struct Known {
            explicit Known(ThreadSlot& slot) : slot(slot) {
                GateSlots::Instance().Add(&slot.inside);
                slot.known = true;
            }
            ~Known() { GateSlots::Instance().Remove(&slot.inside); }
            Known(const Known&) = delete;
            Known& operator=(const Known&) = delete;
            ThreadSlot& slot;
        };
        thread_local const Known known(slot);
    }
    return slot.inside;
}

[[noreturn]] void Park() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

void CancelRunsAtExit() {
    py::gil_scoped_release nogil;
    ActiveRuns::Instance().CloseAndCancel();
    gilClosed = true;
    if (processBarriers.load(std::memory_order_relaxed)) {
        // Registered at import, so it does not fail; were it to, the threads' entries stay
        // unordered and the wait below is all there is.
        (void)syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    }
    // A stretch that passed the gate before it closed ends once the GIL is free.
    const auto deadline = std::chrono::steady_clock::now() + exitWait;
    while (GateSlots::Instance().AnyInside() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

bool InterpreterEnding() {
#if PY_VERSION_HEX >= 0x030D0000
    return gilClosed.load() || !Py_IsInitialized() || Py_IsFinalizing();
#else
    return gilClosed.load() || !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

GilGate::GilGate(bool threadHasState) : slot(KnownSlot()) {
    const unsigned inside = slot.load(std::memory_order_relaxed);
    bool closed = false;
    if (processBarriers.load(std::memory_order_relaxed)) {
        slot.store(inside + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the exit handler's barrier
        closed = gilClosed.load(std::memory_order_relaxed);
    } else {
        slot.fetch_add(1);  // orders the store before the load
        closed = gilClosed.load();
    }
    if (closed && PyThread_get_thread_ident() != mainThread) {
        slot.store(inside, std::memory_order_release);
        if (!threadHasState) {
            throw std::runtime_error("the interpreter is ending: no Python call now");
        }
        Park();
    }
}

GilGate::~GilGate() {
    // Release: what the stretch did is done before the exit handler sees it left.
    slot.store(slot.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

RunGuard::RunGuard(SequenceList& root) : root(root) {
    if (!ActiveRuns::Instance().Add(&root)) {
        throw std::runtime_error("the interpreter is shutting down: no run starts now");
    }
}

RunGuard::~RunGuard() {
    ActiveRuns::Instance().Remove(&root);
}

void BindLifetime(py::module_& module) {
    RegisterBarriers();
    pthread_atfork(nullptr, nullptr, &RegisterBarriers);
    mainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    py::module_::import("atexit").attr("register")(py::cpp_function(&CancelRunsAtExit));
    py::module_::import("gc")
        .attr("callbacks")
        .attr("append")(py::cpp_function([](const std::string& phase, const py::object&) {
            if (phase == "start") {
                ownership::CollectionStarts();
            }
        }));
    (void)module;
}

namespace ownership {

namespace {

// Counts the collector's runs (its "start" callback): whether a step's callables are
// reported is decided once per collection, so that every traversal within one collection
// reports the same references, while a run thread copies owning pointers without the GIL.
std::atomic<unsigned long> collection{1};

struct Record {
    boost::weak_ptr<SequenceBase> step;
    unsigned long decidedIn = 0;  // the collection the decision below was made in
    bool reported = false;
    std::vector<std::pair<const char*, PyObject*>> callables;  // borrowed from the step's functions
    std::vector<const SequenceBase*> children;                 // one entry per link
    std::size_t parents = 0;                                   // links to this step
};

class Registry {
public:
    static Registry& Instance() {
        static Registry* registry = new Registry();  // used until the process ends
        return *registry;
    }

    void Track(const boost::shared_ptr<SequenceBase>& step) {
        std::lock_guard<std::mutex> lock(mutex);
        records[step.get()].step = step;
    }

    void Forget(const SequenceBase* step) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = records.find(step);
        if (found == records.end()) {
            return;
        }
        for (const SequenceBase* child : found->second.children) {
            const auto record = records.find(child);
            if (record != records.end()) {
                --record->second.parents;
            }
        }
        records.erase(found);
    }

    void Own(const SequenceBase* step, const char* role, PyObject* callable) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = records.find(step);
        if (found == records.end()) {
            return;
        }
        auto& callables = found->second.callables;
        for (auto entry = callables.begin(); entry != callables.end(); ++entry) {
            if (entry->first == role) {
                callables.erase(entry);
                break;
            }
        }
        if (callable != nullptr) {
            callables.emplace_back(role, callable);
        }
    }

    void Link(const SequenceBase* parent, const SequenceBase* child) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto parentRecord = records.find(parent);
        const auto childRecord = records.find(child);
        if (parentRecord == records.end() || childRecord == records.end()) {
            return;
        }
        parentRecord->second.children.push_back(child);
        ++childRecord->second.parents;
    }

    // Only when every owner of the step is its Python object or a composite that keeps that
    // object: then the step's callables are referred to by Python-visible objects alone. A
    // copy of the owning pointer held elsewhere (a run in progress) leaves them unreported.
    int Visit(const void* step, visitproc visit, void* arg) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = records.find(static_cast<const SequenceBase*>(step));
        if (found == records.end()) {
            return 0;
        }
        Record& record = found->second;
        const unsigned long now = collection.load();
        if (record.decidedIn != now) {
            record.decidedIn = now;
            record.reported =
                static_cast<std::size_t>(record.step.use_count()) == 1 + record.parents;
        }
        if (!record.reported) {
            return 0;
        }
        for (const auto& entry : record.callables) {
            Py_VISIT(entry.second);
        }
        return 0;
    }

private:
    std::mutex mutex;
    std::unordered_map<const SequenceBase*, Record> records;  // guarded by mutex
};

extern "C" int TraverseStep(PyObject* self, visitproc visit, void* arg) {
    if (Py_TYPE(self)->tp_traverse == &TraverseStep) {
        if (const int result = py::detail::pybind11_traverse(self, visit, arg)) {
            return result;  // the dictionary and the type
        }
    } else {
        // A Python subclass: its own traversal has visited the dictionary already, and
        // leaves the type to its base's traversal.
        Py_VISIT(Py_TYPE(self));
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    const void* value = instance->get_value_and_holder().value_ptr();
    return value == nullptr ? 0 : Registry::Instance().Visit(value, visit, arg);
}

}  // namespace

void Track(const boost::shared_ptr<SequenceBase>& step) {
    Registry::Instance().Track(step);
}

void Forget(const SequenceBase* step) {
    Registry::Instance().Forget(step);
}

void Own(const SequenceBase* step, const char* role, const py::handle& callable) {
    Registry::Instance().Own(step, role, callable.is_none() ? nullptr : callable.ptr());
}

void Link(py::handle parentObject, const SequenceBase* parent, py::handle childObject,
          const SequenceBase* child) {
    py::object children = py::getattr(parentObject, "_korvane_children", py::none());
    if (children.is_none()) {
        children = py::list();
        py::setattr(parentObject, "_korvane_children", children);
    }
    children.cast<py::list>().append(childObject);
    Registry::Instance().Link(parent, child);
}

void CollectionStarts() {
    ++collection;
}

unsigned long CurrentCollection() {
    return collection.load();
}

void TakePartInCollection(py::handle type) {
    auto* heapType = reinterpret_cast<PyTypeObject*>(type.ptr());
    heapType->tp_traverse = &TraverseStep;
}

}  // namespace ownership

}  // namespace korvane_python
