// SPDX-License-Identifier: MIT
#include "Progress.h"

#include <algorithm>
#include <cmath>

#include <sys/ioctl.h>
#include <unistd.h>

namespace korvane_run {

namespace {

unsigned TerminalColumns(std::FILE* out) {
    winsize size{};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) {
        return size.ws_col;
    }
    return 80;
}

std::string Counts(const ProgressState& state) {
    std::string text =
        std::to_string(std::min(state.nbSteps, std::max(state.totalSteps, state.nbSteps))) + "/" +
        std::to_string(state.totalSteps) + " steps";
    const unsigned repetitions = std::max(state.repetitions, 1u);
    text += ", repetition " + std::to_string(std::min(state.repetition + 1, repetitions)) + "/" +
            std::to_string(repetitions);
    if (state.rounds > 1) {
        text += ", round " + std::to_string(state.round) + "/" + std::to_string(state.rounds);
    }
    return text;
}

std::string Times(const ProgressState& state) {
    return "elapsed " + FormatDuration(state.elapsed) + " (est. spent " +
           FormatDuration(state.spent) + ") of est. " + FormatDuration(state.total);
}

}  // namespace

std::string FormatDuration(double milliseconds) {
    const double seconds = std::max(0.0, milliseconds) / 1000.0;
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else {
        const long minutes = static_cast<long>(seconds / 60);
        std::snprintf(text, sizeof text, "%ld:%04.1f", minutes, seconds - 60.0 * double(minutes));
    }
    return text;
}

std::string ProgressLine(const ProgressState& state) {
    return "progress: " + Counts(state) + ", " + Times(state);
}

std::string ProgressBar(const ProgressState& state, unsigned columns) {
    // Shorter words than the plain line, so a bar fits in 80 columns.
    const unsigned repetitions = std::max(state.repetitions, 1u);
    std::string tail = " " + std::to_string(state.nbSteps) + "/" +
                       std::to_string(state.totalSteps) + " steps  rep " +
                       std::to_string(std::min(state.repetition + 1, repetitions)) + "/" +
                       std::to_string(repetitions);
    if (state.rounds > 1) {
        tail += "  round " + std::to_string(state.round) + "/" + std::to_string(state.rounds);
    }
    tail += "  " + FormatDuration(state.elapsed) + ", est. " + FormatDuration(state.spent) +
            " of " + FormatDuration(state.total);
    const double fraction =
        state.totalSteps ? std::min(1.0, double(state.nbSteps) / double(state.totalSteps)) : 0.0;
    const int percent = static_cast<int>(std::floor(fraction * 100));
    const std::string head = (percent < 10    ? "  "
                              : percent < 100 ? " "
                                              : "") +
                             std::to_string(percent) + "% ";
    const int room = int(columns) - 1 - int(head.size()) - 2 - int(tail.size());
    if (room < 10) {
        std::string text = head + tail;
        return text.substr(0, columns > 1 ? columns - 1 : 0);
    }
    const int width = std::min(room, 40);
    const int filled = static_cast<int>(std::round(fraction * width));
    return head + "[" + std::string(std::size_t(filled), '#') +
           std::string(std::size_t(width - filled), '.') + "]" + tail;
}

std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, bool terminal) : out(out), terminal(terminal) {}

void ProgressDisplay::ClearBar() {
    if (barShown) {
        std::fputs("\r\033[K", out);
        barShown = false;
    }
}

void ProgressDisplay::Update(const ProgressState& state) {
    std::lock_guard<std::mutex> lock(mutex);
    if (terminal) {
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
    const bool moved = state.nbSteps != lastSteps;
    if ((moved && now - lastLine >= std::chrono::milliseconds(250)) ||
        now - lastLine >= std::chrono::seconds(5)) {
        std::fprintf(out, "%s\n", ProgressLine(state).c_str());
        std::fflush(out);
        lastSteps = state.nbSteps;
        lastLine = now;
    }
}

void ProgressDisplay::Message(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    ClearBar();
    std::fprintf(out, "%s\n", Printable(text).c_str());
    if (terminal && !lastBar.empty()) {
        std::fputs(lastBar.c_str(), out);
        barShown = true;
    }
    std::fflush(out);
}

void ProgressDisplay::Finish(const ProgressState& state) {
    std::lock_guard<std::mutex> lock(mutex);
    if (terminal) {
        std::fputs("\r\033[K", out);
        std::fprintf(out, "%s\n", ProgressBar(state, TerminalColumns(out)).c_str());
        barShown = false;
    } else {
        std::fprintf(out, "%s\n", ProgressLine(state).c_str());
    }
    std::fflush(out);
}

}  // namespace korvane_run
