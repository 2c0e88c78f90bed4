// SPDX-License-Identifier: MIT
// Loading a description: what a valid description gives, that each kind of fault is
// refused with a message naming its place, and that hostile texts are refused in bounded
// time and memory.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include <korvane-seq/describe.h>

namespace korvane::describe {
namespace {

// The label "test.json" stands in for a file name. IsRefusedWithItsPlace expects it at the front
// of what(), so the two must change together.
Description Parse(const std::string& text) {
    return Load(text, "test.json");
}

// Reads the effective text back as JSON so that tests can look up single values. The ordered type
// keeps the keys in the order they were written, and its comparison takes that order into account,
// so equality of two results covers key order as well as values.
nlohmann::ordered_json Effective(const Description& description) {
    return nlohmann::ordered_json::parse(EffectiveText(description));
}

// A text with "<NUL>" standing for a NUL byte.
std::string WithNul(std::string text) {
    // The rows hold their text as a C string, where a real NUL would end it early, so the marker
    // is swapped in only once the text is a std::string. Each pass searches from the start and
    // turns one five-character marker into one byte; the loop ends when none is left.
    for (std::size_t at; (at = text.find("<NUL>")) != std::string::npos;) {
        // The count-and-character form of replace is needed here: a "\0" literal passed as a C
        // string would count as empty and just delete the marker.
        text.replace(at, 5, 1, '\0');
    }
    return text;
}

TEST(RunDescription, ReadsEveryStepKindWithItsArguments) {
    // The order of the steps matters. The ids "bright" and "dark" belong to nested steps and are
    // named as inputs by processing steps; gainMap comes after a gainPoint step and defectMap
    // after the map steps, since the loader refuses them otherwise. The delayed dummy's delay of
    // 700 is not below its maximumDelayTime of 500, so it does not decline.
    const Description d = Parse(R"({
      "name": "all kinds", "width": 32, "height": 16, "seed": 7,
      "panel": {"offset": 900, "deadPixels": 1, "hotPixels": 2, "readoutTime": 3},
      "generator": {"settleTime": 25, "dose": 2.5},
      "length": 2, "restartable": true,
      "steps": [
        {"kind": "null", "length": 3},
        {"kind": "list", "length": 2, "restartable": true, "steps": [{"kind": "dummy"}]},
        {"kind": "listAll", "lengths": [2, 5], "steps": [{"kind": "tempo", "seconds": 0}]},
        {"kind": "listForGrid", "length": 4, "steps": [{"kind": "null"}]},
        {"kind": "timeGrid", "intervals": [100, 50], "immediateStart": true, "steps": [
          {"kind": "xray", "id": "bright", "length": 2, "prepareDelay": 30},
          {"kind": "processingImage", "process": "gainPoint", "inputs": ["bright"]}]},
        {"kind": "dose", "doses": [1.5, 3], "restartable": true, "steps": [
          {"kind": "offset", "id": "dark", "length": 4}]},
        {"kind": "delayedTempo", "seconds": 2, "delay": -1},
        {"kind": "delayedDummy", "length": 2, "maximumDelayTime": 500, "delay": 700},
        {"kind": "processingImage", "process": "offsetMap", "inputs": ["dark", "dark"]},
        {"kind": "processing", "process": "gainMap"},
        {"kind": "processing", "process": "defectMap", "length": 2}
      ]})");
    EXPECT_EQ(d.name, "all kinds");
    EXPECT_EQ(d.width, 32u);
    EXPECT_EQ(d.height, 16u);
    EXPECT_EQ(d.seed, 7u);
    EXPECT_EQ(d.panel.offset, 900);
    EXPECT_EQ(d.panel.hotPixels, 2u);
    EXPECT_EQ(d.panel.readoutTime, 3u);
    EXPECT_EQ(d.generator.settleTime, 25u);
    EXPECT_FLOAT_EQ(d.generator.dose, 2.5f);
    // The "length", "restartable" and "steps" at the top level of the text end up in root, which
    // has the same fields as a list step.
    EXPECT_EQ(d.root.length, 2u);
    EXPECT_TRUE(d.root.restartable);
    const auto& s = d.root.steps;
    // An ASSERT and not an EXPECT, because the lines below index up to s[10] and would read past
    // the end of a shorter vector.
    ASSERT_EQ(s.size(), 11u);
    EXPECT_EQ(s[0].kind, StepKind::Null);
    EXPECT_EQ(s[0].length, 3u);
    EXPECT_EQ(s[1].kind, StepKind::List);
    EXPECT_TRUE(s[1].restartable);
    // A step keeps its own path from the top of the description, with indexes from 0. The places
    // in error messages have the same form.
    EXPECT_EQ(s[1].steps.at(0).place, "steps[1].steps[0]");
    EXPECT_EQ(s[2].lengths, (std::vector<unsigned>{2, 5}));
    // For a listAll step, length is the number of entries in "lengths", here 2 for [2, 5], and not
    // their sum 7.
    EXPECT_EQ(s[2].length, 2u);
    // A single "length" of 4 is stored as the one-entry vector {4}, so code that reads lengths
    // need not care which of the two keys was given.
    EXPECT_EQ(s[3].lengths, (std::vector<unsigned>{4}));
    EXPECT_EQ(s[4].intervals, (std::vector<unsigned>{100, 50}));
    EXPECT_TRUE(s[4].immediateStart);
    // No "length" is given for this time grid; it comes from the number of intervals, two for
    // [100, 50].
    EXPECT_EQ(s[4].length, 2u);
    EXPECT_EQ(s[4].steps[0].prepareDelay, 30u);
    EXPECT_EQ(s[4].steps[0].id, "bright");
    // Both doses are exact in binary floating point, so plain equality works. The step's length
    // again follows from the number of entries.
    EXPECT_EQ(s[5].doses, (std::vector<float>{1.5f, 3.0f}));
    EXPECT_EQ(s[5].length, 2u);
    EXPECT_EQ(s[6].seconds, 2);
    // Unlike the seconds, a delay may be negative, so -1 must come through unchanged.
    EXPECT_EQ(s[6].delay, -1);
    EXPECT_EQ(s[7].maximumDelayTime, 500u);
    EXPECT_EQ(s[7].delay, 700);
    EXPECT_EQ(s[8].process, Process::OffsetMap);
    // Inputs keep their order and their repeats: naming "dark" twice gives two entries.
    EXPECT_EQ(s[8].inputs, (std::vector<std::string>{"dark", "dark"}));
    EXPECT_EQ(s[10].length, 2u);
}

// The effective description fills in every default and parses again to itself.
TEST(RunDescription, EffectiveDescriptionHasEveryDefaultAndReadsBackTheSame) {
    // The first text gives the least a description needs here, one step with a kind, so nearly
    // everything in its effective form is a default. The second mixes given and omitted arguments
    // over many kinds and nests an xray inside a time grid inside a dose step.
    const char* texts[] = {
        R"({"steps": [{"kind": "null"}]})",
        R"({"name": "all", "width": 16, "height": 8, "seed": 7, "length": 2, "restartable": true,
            "panel": {"readoutTime": 3}, "generator": {"dose": 0.1},
            "steps": [
              {"kind": "listAll", "lengths": [1, 3], "steps": [{"kind": "dummy"}]},
              {"kind": "listForGrid", "steps": [{"kind": "null", "length": 2}]},
              {"kind": "dose", "doses": [0.1, 20], "steps": [
                {"kind": "timeGrid", "intervals": [5, 6], "immediateStart": true, "steps": [
                  {"kind": "xray", "id": "x", "prepareDelay": 2}]}]},
              {"kind": "offset", "id": "d", "length": 2},
              {"kind": "tempo"}, {"kind": "delayedTempo", "seconds": 0, "delay": -1},
              {"kind": "delayedDummy", "maximumDelayTime": 1, "delay": 2},
              {"kind": "processingImage", "process": "offsetMap", "inputs": ["d"]},
              {"kind": "processingImage", "process": "gainPoint", "inputs": ["x"]},
              {"kind": "processing", "process": "gainMap"},
              {"kind": "list", "steps": [{"kind": "processing", "process": "mark"}]}]})",
    };
    for (const char* text : texts) {
        // The first pass fills in the defaults; its dump is then loaded as if a user had written
        // it. Equality shows that the loader accepts each key and value the writer puts out for
        // these texts, and that a second pass changes nothing.
        const auto effective = Effective(Parse(text));
        EXPECT_EQ(Effective(Parse(effective.dump())), effective) << text;
    }

    const auto defaults = Effective(Parse(texts[0]));
    EXPECT_EQ(defaults["width"], 64);
    EXPECT_EQ(defaults["seed"], 1);
    // JSON numbers compare by value across integer and floating types, so this holds whether the
    // text says 1000 or 1000.0.
    EXPECT_EQ(defaults["panel"]["offset"], 1000.0);
    EXPECT_EQ(defaults["panel"]["readoutTime"], 0);
    EXPECT_EQ(defaults["generator"]["settleTime"], 40);
    EXPECT_EQ(defaults["generator"]["dose"], 10.0);
    // The comparison is with the whole object, so it also fails if a null step writes a further
    // key or writes "length" before "kind".
    EXPECT_EQ(defaults["steps"][0], (nlohmann::ordered_json{{"kind", "null"}, {"length", 1}}));

    const auto all = Effective(Parse(texts[1]));
    EXPECT_EQ(all["generator"]["dose"], 0.1);  // the float's shortest text, not 0.100000001
    // This listForGrid step gave neither "length" nor "lengths". The default count of 1 is written
    // in the array form, as "lengths": [1].
    EXPECT_EQ(all["steps"][1]["lengths"], nlohmann::ordered_json::array({1}));
    EXPECT_EQ(all["steps"][2]["doses"], nlohmann::ordered_json::array({0.1, 20.0}));
    // The path goes through the dose step and its time grid to the xray. The given id and
    // prepareDelay are kept, and the omitted length is filled in as 1.
    EXPECT_EQ(all["steps"][2]["steps"][0]["steps"][0],
              (nlohmann::ordered_json{
                  {"kind", "xray"}, {"id", "x"}, {"length", 1}, {"prepareDelay", 2}}));
}

