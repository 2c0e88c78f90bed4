// SPDX-License-Identifier: MIT
#include "Progress.h"

#include "LogText.h"

#include <algorithm>
#include <cmath>

#include <sys/ioctl.h>
#include <unistd.h>

namespace korvane_run {

namespace {

// Formats the state of a run as a bar, a plain line or a JSON object and writes it to one output
// stream. The formatting functions keep no state. ProgressDisplay picks one of them by its fixed
// style and remembers what it last wrote, so that it can skip repeats and put the bar back after a
// message. Its public operations hold one lock while they write, so output from several threads
// does not mix within a line. Finish writes the closing state, while Close only ends a bar line
// still on the screen.
unsigned TerminalColumns(std::FILE* out) {
    winsize size{};
    // The call fails when the output is no terminal. A reported width under 20, 0 included, counts
    // as unknown and also gives 80.
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) {
        return size.ws_col;
    }
    return 80;
}

std::string Counts(const ProgressState& state) {
    std::string text = std::to_string(state.done) + "/" + std::to_string(state.total) + " steps";
    if (state.rounds > 1) {
        text += ", round " + std::to_string(state.round) + "/" + std::to_string(state.rounds);
    }
    return text;
}

std::string Times(const ProgressState& state) {
    return "elapsed " + FormatDuration(state.elapsed) + ", remaining " +
           FormatDuration(state.remaining);
}

// "paused for 3.2 s (p or SIGUSR2 continues)", "" when not paused.
std::string Held(const ProgressState& state) {
    if (!state.paused) {
        return "";
    }
    // Without a hint the parentheses go too, leaving "paused for 3.2 s".
    return "paused for " + FormatDuration(state.heldMs) +
           (state.resumeHint.empty() ? "" : " (" + state.resumeHint + ")");
}

// The value of "step" and the "stepKind" member after it: null for both between steps.
std::string StepJson(const std::string& step, const std::string& kind) {
    // An empty step makes both members null, whatever the kind holds. The caller must have just
    // written `"step": `, since this text begins with that member's value.
    return step.empty() ? "null, \"stepKind\": null"
                        : JsonString(step) + ", \"stepKind\": " + JsonString(kind);
}

}  // namespace

// Works in whole tenths of a second, with negative input shown as 0.0 s. 125,000 ms are 1250
// tenths, which gives 1250 / 600 = 2 minutes, 650 % 600 / 10 = 5 seconds and 0 tenths: "2:05.0".
std::string FormatDuration(double milliseconds) {
    // Rounded once, so that 59.96 s shows as 1:00.0 and not as 60.0 s.
    const long long tenths = std::llround(std::max(0.0, milliseconds) / 100.0);
    char text[48];
    if (tenths < 600) {
        std::snprintf(text, sizeof text, "%lld.%lld s", tenths / 10, tenths % 10);
    } else if (tenths < 36000) {
        std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, tenths % 600 / 10,
                      tenths % 10);
    } else {
        // From 36000 tenths (one hour) the tenths are dropped, with half a second rounding up:
        // 37250 tenths become 3725 s, shown as "1:02:05".
        const long long seconds = (tenths + 5) / 10;
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds % 3600 / 60,
                      seconds % 60);
    }
    return text;
}

std::string ProgressLine(const ProgressState& state) {
    return "progress: " + Counts(state) + ", " + Times(state) +
           (state.stepText.empty() ? "" : "; at " + Printable(state.stepText)) +
           (state.paused ? "; " + Held(state) : "");
}

