// A Cancel that returns while a composite begins a pass of its own (a dose, an all-at-once
// pass, a grid interval) whose children then all decline to begin: the run must still end
// as cancelled, not with a bare false.
#include <korvane-seq/SequenceDose.h>
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceListAll.h>
#include <korvane-seq/SequenceListForGrid.h>
#include <korvane-seq/SequenceTimeGrid.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "LogCapture.h"

namespace {

// A leaf that begins the first time; on its second Begin a control thread cancels the
// root (the Cancel has returned before Begin goes on), and the leaf declines to begin, as
// a delayed dummy does whose host reports a short delay.
class CancelThenDecline : public SequenceBase {
public:
    explicit CancelThenDecline(std::function<void()> cancel) : SequenceBase(1), cancel(cancel) {}
    bool Begin() override {
        SequenceBase::Begin();
        if (++begins < 2) {
            return true;
        }
        std::thread control(cancel);
        control.join();
        return false;
    }
    bool RunOne() override {
        ++nbSteps;
        return true;
    }

private:
    std::function<void()> cancel;
    int begins = 0;
};

struct Case {
    const char* name;
    std::function<boost::shared_ptr<SequenceList>()> make;
};

boost::shared_ptr<SequenceList> Dose() {
    boost::shared_ptr<SequenceDose*> self(new SequenceDose*(nullptr));
    boost::shared_ptr<SequenceDose> dose(
        new SequenceDose([self](float) { (*self)->Resume(); }, false));
    *self = dose.get();
    dose->AddDose(1.0f);
    return dose;
}

boost::shared_ptr<SequenceList> Grid() {
    boost::shared_ptr<SequenceTimeGrid> grid(new SequenceTimeGrid(1, true, false));
    grid->AddTimeGrid(1);
    return grid;
}

// The composite takes up the Cancel recorded meanwhile before it reports that its pass
// cannot begin, so the run ends with code 5, not with false from the root.
TEST(CancelBeforeRefusedPass, EndsAsCancelledNotFalse) {
    const Case cases[] = {
        {"dose list", Dose},
        {"all-at-once list",
         [] { return boost::shared_ptr<SequenceList>(new SequenceListAll(1, false)); }},
        {"list for grid",
         [] { return boost::shared_ptr<SequenceList>(new SequenceListForGrid(1, false)); }},
        {"time grid", Grid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        boost::shared_ptr<SequenceList> root(new SequenceList(1, false));
        boost::shared_ptr<SequenceList> composite = c.make();
        composite->AddSequence(
            boost::shared_ptr<SequenceBase>(new CancelThenDecline([&root] { root->Cancel(); })));
        root->AddSequence(composite);
        std::string outcome;
        try {
            outcome = root->RunAll() ? "true" : "false";
        } catch (const SequenceException& error) {
            outcome = std::to_string(error.GetError());
        }
        EXPECT_EQ("5", outcome) << "the run ended " << outcome << " after the Cancel returned";
    }
}

}  // namespace