// Checks the defaults in the loaded structure itself, whereas the test above sees them through the
// written text.
TEST(RunDescription, DefaultsWhereNothingIsGiven) {
    const Description d = Parse(R"({"steps": [{"kind": "xray"}]})");
    EXPECT_EQ(d.width, 64u);
    EXPECT_EQ(d.height, 64u);
    EXPECT_EQ(d.root.length, 1u);
    EXPECT_FALSE(d.root.restartable);
    EXPECT_EQ(d.root.steps[0].length, 1u);
    EXPECT_EQ(d.root.steps[0].prepareDelay, 0u);
}

// One row of the table below. The place must match in full, the message by its beginning, and the
// position only where the row gives one.
struct Fault {
    // Set from __LINE__, and used both in the failure trace and in the test's name. Rows must
    // therefore start on different lines, as GoogleTest does not accept two parameters with the
    // same name.
    int line;
    const char* text;  // "<NUL>" stands for a NUL byte
    // What where() must return: a path such as steps[2].intervals[0], or a line and column for
    // faults found in the raw text. It is empty when the fault is the top-level value itself.
    const char* place;
    // Figures inside the compared part are checked too. For instance, 40 frames of 4096 × 4096
    // pixels at 2 bytes each make the 1280 MiB that one row expects, so changing a limit or a
    // wording means changing its rows.
    const char* message;       // the start of the message
    // Both numbers count from 1, and columns count characters, not bytes. In the row with the name
    // "äöü€" the 0 of the width is at column 56; counted in bytes it would be 61, since the four
    // characters take 9 bytes. For a duplicate key the position is that of the second key.
    const char* at = nullptr;  // "line:column" in the text; nullptr: not checked
};

