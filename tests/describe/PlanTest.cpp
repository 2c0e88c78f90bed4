// SPDX-License-Identifier: MIT
// The plan: the nominal time from the description's own arithmetic, exact and in 64 bits
// over every round, beside the panel's costs; the planned runs of each leaf step.
#include <gtest/gtest.h>

#include <string>

#include <korvane-seq/describe.h>

namespace korvane::describe {
namespace {

Description Parse(const std::string& text) {
    return Load(text, "plan.json");
}

TEST(Plan, NominalTimeIsTheDescriptionsArithmetic) {
    // Two dummies and 16 dark frames at 5 ms, three doses of 40 ms settling and four slots
    // of 120 ms (the frames take less than their slots).
    const Description d = Parse(R"({"panel": {"readoutTime": 5}, "steps": [
        {"kind": "dummy", "length": 2},
        {"kind": "offset", "id": "dark", "length": 16},
        {"kind": "dose", "doses": [20, 40, 80], "steps": [
          {"kind": "timeGrid", "intervals": [120, 120, 120, 120], "steps": [
            {"kind": "xray", "id": "bright"},
            {"kind": "processingImage", "process": "gainPoint", "inputs": ["bright"]}]}]},
        {"kind": "tempo", "seconds": 2, "length": 3},
        {"kind": "delayedTempo", "seconds": 5, "delay": 2},
        {"kind": "processing", "process": "gainMap"}]})");
    const Plan plan(d);
    EXPECT_EQ(plan.NominalTime(), 18u * 5 + 3 * (40 + 4 * 120) + 3 * 2000 + 3000);
    EXPECT_EQ(plan.TotalTime(), double(plan.NominalTime()));  // no costs given
    EXPECT_EQ(plan.TotalRuns(), 2u + 16 + 3 * 4 * 2 + 3 + 1 + 1);

    // The panel's costs come on top, apart from the nominal time.
    PanelCosts costs;
    costs.darkFrame = 1;
    costs.xrayFrame = 2;
    costs.frameSum = 0.5;
    costs.gainFit = 10;
    const Plan costed(d, costs);
    EXPECT_EQ(costed.NominalTime(), plan.NominalTime());
    // The 18 dark frames and the gain fit over three doses add their costs; the x-ray frames
    // and gain points take less than their slots, which still rule.
    EXPECT_NEAR(costed.TotalTime(), double(plan.NominalTime()) + 18 * 1 + 10 * 3, 1e-6);
}

TEST(Plan, RoundsAddUpBeyond32Bits) {
    // 1000 rounds of 500 waits of an hour: 1.8e9 ms a round, 1.8e12 ms in all.
    std::string lengths;
    for (int i = 0; i < 1000; ++i) lengths += (i ? ", " : "") + std::string("1");
    const Description d =
        Parse(R"({"steps": [{"kind": "listAll", "lengths": [)" + lengths +
              R"(], "steps": [{"kind": "tempo", "seconds": 3600, "length": 500}]}]})");
    const Plan plan(d);
    EXPECT_EQ(plan.Rounds(), 1000u);
    EXPECT_EQ(plan.RoundNominalTime(0), 1800000000u);
    EXPECT_EQ(plan.NominalTime(), 1800000000000u);
    EXPECT_EQ(plan.TotalRuns(), 500000u);
}

TEST(Plan, CountedRoundsTakeTheirOwnCounts) {
    const Description d = Parse(R"({"steps": [
        {"kind": "listForGrid", "lengths": [1, 3, 2], "steps": [{"kind": "tempo", "seconds": 1}]},
        {"kind": "null", "length": 2}]})");
    const Plan plan(d);
    ASSERT_EQ(plan.Rounds(), 3u);
    EXPECT_EQ(plan.RoundNominalTime(0), 1000u);
    EXPECT_EQ(plan.RoundNominalTime(1), 3000u);
    EXPECT_EQ(plan.RoundNominalTime(2), 2000u);
    EXPECT_EQ(plan.RoundRuns(1), 3u + 2);
    EXPECT_EQ(plan.TotalRuns(), 6u + 3 * 2);
}

}  // namespace
}  // namespace korvane::describe
