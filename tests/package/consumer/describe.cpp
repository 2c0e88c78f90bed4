// Loads a description with the installed description component and plans it.
#include <cstdio>

#include <korvane-seq/describe.h>

int main() {
    const korvane::describe::Description description = korvane::describe::Load(
        R"({"steps": [{"kind": "tempo", "seconds": 1, "length": 2}]})", "consumer.json");
    const korvane::describe::Plan plan(description);
    std::printf("nominal time %llu ms\n", static_cast<unsigned long long>(plan.NominalTime()));
    return plan.NominalTime() == 2000 ? 0 : 1;
}