// One row per kind of fault. Every row is refused with exactly this place.
const Fault faults[] = {
    {__LINE__, R"({"steps": [)", "line 1, column 12", "not valid JSON: ", "1:12"},
    {__LINE__, "{\"steps\":\n  [{\"kind\": \"null\", \"length\": 0}]}", "steps[0].length",
     "must be at least 1", "2:31"},
    // Hostile texts: numbers beyond a double, a NUL byte and what follows it, a duplicate
    // key, places after characters of several bytes.
    {__LINE__, R"({"steps": [{"kind": "null", "length": 1e400}]})", "line 1, column 39",
     "number out of range: 1e400", "1:39"},
    {__LINE__, R"({"steps": [{"kind": "dose", "doses": [1e309], "steps": [{"kind": "xray"}]}]})",
     "line 1, column 39", "number out of range: 1e309", "1:39"},
    {__LINE__, "{\"steps\": [{\"kind\": \"null\"}]}\n<NUL>garbage", "line 2, column 1",
     "a NUL byte", "2:1"},
    {__LINE__, R"({"name": "a<NUL>b", "steps": [{"kind": "null"}]})", "line 1, column 12",
     "a NUL byte", "1:12"},
    {__LINE__, R"({"steps": [{"kind": "null", "length": 2, "length": 3}]})", "steps[0].length",
     "duplicate key", "1:42"},
    {__LINE__, R"({"name": "äöü€", "steps": [{"kind": "null"}], "width": 0})", "width",
     "expected a positive integer (pixels)", "1:56"},
    // Integral numbers with a fraction or an exponent are integers, and are checked as such.
    {__LINE__, R"({"steps": [{"kind": "null", "length": 1e5}, {"kind": "null", "length": 2e5}]})",
     "steps[1].length", "must be at most 100000", "1:72"},
    {__LINE__, R"({"seed": 9.3e18, "steps": [{"kind": "null"}]})", "seed",
     "must be at most 9223372036854775807", "1:10"},
    {__LINE__, R"({"seed": 9223372036854775808, "steps": [{"kind": "null"}]})", "seed",
     "must be at most 9223372036854775807"},
    // A dose is a float for the library: one it cannot hold would not read back.
    {__LINE__, R"({"steps": [{"kind": "dose", "doses": [1e-50], "steps": [{"kind": "xray"}]}]})",
     "steps[0].doses[0]", "must be at least 1.17549e-38", "1:39"},
    {__LINE__, R"({"generator": {"dose": 1e-40}, "steps": [{"kind": "xray"}]})", "generator.dose",
     "must be at least 1.17549e-38"},
    // Ten million dummy frames of 10 s: 10^11 ms, beyond what the library's 32-bit
    // estimate holds.
    {__LINE__, R"({"panel": {"readoutTime": 10000}, "steps": [{"kind": "list", "length": 100000,
        "steps": [{"kind": "dummy", "length": 100}]}]})",
     "steps", "the run would last more than 2^31 milliseconds (24 days) by the description's"},
    // A declining dummy where a repeating list begins ends the list at its next pass.
    {__LINE__, R"({"length": 2, "steps": [
        {"kind": "delayedDummy", "maximumDelayTime": 5, "delay": 1}, {"kind": "null"}]})",
     "steps[0]", "declines (delay 1 is below maximumDelayTime 5) where steps begins", "2:9"},
    {__LINE__, R"({"steps": [{"kind": "listForGrid", "lengths": [1, 3], "steps": [
        {"kind": "delayedDummy", "maximumDelayTime": 5, "delay": 1}, {"kind": "null"}]}]})",
     "steps[0].steps[0]", "declines (delay 1 is below maximumDelayTime 5) where steps[0].steps"},
    {__LINE__, R"({"steps": [{"kind": "dose", "doses": [1, 2], "steps": [
        {"kind": "delayedDummy", "maximumDelayTime": 5, "delay": 1}, {"kind": "xray"}]}]})",
     "steps[0].steps[0]", "declines"},
    {__LINE__, "[1, 2]", "", "expected an object"},
    {__LINE__, R"({"name": "x"})", "steps", "missing (an array of steps)"},
    {__LINE__, R"({"steps": {}})", "steps", "expected an array of steps"},
    {__LINE__, R"({"stepz": []})", "stepz", "unknown key (expected one of name, width"},
    {__LINE__, R"({"steps": [3]})", "steps[0]", "expected an object with a \"kind\""},
    {__LINE__, R"({"steps": [{"length": 2}]})", "steps[0].kind", "missing (one of null, list"},
    {__LINE__, R"({"steps": [{"kind": "xrya"}]})", "steps[0].kind", "unknown step kind \"xrya\""},
    {__LINE__, R"({"steps": [{"kind": 5}]})", "steps[0].kind", "expected a string"},
    {__LINE__, R"({"steps": [{"kind": "null", "lenght": 2}]})", "steps[0].lenght", "unknown key"},
    {__LINE__, R"({"steps": [{"kind": "null", "length": -1}]})", "steps[0].length",
     "expected a non-negative integer"},
    {__LINE__, R"({"steps": [{"kind": "null", "length": 1.5}]})", "steps[0].length",
     "expected a non-negative integer"},
    {__LINE__, R"({"steps": [{"kind": "null", "length": "2"}]})", "steps[0].length",
     "expected a non-negative integer"},
    {__LINE__, R"({"steps": [{"kind": "null", "length": 100001}]})", "steps[0].length",
     "must be at most 100000"},
    {__LINE__, R"({"steps": [{"kind": "null", "length": 18446744073709551615}]})",
     "steps[0].length", "must be at most 100000"},
    {__LINE__, R"({"steps": [{"kind": "list", "restartable": 1, "steps": []}]})",
     "steps[0].restartable", "expected true or false"},
    {__LINE__, R"({"steps": [{"kind": "list"}]})", "steps[0].steps", "missing (an array of steps)"},
    {__LINE__, R"({"steps": [{"kind": "null"}, {"kind": "null"},
        {"kind": "timeGrid", "intervals": [0], "steps": []}]})",
     "steps[2].intervals[0]", "expected a positive integer (milliseconds)"},
    {__LINE__, R"({"steps": [{"kind": "timeGrid", "intervals": [100, -5], "steps": []}]})",
     "steps[0].intervals[1]", "expected a positive integer (milliseconds)"},
    {__LINE__, R"({"steps": [{"kind": "timeGrid", "intervals": [], "steps": []}]})",
     "steps[0].intervals", "expected at least one interval"},
    {__LINE__, R"({"steps": [{"kind": "timeGrid", "steps": []}]})", "steps[0].intervals",
     "missing"},
    {__LINE__, R"({"steps": [{"kind": "timeGrid", "intervals": [3600001], "steps": []}]})",
     "steps[0].intervals[0]", "must be at most 3600000 (milliseconds)"},
    {__LINE__, R"({"steps": [{"kind": "dose", "doses": [10, 0], "steps": []}]})",
     "steps[0].doses[1]", "expected a positive number (µGy)"},
    {__LINE__, R"({"steps": [{"kind": "dose", "doses": ["10"], "steps": []}]})",
     "steps[0].doses[0]", "expected a positive number (µGy)"},
    {__LINE__, R"({"steps": [{"kind": "dose", "doses": [], "steps": []}]})", "steps[0].doses",
     "expected at least one dose"},
    {__LINE__, R"({"steps": [{"kind": "xray", "prepareDelay": 60001}]})", "steps[0].prepareDelay",
     "must be at most 60000 (milliseconds)"},
    {__LINE__, R"({"steps": [{"kind": "tempo", "seconds": -2}]})", "steps[0].seconds",
     "expected a non-negative integer (seconds)"},
    {__LINE__, R"({"steps": [{"kind": "listAll", "lengths": [], "steps": []}]})",
     "steps[0].lengths", "expected at least one count"},
    {__LINE__, R"({"steps": [{"kind": "listAll", "length": 2, "lengths": [1], "steps": []}]})",
     "steps[0].lengths", "give either"},
    {__LINE__, R"({"steps": [{"kind": "processing"}]})", "steps[0].process", "missing"},
    {__LINE__, R"({"steps": [{"kind": "processing", "process": "offsetMap"}]})", "steps[0].process",
     "\"offsetMap\" runs in a step of kind \"processingImage\""},
    {__LINE__, R"({"steps": [{"kind": "processing", "process": "bake"}]})", "steps[0].process",
     "unknown process \"bake\""},
    {__LINE__, R"({"steps": [{"kind": "processingImage", "process": "offsetMap", "inputs": []}]})",
     "steps[0].inputs", "expected at least one image step id"},
    {__LINE__, R"({"steps": [{"kind": "offset", "id": "dark"},
        {"kind": "processingImage", "process": "offsetMap", "inputs": ["drak"]}]})",
     "steps[1].inputs[0]", "no step has the id \"drak\""},
    {__LINE__, R"({"steps": [{"kind": "dummy", "id": "d"},
        {"kind": "processingImage", "process": "offsetMap", "inputs": ["d"]}]})",
     "steps[1].inputs[0]", "the step \"d\" at steps[0] is not an image step"},
    {__LINE__, R"({"steps": [{"kind": "offset", "id": "a"}, {"kind": "xray", "id": "a"}]})",
     "steps[1].id", "the id \"a\" is already used by steps[0]"},
    {__LINE__, R"({"steps": [{"kind": "offset", "id": "../x"}]})", "steps[0].id",
     "expected 1 to 64 letters"},
    {__LINE__, R"({"steps": [{"kind": "processing", "process": "gainMap"}]})", "steps[0]",
     "gainMap needs a gainPoint step before it"},
    {__LINE__, R"({"steps": [{"kind": "processing", "process": "defectMap"}]})", "steps[0]",
     "defectMap needs an offsetMap or a gainMap step before it"},
    {__LINE__, R"({"width": 0, "steps": []})", "width", "expected a positive integer (pixels)"},
    {__LINE__, R"({"width": 65536, "steps": []})", "width", "must be at most 65535 (pixels)"},
    {__LINE__, R"({"width": 65535, "height": 65535, "steps": []})", "width × height",
     "65535 × 65535 pixels of 2 bytes do not fit in 32 bits"},
    {__LINE__, R"({"width": 4096, "height": 4096, "steps": [{"kind": "offset", "length": 40}]})",
     "steps", "the image steps reserve 40 frames of 4096 × 4096 pixels (1280 MiB)"},
    {__LINE__, R"({"width": 4097, "height": 4096, "steps": []})", "width × height",
     "16781312 pixels are more than the 16777216 that the simulated panel holds"},
    {__LINE__, R"({"width": 4096, "height": 4096, "steps": [
        {"kind": "dose", "doses": [1, 2, 3, 4, 5, 6, 7, 8], "steps": []}]})",
     "steps", "the gain fit would gather 9 doses of 16777216 pixels (1152 MiB)"},
    {__LINE__,
     R"({"width": 8, "height": 8, "panel": {"deadPixels": 7, "hotPixels": 0}, "steps": []})",
     "panel", "7 defect pixels are more than a tenth of the 64 pixels"},
    {__LINE__, R"({"panel": {"sensitivity": 0}, "steps": []})", "panel.sensitivity",
     "expected a positive number (counts per µGy)"},
    {__LINE__, R"({"panel": {"colour": 1}, "steps": []})", "panel.colour", "unknown key"},
    {__LINE__, R"({"generator": {"settleTime": 10001}, "steps": []})", "generator.settleTime",
     "must be at most 10000 (milliseconds)"},
    {__LINE__, R"({"seed": -1, "steps": []})", "seed", "expected a non-negative integer"},
    {__LINE__, R"({"steps": [{"kind": "list", "length": 100000, "steps": [
        {"kind": "list", "length": 100000, "steps": [{"kind": "null"}]}]}]})",
     "steps", "the description runs more than 10000000 steps"},
    {__LINE__, R"({"steps": [{"kind": "list", "length": 3000, "steps": [
        {"kind": "tempo", "length": 1000, "seconds": 3600}]}]})",
     "steps", "the run would last more than 2^31 milliseconds"},
};

