// SPDX-License-Identifier: MIT
#include "FloorChain.h"

namespace korvane_bench {

// Walks a tree of nested lists and counted leaves through Begin, RunOne and Next. A list keeps the
// position of its active child and hands RunOne and Next down to it, so a call on the root costs
// one virtual call per level. When the active child is finished, the list begins the next child
// that has something to run. BuildFloorChain makes the tree and RunFloorChain drives it from the
// root.
FloorStep::~FloorStep() = default;

namespace {

class FloorLeaf : public FloorStep {
public:
    explicit FloorLeaf(unsigned length) : length(length) {}
    bool Begin() override {
        current = 0;
        return length != 0;
    }
    bool RunOne() override { return true; }
    bool Next() override { return ++current < length; }

private:
    unsigned length;
    unsigned current = 0;
};

class FloorList : public FloorStep {
public:
    void Add(std::unique_ptr<FloorStep> child) { children.push_back(std::move(child)); }
    bool Begin() override {
        current = 0;
        return BeginFrom(0);
    }
    bool RunOne() override { return children[position]->RunOne(); }
    bool Next() override {
        if (children[position]->Next()) {
            return true;
        }
        if (position + 1 < children.size()) {
            return BeginFrom(position + 1);
        }
        if (++current >= 1) {
            return false;
        }
        return BeginFrom(0);
    }

private:
    bool BeginFrom(std::size_t first) {
        // Passes over children whose Begin returns false, such as leaves of length 0. RunOne and
        // Next index children by position unchecked, so they need a true result first.
        for (position = first; position < children.size(); ++position) {
            if (children[position]->Begin()) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::unique_ptr<FloorStep> > children;
    std::size_t position = 0;
    unsigned current = 0;
};

}  // namespace

std::unique_ptr<FloorStep> BuildFloorChain(unsigned depth, unsigned leaves, unsigned length) {
    std::unique_ptr<FloorList> innermost(new FloorList);
    for (unsigned i = 0; i < leaves; ++i) {
        innermost->Add(std::unique_ptr<FloorStep>(new FloorLeaf(length)));
    }
    std::unique_ptr<FloorStep> node = std::move(innermost);
    for (unsigned level = 1; level < depth; ++level) {
        std::unique_ptr<FloorList> list(new FloorList);
        list->Add(std::move(node));
        node = std::move(list);
    }
    return node;
}

// With 2 leaves of length 4 the result is 8 at whatever depth.
unsigned RunFloorChain(FloorStep& root) {
    unsigned steps = 0;
    if (!root.Begin()) {
        return steps;
    }
    do {
        if (!root.RunOne()) {
            break;
        }
        ++steps;
    } while (root.Next());
    return steps;
}

}  // namespace korvane_bench
