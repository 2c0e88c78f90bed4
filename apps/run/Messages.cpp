// SPDX-License-Identifier: MIT
#include "Messages.h"

#include "Progress.h"

namespace korvane_run {

namespace {

// These words appear only in the JSON form; the plain form marks its levels by prefix. The return
// after the switch serves a value outside the enumerators, which shows as "info".
const char* LevelName(MessageLevel level) {
    switch (level) {
        case MessageLevel::Error:
            return "error";
        case MessageLevel::Warning:
            return "warning";
        case MessageLevel::Info:
            return "info";
        case MessageLevel::Log:
            return "log";
    }
    return "info";
}

}  // namespace

std::string MessageLine(MessageLevel level, const std::string& text, bool json, bool indented) {
    // JSON is tested first, so `indented` has no effect there: a detail line becomes a message
    // event of its own, with its own level.
    if (json) {
        return std::string("{\"event\": \"message\", \"level\": \"") + LevelName(level) +
               "\", \"text\": " + JsonString(text) + "}";
    }
    if (indented) {
        return "  " + Printable(text);
    }
    // Error and Info share the bare prefix, so in the plain form only the wording tells them
    // apart.
    const char* prefix = level == MessageLevel::Log       ? "log: "
                         : level == MessageLevel::Warning ? "korvane-seq-run: warning: "
                                                          : "korvane-seq-run: ";
    return prefix + Printable(text);
}

std::string ResultJson(const ResultEvent& result) {
    std::string files;
    for (const auto& name : result.files) {
        files += (files.empty() ? "" : ", ") + JsonString(name);
    }
    return "{\"event\": \"result\", \"outcome\": " + JsonString(result.outcome) +
           ", \"exitCode\": " + std::to_string(result.exitCode) +
           ", \"folder\": " + (result.folder.empty() ? "null" : JsonString(result.folder)) +
           ", \"files\": [" + files + "]}";
}

Messages::Messages(std::FILE* err, bool json) : err(err), json(json) {}

// Each line is flushed at once, so a program that follows the stream sees it without waiting for a
// buffer to fill.
void Messages::Say(MessageLevel level, const std::string& text, bool indented) {
    std::fprintf(err, "%s\n", MessageLine(level, text, json, indented).c_str());
    std::fflush(err);
}

void Messages::Result(const ResultEvent& result) {
    if (!json || resultGiven) {
        return;
    }
    // Set before the write, so a second call prints nothing and the stream keeps a single result
    // event.
    resultGiven = true;
    std::fprintf(err, "%s\n", ResultJson(result).c_str());
    std::fflush(err);
}

}  // namespace korvane_run