// The fixture is empty; it exists to bind the Fault rows to TEST_P.
class RunDescriptionFault : public testing::TestWithParam<Fault> {};

// Loads the row's text and checks each part of the error by itself, then checks that what() is put
// together from those same parts.
TEST_P(RunDescriptionFault, IsRefusedWithItsPlace) {
    const Fault& fault = GetParam();
    SCOPED_TRACE("row at line " + std::to_string(fault.line));
    try {
        Parse(WithNul(fault.text));
        // Reached when Parse returns without throwing. An exception of another type is not caught
        // below, and GoogleTest reports it as a failure of this row.
        ADD_FAILURE() << "accepted";
    } catch (const DescriptionError& error) {
        EXPECT_EQ(error.where(), fault.place);
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this is a prefix test. The full message is printed on failure.
        EXPECT_EQ(error.message().rfind(fault.message, 0), 0u) << error.message();
        // A line of 0 means that the error carries no position; the string then stays empty, and
        // what() must leave the position out.
        const std::string at =
            error.line() ? std::to_string(error.line()) + ":" + std::to_string(error.column()) : "";
        // Rows without an expected position still have the reported one checked for its form in
        // what() below.
        if (fault.at) {
            EXPECT_EQ(at, fault.at);
        }
        // With an empty place, the separator ": " must go as well, so that the message directly
        // follows the file and position.
        const std::string where =
            std::string(fault.place).empty() ? "" : fault.place + std::string(": ");
        // For the row with a length of 0 on its second line, this expects "test.json:2:31:
        // steps[0].length: " and then the message.
        EXPECT_EQ(error.what(),
                  "test.json" + (at.empty() ? "" : ":" + at) + ": " + where + error.message());
    }
}