// Builds the fixed parts first (head and tail), then gives the bar what is left of the line, at
// most 40 characters, and the step's text whatever remains after that.
std::string ProgressBar(const ProgressState& state, unsigned columns) {
    // Shorter words than the plain line, so a bar fits in 80 columns.
    std::string tail =
        " " + std::to_string(state.done) + "/" + std::to_string(state.total) + " steps";
    if (state.rounds > 1) {
        tail += "  round " + std::to_string(state.round) + "/" + std::to_string(state.rounds);
    }
    tail += "  " + FormatDuration(state.elapsed) + ", " + FormatDuration(state.remaining) + " left";
    // A total of 0 gives 0 instead of a division by zero, and more runs done than planned stay at
    // 100%.
    const double fraction =
        state.total ? std::min(1.0, double(state.done) / double(state.total)) : 0.0;
    // Rounded down, so 999 of 1000 shows 99% and 100% appears only when every planned step is
    // done.
    const int percent = static_cast<int>(std::floor(fraction * 100));
    // Padded to five characters for any percentage, so the bar does not shift sideways as the
    // number grows.
    const std::string head = (percent < 10    ? "  "
                              : percent < 100 ? " "
                                              : "") +
                             std::to_string(percent) + "% ";
    // A pause is part of the tail, so that the bar makes room for it, and so is its hint
    // where a bar of 10 still fits beside it.
    if (state.paused) {
        tail += "  paused for " + FormatDuration(state.heldMs);
        const std::string hint = " (" + state.resumeHint + ")";
        if (!state.resumeHint.empty() &&
            int(columns) - 1 - int(head.size()) - 2 - int(tail.size() + hint.size()) >= 10) {
            tail += hint;
        }
    }
    // One column stays free at the end of the line and two go to the brackets. With 80 columns, a
    // head of 5 and a tail of 34, room is 80 - 1 - 5 - 2 - 34 = 38. The sum is signed because a
    // long tail makes it negative.
    const int room = int(columns) - 1 - int(head.size()) - 2 - int(tail.size());
    // Too narrow for a useful bar: only the figures are shown, cut to the line. The test on
    // columns keeps the unsigned subtraction from wrapping at 0.
    if (room < 10) {
        std::string text = head + tail;
        return text.substr(0, columns > 1 ? columns - 1 : 0);
    }
    const int width = std::min(room, 40);
    // Halves round up: a quarter of 38 is 9.5, so 10 marks and 28 dots. As fraction is at most 1,
    // width - filled cannot go below 0.
    const int filled = static_cast<int>(std::round(fraction * width));
    std::string bar = head + "[" + std::string(std::size_t(filled), '#') +
                      std::string(std::size_t(width - filled), '.') + "]" + tail;
    // The step under way in what is left of the line.
    const std::string step = state.paused ? "" : Printable(state.stepText);
    // The test leaves the step at least 10 characters after the two spaces. With 100 columns and a
    // bar of 81, it gets 100 - 1 - 81 - 2 = 16.
    if (!step.empty() && bar.size() + 12 < columns) {
        bar += "  " + step.substr(0, columns - 1 - bar.size() - 2);
    }
    return bar;
}

std::string ProgressJson(const ProgressState& state) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"event\": \"progress\", \"done\": %llu, \"total\": %llu, \"round\": %u, "
                  "\"rounds\": %u, \"elapsedMs\": %.0f, \"remainingMs\": %.0f, \"step\": ",
                  static_cast<unsigned long long>(state.done),
                  static_cast<unsigned long long>(state.total), state.round, state.rounds,
                  state.elapsed, state.remaining);
    char paused[96];
    std::snprintf(paused, sizeof paused, ", \"paused\": %s, \"heldMs\": %.0f, \"pausedMs\": %.0f}",
                  state.paused ? "true" : "false", state.heldMs, state.pausedMs);
    // The step's strings have no length limit here, so they are joined as strings and kept out of
    // the fixed buffers.
    return text + StepJson(state.step, state.stepKind) + paused;
}

std::string PauseJson(const PauseEvent& event) {
    char figures[96];
    // The two events differ in their last members: a pause names the step under way, its end gives
    // the length. Only the second format closes the object itself.
    if (event.pause) {
        std::snprintf(figures, sizeof figures, ", \"elapsedMs\": %.0f, \"step\": ", event.elapsed);
        return "{\"event\": \"pause\", \"by\": " + JsonString(event.by) + figures +
               StepJson(event.step, event.stepKind) + "}";
    }
    std::snprintf(figures, sizeof figures, ", \"elapsedMs\": %.0f, \"pausedMs\": %.0f}",
                  event.elapsed, event.length);
    return "{\"event\": \"continue\", \"by\": " + JsonString(event.by) + figures;
}

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    // Printable goes first and leaves no raw control character, so only quotes and backslashes
    // still need escaping. A line feed becomes \x0A and then \\x0A, which a JSON reader turns back
    // into the visible text \x0A.
    for (char c : Printable(text)) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// Copies whole UTF-8 sequences and escapes other bytes one at a time. A backslash in the text
