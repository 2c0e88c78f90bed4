// libFuzzer target: hands its input to korvane::describe::Load as a description text, and
// aborts on anything the loader must not do: an exception other than DescriptionError
// (the parser's own, a bad_alloc, a length error), an error without its source or with a
// line beyond the text, or a description that loads but whose effective text does not
// load again as itself, or whose plan does not fit what the checks promise. Time-outs and
// memory beyond -rss_limit_mb are libFuzzer's findings.
#include <korvane-seq/describe.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

#define FUZZ_CHECK(condition, text)                                                    \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "load fuzz: %s (%s:%d)\n", text, __FILE__, __LINE__); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

using korvane::describe::Description;
using korvane::describe::DescriptionError;

void CheckLoaded(const Description& description) {
    const std::string effective = korvane::describe::EffectiveText(description);
    try {
        const Description again = korvane::describe::Load(effective, "effective");
        FUZZ_CHECK(korvane::describe::EffectiveText(again) == effective,
                   "the effective description loads as another description");
    } catch (const DescriptionError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        FUZZ_CHECK(false, "the effective description is refused");
    }
    const korvane::describe::Plan plan(description);
    for (unsigned round = 0; round < plan.Rounds(); ++round) {
        FUZZ_CHECK(plan.RoundNominalTime(round) <= korvane::describe::Limits::maxNominalTime,
                   "an accepted round lasts beyond the limit");
    }
    FUZZ_CHECK(plan.TotalRuns() <= korvane::describe::Limits::maxSteps * plan.Rounds(),
               "an accepted description runs beyond the step limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        CheckLoaded(korvane::describe::Load(text, "fuzz.json"));
    } catch (const DescriptionError& error) {
        const std::string what = error.what();
        FUZZ_CHECK(what.rfind("fuzz.json", 0) == 0, "an error without its source");
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        FUZZ_CHECK(error.line() <= lines + 1, "an error placed beyond the text");
        FUZZ_CHECK(!error.message().empty(), "an error without a message");
    }
    return 0;
}