// Each row becomes a test of its own, so one failing row does not hide the others.
INSTANTIATE_TEST_SUITE_P(Table, RunDescriptionFault, testing::ValuesIn(faults),
                         [](const testing::TestParamInfo<Fault>& info) {
                             // Names may hold only letters, digits and underscores, which rules
                             // out using the place. The line number leads straight to the row, but
                             // the names shift when lines are added above it.
                             return "Line" + std::to_string(info.param.line);
                         });

TEST(RunDescription, RefusesNestingDeeperThanTheLimit) {
    std::string text = R"({"steps": [)";
    // Opens one list more than the limit, 17 for a limit of 16. Each list adds an object and an
    // array, so with the outer two the text is 36 levels deep. That stays below the 64 levels
    // allowed for raw text, so it is the limit on steps that answers here.
    for (unsigned i = 0; i < Limits::maxDepth + 1; ++i) text += R"({"kind": "list", "steps": [)";
    // Closes as many lists as were opened, so the text is valid JSON and nesting is its one fault.
    for (unsigned i = 0; i < Limits::maxDepth + 1; ++i) text += "]}";
    text += "]}";
    try {
        Parse(text);
        ADD_FAILURE() << "accepted";
    } catch (const DescriptionError& error) {
        EXPECT_NE(error.message().find("nested deeper than 16"), std::string::npos);
    }
}