// stays as it is, so the result cannot be converted back without doubt.
std::string Printable(const std::string& text) {
    std::string out;
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = Utf8SequenceLength(text, i);
        const bool valid = length != 0;
        if (!valid || c < 0x20 || c == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
            // Skips just the escaped byte, so a valid character right after a broken one is still
            // recognised.
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, ProgressStyle style) : out(out), style(style) {}

// Returns to the start of the line and erases to its end. That reaches one screen row only, which
// is why the bar must stay narrower than the terminal.
void ProgressDisplay::ClearBar() {
    if (barShown) {
        std::fputs("\r\033[K", out);
        barShown = false;
    }
}

void ProgressDisplay::Update(const ProgressState& state) {
    std::lock_guard<std::mutex> lock(mutex);
    if (style == ProgressStyle::Bar) {
        // The width is asked for at each update, so the bar follows a resized window.
        const std::string bar = ProgressBar(state, TerminalColumns(out));
        if (bar == lastBar && barShown) {
            return;
        }
        std::fputs("\r\033[K", out);
        std::fputs(bar.c_str(), out);
        std::fflush(out);
        lastBar = bar;
        barShown = true;
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // lastSteps starts at the largest value, so a first state with 0 steps done already counts as
    // moved.
    const bool moved =
        state.done != lastSteps || state.stepText != lastStep || state.paused != lastPaused;
    // A change that comes within 250 ms of the last line is held back, not lost: the remembered
    // values change only when a line is printed, so the next call still sees the difference.
    if ((moved && now - lastLine >= std::chrono::milliseconds(250)) ||
        now - lastLine >= std::chrono::seconds(5)) {
        lastLineText = style == ProgressStyle::Json ? ProgressJson(state) : ProgressLine(state);
        std::fprintf(out, "%s\n", lastLineText.c_str());
        std::fflush(out);
        lastSteps = state.done;
        lastStep = state.stepText;
        lastPaused = state.paused;
        lastLine = now;
    }
}

void ProgressDisplay::Message(MessageLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    ClearBar();
    std::fprintf(out, "%s\n", MessageLine(level, text, style == ProgressStyle::Json).c_str());
    // Redraws the text of the last update, as no state is at hand here. An empty lastBar means
    // that no bar has been drawn yet.
    if (style == ProgressStyle::Bar && !lastBar.empty()) {
        std::fputs(lastBar.c_str(), out);
        barShown = true;
    }
    std::fflush(out);
}

void ProgressDisplay::Notice(const std::string& text, const std::string& json) {
    // Message takes the lock itself, so this call must come before the lock below: a std::mutex
    // cannot be locked twice by one thread.
    if (style != ProgressStyle::Json) {
        Message(MessageLevel::Info, text);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(out, "%s\n", json.c_str());
    std::fflush(out);
}

void ProgressDisplay::Result(const ResultEvent& result) {
    std::lock_guard<std::mutex> lock(mutex);
    if (style == ProgressStyle::Json) {
        std::fprintf(out, "%s\n", ResultJson(result).c_str());
        std::fflush(out);
    }
}

void ProgressDisplay::Close() {
    std::lock_guard<std::mutex> lock(mutex);
    if (barShown) {
        // Leaves the bar readable and moves on, so that later output starts on a line of its own.
        std::fputs("\n", out);
        std::fflush(out);
        barShown = false;
    }
}

void ProgressDisplay::Finish(const ProgressState& state) {
    std::lock_guard<std::mutex> lock(mutex);
    if (style == ProgressStyle::Bar) {
        std::fputs("\r\033[K", out);
        std::fprintf(out, "%s\n", ProgressBar(state, TerminalColumns(out)).c_str());
        // The line has been ended, so a later Close adds no second line end.
        barShown = false;
    } else {
        // The final state, unless the last line already showed it.
        const std::string line =
            style == ProgressStyle::Json ? ProgressJson(state) : ProgressLine(state);
        if (line != lastLineText) {
            std::fprintf(out, "%s\n", line.c_str());
        }
        lastLineText = line;
    }
    std::fflush(out);
}

}  // namespace korvane_run
