// SPDX-License-Identifier: MIT
// The files and displays of korvane-seq-run: TIFF and PNG writers, the timeline picture,
// and the progress texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include <unistd.h>

#include "ImageFiles.h"
#include "LogText.h"
#include "OutputFolder.h"
#include "Progress.h"
#include "Timeline.h"

namespace korvane_run {
namespace {

// Exercises the runner's output code by what it leaves behind: image and text files, an SVG
// timeline and progress texts. Tests that write to disk use this fixture, which gives each one a
// fresh folder; File registers a path in it, and TearDown deletes the registered paths before the
// folder. The other tests call functions that return text or pixels and compare them with values
// written out by hand. SmallRecord builds the run that the timeline test draws, while the progress
// tests alter a state in stages to see which parts of each text appear.
class RunOutputs : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array. The fatal
        // assertion keeps a test body from running without its folder.
        char pattern[] = "/tmp/korvane-run-outputs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // rmdir takes only an empty folder, so a file made without File would leave the folder
        // behind. Removing a registered path that was never created has no effect.
        for (const auto& file : files) std::remove(file.c_str());
        rmdir(dir.c_str());
    }
    // Returns a copy, so the path stays valid when a later push_back moves the vector. The order
    // of calls gives the index: the first path is files[0].
    std::string File(const std::string& name) {
        files.push_back(dir + "/" + name);
        return files.back();
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir;
    std::vector<std::string> files;
};

TEST_F(RunOutputs, TiffRoundTripsEachSampleType) {
    const unsigned w = 7, h = 3;
    std::vector<std::uint16_t> counts(w * h);
    std::vector<float> gains(w * h);
    std::vector<std::uint8_t> flags(w * h);
    for (unsigned i = 0; i < w * h; ++i) {
        // Samples from 60000 to 60020 lie above 32767, so reading them as signed 16-bit values
        // would change them.
        counts[i] = static_cast<std::uint16_t>(60000 + i);
        gains[i] = 0.5f + 0.01f * float(i);
        flags[i] = static_cast<std::uint8_t>(i % 4);
    }
    WriteTiff16(File("a.tiff"), w, h, counts);
    WriteTiffFloat(File("b.tiff"), w, h, gains);
    WriteTiff8(File("c.tiff"), w, h, flags);
    const TiffImage a = ReadTiff(files[0]);
    const TiffImage b = ReadTiff(files[1]);
    const TiffImage c = ReadTiff(files[2]);
    EXPECT_EQ(a.width, w);
    EXPECT_EQ(a.height, h);
    EXPECT_EQ(a.bitsPerSample, 16u);
    EXPECT_FALSE(a.floating);
    EXPECT_EQ(b.bitsPerSample, 32u);
    EXPECT_TRUE(b.floating);
    EXPECT_EQ(c.bitsPerSample, 8u);
    for (unsigned i = 0; i < w * h; ++i) {
        EXPECT_EQ(a.pixels[i], counts[i]);
        EXPECT_EQ(b.pixels[i], gains[i]);
        EXPECT_EQ(c.pixels[i], flags[i]);
    }
}

TEST_F(RunOutputs, PngHasTheSignatureAndTheSize) {
    WritePng8(File("p.png"), 5, 4, std::vector<std::uint8_t>(20, 128));
    const std::string png = Read(files[0]);
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4).
    // The fatal assertion keeps the fixed offsets below within the string.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // PNG integers are big-endian. Going through unsigned char stops a byte above 127 from
    // spreading its sign over the higher bits.
    const auto be32 = [&](std::size_t at) {
        return (unsigned(static_cast<unsigned char>(png[at])) << 24) |
               (unsigned(static_cast<unsigned char>(png[at + 1])) << 16) |
               (unsigned(static_cast<unsigned char>(png[at + 2])) << 8) |
               unsigned(static_cast<unsigned char>(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 5u);
    EXPECT_EQ(be32(20), 4u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 0);  // grey
}

TEST_F(RunOutputs, WritersNameTheFileTheyCannotCreate) {
    try {
        WriteTiff16(dir + "/missing/x.tiff", 1, 1, {0});
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("missing/x.tiff: cannot create"),
                  std::string::npos);
    }
    EXPECT_THROW(WritePng8(dir + "/missing/x.png", 1, 1, {0}), std::runtime_error);
    // A 2 by 2 picture needs four samples and gets one, so the writer must refuse it. File
    // registers the name in case something was created before the throw.
    EXPECT_THROW(WriteTiff16(File("bad.tiff"), 2, 2, {0}), std::runtime_error);
}

// Every writer of an output names the system's cause of a failure: here a file that is
// created but cannot take a byte (/dev/full), and a folder that is missing.
TEST_F(RunOutputs, WritersNameTheCauseOfAFailure) {
    const std::vector<std::uint16_t> counts(64 * 64, 1000);
    const std::vector<float> gains(64 * 64, 1.0f);
    const std::vector<std::uint8_t> grey(64 * 64, 128);
    const struct {
        const char* what;
        std::function<void(const std::string&)> write;
    } writers[] = {
        {"16-bit TIFF", [&](const std::string& path) { WriteTiff16(path, 64, 64, counts); }},
        {"float TIFF", [&](const std::string& path) { WriteTiffFloat(path, 64, 64, gains); }},
        {"8-bit TIFF", [&](const std::string& path) { WriteTiff8(path, 64, 64, grey); }},
        {"PNG", [&](const std::string& path) { WritePng8(path, 64, 64, grey); }},
        {"text", [&](const std::string& path) { WriteTextFile(path, std::string(1 << 16, 'x')); }},
    };
    const struct {
        std::string path;
        const char* cause;
    } places[] = {
        {"/dev/full", "No space left on device"},
        {dir + "/missing/file", "No such file or directory"},
    };
    for (const auto& writer : writers) {
        for (const auto& place : places) {
            SCOPED_TRACE(std::string(writer.what) + " to " + place.path);
            try {
                writer.write(place.path);
                ADD_FAILURE() << "written";
            } catch (const std::runtime_error& error) {
                const std::string text = error.what();
                // rfind from position 0 can match only at the start, so the message must open with
                // the path; the cause may stand anywhere.
                EXPECT_EQ(text.rfind(place.path + ": cannot ", 0), 0u) << text;
                EXPECT_NE(text.find(place.cause), std::string::npos) << text;
            }
        }
    }
}

TEST(RunPreview, SpreadsThePercentilesOverTheGreyLevels) {
    std::vector<float> values(1000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i);
    values[0] = -1e6f;  // outliers beyond the percentiles are clipped
    values[999] = 1e6f;
    const auto picture = Preview(values);
    // Values 10 and 989 already reach 0 and 255, so about one percent is cut at each end. Value
    // 500 then lies at (500 - 10) / 979 of the span, about half, hence near 128. Scaling from
    // minimum to maximum would let the two outliers push nearly all values to about 128.
    EXPECT_EQ(picture[0], 0);
    EXPECT_EQ(picture[999], 255);
    EXPECT_EQ(picture[10], 0);
    EXPECT_EQ(picture[989], 255);
    EXPECT_NEAR(picture[500], 128, 2);
    // Equal values leave a span of zero, which must give an all-zero picture and not a division by
    // zero.
    EXPECT_EQ(Preview(std::vector<float>(4, 3.0f)), std::vector<std::uint8_t>(4, 0));
}

TEST(RunPreview, CountsRoundAndClamp) {
    // 1.4 and 1.6 part ways because values are rounded, not truncated. The limits must be applied
    // before the conversion, since converting an out-of-range float to an integer is undefined.
    EXPECT_EQ(ToCounts({-5.0f, 1.4f, 1.6f, 70000.0f}),
              (std::vector<std::uint16_t>{0, 1, 2, 65535}));
}

// Builds a canceled run of one second. Times are seconds and nanoseconds, so {100, 200000000} is
// 200 ms after the start. Runs and preparations refer to steps by index, so the order of the steps
// matters.
Record SmallRecord() {
    Record record;
    record.start = {100, 0};
    record.end = {101, 0};
    record.steps.push_back({"steps[0]", "xray <bright> & co", StepKind::XRay, -1, 1});
    record.steps.push_back({"steps[1]", "offset", StepKind::Offset, -1, 1});
    StepRun run;
    run.step = 0;
    run.start = {100, 200000000};
    run.end = {100, 210000000};
    run.ended = true;
    run.gridTime = boost::xtime{100, 190000000};
    record.runs.push_back(run);
    // The same object serves again for step 1: it keeps the times from 200 to 210 ms but loses its
    // grid time.
    run.step = 1;
    run.gridTime.reset();
    record.runs.push_back(run);
    Preparation preparation;
    preparation.step = 0;
    preparation.deadline = boost::xtime{100, 150000000};
    preparation.called = {100, 151000000};
    record.preparations.push_back(preparation);
    record.doses.push_back({0, 20.0f, {100, 50000000}, boost::xtime{100, 90000000}});
    record.cancels.push_back({100, 900000000});
    record.log.push_back({{100, 910000000}, "[E] .\\SequenceTempo(48): sequence canceled"});
    record.log.push_back({{100, 950000000}, "[I] Next dose : 20 µGy"});
    return record;
}

TEST(RunTimeline, DrawsRowsRunsSlotsPreparationsAndDoses) {
    const std::string svg = TimelineSvg(SmallRecord(), "run <1>");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_NE(svg.find("run &lt;1&gt;"), std::string::npos);
    EXPECT_NE(svg.find("xray &lt;bright&gt; &amp; co"), std::string::npos);
    // The [I] log line holds this text too, but it is not drawn, as the last check shows, so a
    // match comes from the dose.
    EXPECT_NE(svg.find("20 µGy"), std::string::npos);
    EXPECT_EQ(svg.find("<bright>"), std::string::npos);
    // The x-ray frame's bar starts at 200 ms of 1020 drawn over 900 pixels from x = 260.
    EXPECT_NE(svg.find("<rect x=\"436.5\""), std::string::npos);
    EXPECT_NE(svg.find("<circle cx=\"392.4\""), std::string::npos);  // the deadline at 150 ms
    EXPECT_NE(svg.find(">Cancel</text>"), std::string::npos);
    // The leading > pins the start of the drawn text, so the "[E] " mark must be gone.
    EXPECT_NE(svg.find(">.\\SequenceTempo(48): sequence canceled</text>"), std::string::npos);
    EXPECT_EQ(svg.find("Next dose"), std::string::npos);  // info lines are not drawn
}

TEST(RunTimeline, EscapesAndDropsControlCharacters) {
    // Only the escape byte is dropped; the printable "[2J" after it stays. XML 1.0 does not allow
    // that byte even as a character reference.
    EXPECT_EQ(EscapeXml("a<b>&\"'\x1b[2J"), "a&lt;b&gt;&amp;&quot;&apos;[2J");
}

TEST(RunProgress, FormatsDurations) {
    // Rounding has to come before the choice of form: 59960 ms rounds to 60.0 s and so becomes
    // 1:00.0, not 60.0 s. From one hour on, whole seconds are shown, so the last case's 6.63 s end
    // as 07. Hours are not folded into days, and negative times show as zero.
    const struct {
        double milliseconds;
        const char* shown;
    } cases[] = {
        {0, "0.0 s"},         {1234, "1.2 s"},        {-5, "0.0 s"},
        {59949, "59.9 s"},    {59960, "1:00.0"},      {125000, "2:05.0"},
        {119960, "2:00.0"},   {3599940, "59:59.9"},   {3599960, "1:00:00"},
        {3725000, "1:02:05"}, {36000000, "10:00:00"}, {100001766630.0, "27778:16:07"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(FormatDuration(row.milliseconds), row.shown) << row.milliseconds;
    }
}

TEST(RunProgress, LineBarAndJsonShowStepsAndTimes) {
    ProgressState state;
    state.done = 12;
    state.total = 40;
    state.elapsed = 3200;
    state.remaining = 6800;
    EXPECT_EQ(ProgressLine(state), "progress: 12/40 steps, elapsed 3.2 s, remaining 6.8 s");
    const std::string bar = ProgressBar(state, 120);
    EXPECT_EQ(bar.rfind(" 30% [", 0), 0u) << bar;
    // The prefix " 30% [" is six characters long, so this takes what lies between the brackets.
    const std::string inside = bar.substr(6, bar.find(']') - 6);
    const auto filled = std::count(inside.begin(), inside.end(), '#');
    EXPECT_EQ(filled + std::count(inside.begin(), inside.end(), '.'), long(inside.size()));
    // 12 of 40 is 0.3, and the filled part may differ from it by half a cell at most, as rounding
    // to whole cells allows.
    EXPECT_NEAR(double(filled) / double(inside.size()), 0.3, 0.5 / double(inside.size()));
    EXPECT_LE(bar.size(), 119u);
    EXPECT_NE(bar.find("] 12/40 steps  3.2 s, 6.8 s left"), std::string::npos) << bar;
    EXPECT_NE(ProgressBar(state, 80).find('['), std::string::npos);  // a bar in 80 columns
    EXPECT_LE(ProgressBar(state, 40).size(), 39u);
    // The text is compared whole, so key order and spacing are fixed too. An empty step is written
    // as null.
    EXPECT_EQ(ProgressJson(state),
              "{\"event\": \"progress\", \"done\": 12, \"total\": 40, \"round\": 1, \"rounds\": 1, "
              "\"elapsedMs\": 3200, \"remainingMs\": 6800, \"step\": null, \"stepKind\": null, "
              "\"paused\": false, \"heldMs\": 0, \"pausedMs\": 0}");
    // The round appears once there is more than one; the exact line above, with a single round,
    // has none.
    state.rounds = 3;
    EXPECT_NE(ProgressLine(state).find("12/40 steps, round 1/3"), std::string::npos);

    // The step under way, in each form; the bar shows it when there is room.
    state.rounds = 1;
    state.step = "steps[2].steps[0]";
    state.stepKind = "timeGrid";
    state.stepText = "steps[2].steps[0] (timeGrid), waiting for a slot";
    EXPECT_EQ(ProgressLine(state),
              "progress: 12/40 steps, elapsed 3.2 s, remaining 6.8 s; at " + state.stepText);
    EXPECT_NE(ProgressBar(state, 200).find("6.8 s left  " + state.stepText), std::string::npos);
    EXPECT_LE(ProgressBar(state, 80).size(), 79u);
    // JSON takes step and stepKind, while the line and the bar take stepText, so whoever fills the
    // state must set all three.
    EXPECT_NE(
        ProgressJson(state).find(", \"step\": \"steps[2].steps[0]\", \"stepKind\": \"timeGrid\","),
        std::string::npos);
}

// While paused, each form shows the time held, and the bar shows it in place of the step.
TEST(RunProgress, APauseShowsTheTimeHeldAndHowToContinue) {
    ProgressState state;
    state.done = 3;
    state.total = 10;
    state.elapsed = 5000;
    state.remaining = 2000;
    state.stepText = "steps[1] (tempo)";
    state.paused = true;
    // Two different times show which one a text uses: the line and the bar give 3.2 s from heldMs,
    // and JSON gives both.
    state.heldMs = 3200;
    state.pausedMs = 4200;
    state.resumeHint = "p or SIGUSR2 continues";
    EXPECT_EQ(ProgressLine(state),
              "progress: 3/10 steps, elapsed 5.0 s, remaining 2.0 s; at steps[1] (tempo); "
              "paused for 3.2 s (p or SIGUSR2 continues)");
    const std::string bar = ProgressBar(state, 200);
    EXPECT_NE(bar.find("2.0 s left  paused for 3.2 s (p or SIGUSR2 continues)"), std::string::npos)
        << bar;
    // At 80 columns the bar makes room for the time held; the hint goes first.
    const std::string narrow = ProgressBar(state, 80);
    EXPECT_LE(narrow.size(), 79u) << narrow;
    // 3 of 10 fills at least the first cell, so "[#" shows that the bar itself survived the narrow
    // width.
    EXPECT_NE(narrow.find("[#"), std::string::npos) << narrow;
    EXPECT_NE(narrow.find("2.0 s left  paused for 3.2 s"), std::string::npos) << narrow;
    EXPECT_NE(ProgressJson(state).find("\"paused\": true, \"heldMs\": 3200, \"pausedMs\": 4200}"),
              std::string::npos);

    PauseEvent pause;
    pause.by = "SIGUSR1";
    pause.elapsed = 1800;
    pause.step = "steps[1]";
    pause.stepKind = "tempo";
    EXPECT_EQ(PauseJson(pause),
              "{\"event\": \"pause\", \"by\": \"SIGUSR1\", \"elapsedMs\": 1800, "
              "\"step\": \"steps[1]\", \"stepKind\": \"tempo\"}");
    // stepKind still holds "tempo", yet both fields turn null: an empty step decides for the pair.
    pause.step.clear();
    EXPECT_NE(PauseJson(pause).find("\"step\": null, \"stepKind\": null}"), std::string::npos);
    PauseEvent resumed;
    resumed.pause = false;
    resumed.by = "the p key";
    resumed.elapsed = 5000;
    // The fraction is there to show that the length is written in whole milliseconds.
    resumed.length = 3200.4;
    EXPECT_EQ(PauseJson(resumed),
              "{\"event\": \"continue\", \"by\": \"the p key\", "
              "\"elapsedMs\": 5000, \"pausedMs\": 3200}");
}

TEST(RunProgress, PrintableEscapesControlCharactersAndBytesThatAreNotUtf8) {
    EXPECT_EQ(Printable("ok\x1b]0;x\a µ"), "ok\\x1B]0;x\\x07 µ");
    // B5 alone is a continuation byte with no lead byte, so it is escaped, while the two-byte µ
    // above passes unchanged.
    EXPECT_EQ(Printable("Next dose : 1 \xb5Gy"), "Next dose : 1 \\xB5Gy");
    // E2 82 begins a three-byte sequence that ends too early; each of its bytes is escaped.
    EXPECT_EQ(Printable("cut \xe2\x82"), "cut \\xE2\\x82");
}

TEST(RunProgress, LogTextTurnsTheLibrarysLatin1IntoUtf8AndDropsTheLineEnd) {
    // A Latin-1 byte from 80 up becomes two bytes: B5 gives C2 B5, and E9 gives C3 A9. Text that
    // is already UTF-8 must be left alone, or its C2 B5 would be encoded a second time into four
    // bytes.
    const struct {
        const char* logged;
        const char* shown;
    } cases[] = {
        {"[I] Next dose : 1 \xB5Gy\n", "[I] Next dose : 1 \xC2\xB5Gy"},
        {"[I] Next dose : 1 \xC2\xB5Gy\r\n", "[I] Next dose : 1 \xC2\xB5Gy"},  // UTF-8 already
        {"caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},
        {"\n", ""},
    };
    for (const auto& row : cases) {
        // Printable keeps raw Latin-1 bytes out of the failure message.
        EXPECT_EQ(LogText(row.logged), row.shown) << Printable(row.logged);
    }
}

}  // namespace
}  // namespace korvane_run