// This check concerns the byte count at 2 bytes a pixel, not what the simulated panel can hold:
// 46340 × 46340 passes here, though a description with far fewer pixels, 4097 × 4096, is refused.
TEST(RunDescription, FrameSizeCheckGuardsThe32BitByteCount) {
    EXPECT_NO_THROW(CheckFrameSize(46340, 46340, "x"));  // 4294614400 bytes, below 2^32
    // 65535 × 32769 pixels of 2 bytes are 4295032830 bytes, just over 2^32 = 4294967296. In 32
    // bits the count would wrap to 65534 and look small.
    EXPECT_THROW(CheckFrameSize(65535, 32769, "x"), DescriptionError);
    EXPECT_THROW(CheckFrameSize(0, 1, "x"), DescriptionError);
    // A side that does not itself fit in 32 bits must be refused too, and not cut down to its low
    // bits first.
    EXPECT_THROW(CheckFrameSize(1ull << 33, 1, "x"), DescriptionError);
}

TEST(RunDescription, NominalStepsMultiplyAndSum) {
    const Description d = Parse(R"({"length": 2, "steps": [
        {"kind": "null", "length": 3},
        {"kind": "timeGrid", "intervals": [10, 10, 10], "steps": [{"kind": "xray", "length": 2}]},
        {"kind": "dose", "doses": [1, 2], "steps": [{"kind": "dummy", "length": 5}]}]})");
    // The time grid counts as 3 passes, one for each interval, and the dose step as 2, one for
    // each dose. That gives 3 + 6 + 10 = 19 for one pass of the root and 38 for its length of 2.
    // The containers add nothing of their own.
    EXPECT_EQ(NominalSteps(d.root), 2u * (3 + 3 * 2 + 2 * 5));
}

