// Misuse that would corrupt a tree is refused and changes nothing: a step made its own
// descendant, a null child, a second run of a tree whose run is under way. The AddSequence
// cases run in a child process, so that a tree that recurses without end (a stack
// overflow) fails its case instead of ending the test program.
#include <korvane-seq/korvane-seq.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Handshake.h"

namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// A run that does not end within this hangs.
const milliseconds stuck(5000);

typedef boost::shared_ptr<SequenceList> ListPtr;

// The failures of a check made in a child process, where the test's own assertions do not
// reach the parent: written to stderr, and the child exits 1 when there is any.
class Verdict {
public:
    void Check(bool holds, const std::string& what) {
        if (!holds) {
            failures << what << "\n";
        }
    }
    [[noreturn]] void Exit() const {
        const std::string text = failures.str();
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(text.empty() ? 0 : 1);
    }

private:
    std::ostringstream failures;
};

// A tree root[... [leaf x2]] and the list of it to which the refused child is added.
struct Tree {
    ListPtr root;
    ListPtr target;
    boost::shared_ptr<SequenceNull> leaf;
};

Tree Nest(int depth, const ListPtr& inner) {
    Tree tree;
    tree.leaf.reset(new SequenceNull(2));
    tree.target = inner;
    tree.target->AddSequence(tree.leaf);
    tree.root = tree.target;
    for (int level = 1; level < depth; ++level) {
        ListPtr parent(new SequenceList(1, false));
        parent->AddSequence(tree.root);
        tree.root = parent;
    }
    return tree;
}

struct AddCase {
    const char* name;
    std::function<Tree()> build;
    // The child to add to tree.target.
    std::function<boost::shared_ptr<SequenceBase>(const Tree&)> child;
};

const AddCase addCases[] = {
    {"list added to itself", [] { return Nest(1, ListPtr(new SequenceList(1, false))); },
     [](const Tree& tree) { return tree.root; }},
    {"root added to its child", [] { return Nest(2, ListPtr(new SequenceList(1, false))); },
     [](const Tree& tree) { return tree.root; }},
    {"root added to a grandchild", [] { return Nest(3, ListPtr(new SequenceList(1, false))); },
     [](const Tree& tree) { return tree.root; }},
    {"root added to an all-at-once list below it",
     [] { return Nest(2, ListPtr(new SequenceListAll(1, false))); },
     [](const Tree& tree) { return tree.root; }},
    {"null child", [] { return Nest(2, ListPtr(new SequenceList(1, false))); },
     [](const Tree&) { return boost::shared_ptr<SequenceBase>(); }},
};

// Adds the case's child, expecting std::invalid_argument, then checks that the tree is as
// before: the same total length, and a run that takes every step.
void CheckRefusedAdd(const AddCase& add) {
    Verdict verdict;
    const Tree tree = add.build();
    const unsigned lengthBefore = tree.root->GetTotalLength();
    const boost::shared_ptr<SequenceBase> child = add.child(tree);
    bool refused = false;
    try {
        tree.target->AddSequence(child);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    verdict.Check(refused, "AddSequence did not throw std::invalid_argument");
    if (refused) {
        verdict.Check(tree.root->GetTotalLength() == lengthBefore, "the total length changed");
        verdict.Check(tree.root->RunAll(), "the tree no longer runs");
        verdict.Check(tree.leaf->GetCurrent() == 2, "the leaf did not take its two steps");
    }
    verdict.Exit();
}

TEST(MisuseRefused, AddSequenceRefusesAStepAsItsOwnDescendantAndANullChild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const AddCase& add : addCases) {
        SCOPED_TRACE(add.name);
        EXPECT_EXIT(CheckRefusedAdd(add), ::testing::ExitedWithCode(0), "");
    }
}

// The second call made while a run of the tree is under way.
enum class Second { RunAllElsewhere, BeginElsewhere, RunAllFromCallback };

struct SecondRunCase {
    const char* name;
    bool grid;  // a time grid as the root, else a plain list
    Second second;
    const char* className;
};

const SecondRunCase secondRunCases[] = {
    {"RunAll of a list from another thread", false, Second::RunAllElsewhere, "SequenceList"},
    {"Begin of a list from another thread", false, Second::BeginElsewhere, "SequenceList"},
    {"RunAll of a list from a host callback", false, Second::RunAllFromCallback, "SequenceList"},
    {"RunAll of a grid from another thread", true, Second::RunAllElsewhere, "SequenceTimeGrid"},
};

// What the second call did: the text of the std::logic_error it raised, or a description.
std::string SecondCall(const SecondRunCase& row, SequenceList& root) {
    try {
        if (row.second == Second::BeginElsewhere) {
            root.Begin();
        } else {
            root.RunAll();
        }
        return "no refusal: the second call went through";
    } catch (const std::logic_error& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("not a std::logic_error: ") + error.what();
    }
}

// The first run, held in its first frame, sees a second run of its tree refused with a
// std::logic_error naming the root's class, and then takes its 4 frames undisturbed.
TEST(MisuseRefused, ASecondRunOfATreeUnderWayIsRefused) {
    for (const SecondRunCase& row : secondRunCases) {
        SCOPED_TRACE(row.name);
        ListPtr root;
        if (row.grid) {
            boost::shared_ptr<SequenceTimeGrid> grid(new SequenceTimeGrid(1, true, false));
            grid->AddTimeGrid(0);
            root = grid;
        } else {
            root.reset(new SequenceList(1, false));
        }
        std::atomic<unsigned> frames(0);
        Parking parking;
        std::string refusal;
        root->AddSequence(boost::shared_ptr<SequenceBase>(new SequenceDummy(4, [&] {
            if (++frames == 1 && row.second == Second::RunAllFromCallback) {
                refusal = SecondCall(row, *root);
            }
            parking.Park();
        })));
        if (row.second != Second::RunAllFromCallback) {
            parking.Arm();
        }
        std::future<bool> first = std::async(std::launch::async, [&root, &row] {
            return (!row.grid || root->Begin()) && root->RunAll();
        });
        if (row.second != Second::RunAllFromCallback) {
            EXPECT_TRUE(parking.reached.AwaitFor(stuck)) << "the first run never took a frame";
            std::future<std::string> second =
                std::async(std::launch::async, [&row, &root] { return SecondCall(row, *root); });
            const bool returned = second.wait_for(milliseconds(2000)) == std::future_status::ready;
            parking.release.Open();
            const std::string text = second.get();
            refusal = returned ? text : "the second call waited for the first run: " + text;
        }
        ASSERT_EQ(std::future_status::ready, first.wait_for(stuck));
        bool firstResult = false;
        EXPECT_NO_THROW(firstResult = first.get());
        EXPECT_TRUE(firstResult);
        EXPECT_EQ(4u, frames) << "the first run was disturbed";
        EXPECT_THAT(refusal, HasSubstr(row.className));
    }
}

}  // namespace
