// SPDX-License-Identifier: MIT
// korvane-seq-describe-bench: the description component's figures beside a floor. For
// descriptions of 10^3 to 10^6 steps it measures Load (read and check), Plan and Tree
// (build the library's steps on a panel that does nothing), their time and their peak heap
// memory per step, beside nlohmann-json's own parse of the same text: the floor any loader
// of this format pays.
//
//   korvane-seq-describe-bench [--quick]      --quick stops at 10^5 steps
//
// Targets (an otherwise idle machine): time at most 3 × the parse floor at every size,
// peak memory at most 1 KiB per step plus 4 × the file size, and linear growth (the cost
// per step at 10^6 at most 1.2 × the one at 10^4). A missed target is marked, not fatal.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvane-seq/describe.h>

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void Counted(void* block) {
    const std::size_t now = liveBytes += malloc_usable_size(block);
    std::size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}

void* Allocate(std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block) {
        throw std::bad_alloc();
    }
    Counted(block);
    return block;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (!block) {
        throw std::bad_alloc();
    }
    Counted(block);
    return block;
}

void Release(void* block) {
    if (block) {
        liveBytes -= malloc_usable_size(block);
        std::free(block);
    }
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void operator delete(void* block) noexcept {
    Release(block);
}
void operator delete[](void* block) noexcept {
    Release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    Release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    Release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    Release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    Release(block);
}

namespace {

using korvane::describe::Description;
using Clock = std::chrono::steady_clock;

// A panel that does nothing: what is measured is the component, not a detector.
class IdlePanel : public korvane::describe::Panel {
public:
    void OffsetFrame(ImageAcquisition<unsigned short>&,
                     const korvane::describe::FrameInfo&) override {}
    void XRayFrame(ImageAcquisition<unsigned short>&,
                   const korvane::describe::FrameInfo&) override {}
    void DummyFrame(const korvane::describe::FrameInfo&) override {}
    void PrepareGenerator(unsigned, const boost::xtime&) override {}
    void RequestDose(unsigned, float, korvane::describe::DoseDelivered delivered) override {
        delivered();
    }
    bool Process(const korvane::describe::ProcessRequest&, std::string&) override { return true; }
};

// `steps` leaf steps of three kinds, in lists of 1000 under the root, written without
// spaces: 10^6 steps stay below the 16 MiB a description may take.
std::string DescriptionText(std::size_t steps) {
    static const char* const kinds[] = {
        R"({"kind":"null"})",  R"({"kind":"tempo"})", R"({"kind":"null"})",
        R"({"kind":"dummy"})", R"({"kind":"null"})",
    };
    std::string text = R"({"name":"bench","steps":[)";
    for (std::size_t i = 0; i < steps; ++i) {
        if (i % 1000 == 0) {
            text += i ? "]}," : "";
            text += R"({"kind":"list","steps":[)";
        } else {
            text += ",";
        }
        text += kinds[i % 5];
    }
    return text + "]}]}";
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
    double parseMs = 0;         // nlohmann-json's parse, the floor
    std::size_t parsePeak = 0;  // bytes above the text
    double loadMs = 0, planMs = 0, buildMs = 0;
    std::size_t peak = 0;  // bytes above the text, Load + Plan + Tree held together
};

Figures Measure(const std::string& text, int repetitions) {
    Figures best;
    best.parseMs = best.loadMs = best.planMs = best.buildMs = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        const std::size_t base = liveBytes.load();
        peakBytes = base;
        auto start = Clock::now();
        {
            const nlohmann::json document = nlohmann::json::parse(text);
            best.parseMs = std::min(best.parseMs, Since(start));
        }
        best.parsePeak = peakBytes.load() - base;

        peakBytes = base;
        IdlePanel panel;
        start = Clock::now();
        const Description description = korvane::describe::Load(text, "bench.json");
        const double load = Since(start);
        start = Clock::now();
        const korvane::describe::Plan plan(description, panel.Costs());
        const double planned = Since(start);
        start = Clock::now();
        {
            const korvane::describe::Tree tree(description, panel);
            best.buildMs = std::min(best.buildMs, Since(start));
            best.peak = peakBytes.load() - base;
        }
        best.loadMs = std::min(best.loadMs, load);
        best.planMs = std::min(best.planMs, planned);
    }
    return best;
}

int Run(bool quick) {
    const std::size_t sizes[] = {1000, 10000, 100000, 1000000};
    std::printf("description component: Load + Plan + Tree against nlohmann-json's parse\n");
    std::printf("%9s %10s %10s %9s %9s %9s %7s %11s %11s %12s\n", "steps", "text", "parse ms",
                "load ms", "plan ms", "build ms", "×floor", "ns/step", "B/step", "mem target");
    double perStep10k = 0;
    bool met = true;
    for (const std::size_t steps : sizes) {
        if (quick && steps > 100000) {
            break;
        }
        const std::string text = DescriptionText(steps);
        const Figures f = Measure(text, steps >= 1000000 ? 1 : 3);
        const double total = f.loadMs + f.planMs + f.buildMs;
        const double ratio = total / f.parseMs;
        const double nsPerStep = total * 1e6 / double(steps);
        const double bytesPerStep = double(f.peak) / double(steps);
        const double memoryTarget = 1024.0 * double(steps) + 4.0 * double(text.size());
        const bool memoryMet = double(f.peak) <= memoryTarget;
        met = met && ratio <= 3 && memoryMet;
        if (steps == 10000) {
            perStep10k = nsPerStep;
        }
        std::printf("%9zu %9.1fM %10.2f %9.2f %9.2f %9.2f %6.2f%s %11.0f %11.0f %11s\n", steps,
                    double(text.size()) / 1e6, f.parseMs, f.loadMs, f.planMs, f.buildMs, ratio,
                    ratio <= 3 ? " " : "!", nsPerStep, bytesPerStep, memoryMet ? "met" : "MISSED");
        std::printf("%9s %10s %10s parse peak %.0f B/step, %.2f × the text\n", "", "", "",
                    double(f.parsePeak) / double(steps), double(f.parsePeak) / double(text.size()));
        std::fflush(stdout);
        if (steps == 1000000 && perStep10k > 0) {
            const double growth = nsPerStep / perStep10k;
            met = met && growth <= 1.2;
            std::printf("growth: %.2f × the cost per step at 10^4 (target 1.2)%s\n", growth,
                        growth <= 1.2 ? "" : " MISSED");
        }
    }
    std::printf(
        "targets: time ≤ 3 × the parse floor, peak ≤ 1 KiB/step + 4 × the text, "
        "growth ≤ 1.2: %s\n",
        met ? "met" : "some missed (marked)");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc > 1 && std::strcmp(argv[1], "--quick") == 0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvane-seq-describe-bench: %s\n", error.what());
        return 1;
    }
}