// Nesting far beyond any description is refused by its place before anything walks it,
// in time and memory linear in the text.
TEST(LoadHostile, DeepNestingIsRefusedAtTheFirstBracketTooDeep) {
    // One opener nests arrays and the other objects, as both count towards the same depth.
    for (const char* open : {"[", "{\"a\":"}) {
        std::string text;
        // The openers are not closed, so the text is also incomplete JSON. The depth error must
        // come first, without reading on to the end.
        for (int i = 0; i < 100000; ++i) text += open;
        try {
            Parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const DescriptionError& error) {
            EXPECT_EQ(error.line(), 1u);
            // The first bracket too deep comes right after maxTextDepth complete openers. With a
            // depth of 64 that is column 65 for "[" and column 321 for the five characters of
            // {"a":.
            EXPECT_EQ(error.column(), 1 + maxTextDepth * std::string(open).size());
            EXPECT_EQ(error.message(), "nested deeper than 64 levels of arrays and objects");
        }
    }
}

// A duplicate key is found in an object of many keys too, and in an object inside one.
TEST(LoadHostile, DuplicateKeysAmongManyAreFound) {
    std::string keys;
    // None of these keys is known to the loader, so the tests also require that a duplicate is
    // reported ahead of an unknown key.
    for (int i = 0; i < 40; ++i) keys += "\"k" + std::to_string(i) + "\": 1, ";
    // The first text repeats a key in the outer object, the second in the inner one. In the third,
    // the inner object reuses the outer names, which is allowed, and the repeat of k7 comes after
    // it closes, so the outer object's keys must still be remembered then.
    for (const std::string& text :
         {"{" + keys + "\"k5\": 2, \"steps\": []}",
          "{" + keys + "\"inner\": {" + keys + "\"k39\": 0}, \"steps\": []}",
          "{" + keys + "\"inner\": {" + keys + "\"x\": 0}, \"k7\": 2, \"steps\": []}"}) {
        try {
            Parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const DescriptionError& error) {
            EXPECT_EQ(error.message(), "duplicate key (a key may appear once in an object)");
            EXPECT_EQ(error.line(), 1u);
        }
    }
}

// What the schema calls an integer the loader takes as one.
TEST(LoadHostile, IntegralNumbersAreIntegers) {
    // A fraction of zeros or an exponent does not make a number non-integral: 1e1 is 10 and 2.000
    // is 2. Negative zero passes as a non-negative integer and gives 0. The table above has 1.5
    // refused.
    const Description d = Parse(R"({"width": 32.0, "height": 1e1, "seed": 5E0,
        "steps": [{"kind": "tempo", "seconds": -0.0, "length": 2.000}]})");
    EXPECT_EQ(d.width, 32u);
    EXPECT_EQ(d.height, 10u);
    EXPECT_EQ(d.seed, 5u);
    EXPECT_EQ(d.root.steps[0].seconds, 0);
    EXPECT_EQ(d.root.steps[0].length, 2u);
}

// A name's limit counts characters, as the schema's maxLength does.
TEST(LoadHostile, NameLengthCountsCharacters) {
    std::string name;
    for (int i = 0; i < 200; ++i) name += "€";  // 3 bytes each
    // 200 characters of 3 bytes are 600 bytes, and the name is accepted and returned unchanged.
    // One more character, the "x" below, makes 201 and is refused.
    EXPECT_EQ(Parse(R"({"name": ")" + name + R"(", "steps": [{"kind": "null"}]})").name, name);
    EXPECT_THROW(Parse(R"({"name": ")" + name + R"(x", "steps": [{"kind": "null"}]})"),
                 DescriptionError);
}

// The effective description loads again as the same description, at the edges of its
// ranges too.
TEST(LoadHostile, EffectiveDescriptionRoundTripsAtTheEdges) {
    // Each value breaks if it passes through too narrow a type or too few digits. The seed is 2^63
    // - 1, which a double would round to 2^63. 1e-300 would become 0 in a float, and the offset is
    // the double next below 60000. The first dose is the smallest normal float, the lower limit
    // for doses.
    const Description d = Parse(R"({"seed": 9223372036854775807, "generator": {"dose": 1.2e-38},
        "panel": {"gainSpread": 1e-300, "offset": 59999.999999999993},
        "steps": [{"kind": "dose", "doses": [1.1754943508222875e-38, 10000, 0.1], "steps": [
          {"kind": "xray"}]}]})");
    const std::string text = EffectiveText(d);
    const Description again = Parse(text);
    EXPECT_EQ(again.seed, 9223372036854775807u);
    // Exact equality is meant, not EXPECT_FLOAT_EQ, as the written digits must give back the same
    // float. Comparing with d and not with the literals leaves out the rounding of the first load.
    EXPECT_EQ(again.generator.dose, d.generator.dose);
    EXPECT_EQ(again.panel.gainSpread, d.panel.gainSpread);
    EXPECT_EQ(again.panel.offset, d.panel.offset);
    EXPECT_EQ(again.root.steps[0].doses, d.root.steps[0].doses);
    // Writing the reloaded description must give the same text byte for byte, which also covers
    // the fields not compared above.
    EXPECT_EQ(EffectiveText(again), text);
}

}  // namespace
}  // namespace korvane::describe
