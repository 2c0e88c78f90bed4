// SPDX-License-Identifier: MIT
// The runner's words to its user on standard error: "korvane-seq-run: …" lines, or, with
// --progress=json, one JSON object per line, so that a program that reads the stream finds
// nothing else on it; that stream ends with one result event.
//
// Threads: Messages is used by the thread that runs the program, outside the run; during
// the run its texts go through the progress display (see ProgressDisplay::Message), which
// formats them with MessageLine. The free functions have no state; any thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korvane_run {

enum class MessageLevel {
    Error,    // the program cannot go on as asked, or something was lost
    Warning,  // the run goes on, but the user should know
    Info,     // what the program does (a cancel under way, an earlier output replaced)
    Log,      // a line the library logged
};

/// How a message is shown, without the line end: "korvane-seq-run: text" ("log: text" for
/// a library line; "  text" when `indented`, a detail of the message before it), or as
/// {"event": "message", "level": "error", "text": …}. Control characters and bytes that
/// are not UTF-8 are escaped (see Printable).
std::string MessageLine(MessageLevel level, const std::string& text, bool json,
                        bool indented = false);

/// How the program ended, for the result event.
struct ResultEvent {
    std::string outcome;  // "completed", "canceled", "refused", "dry run", …
    int exitCode = 0;
    std::string folder;              // the --out folder, "" when none
    std::vector<std::string> files;  // the files written there
};

/// {"event": "result", "outcome": …, "exitCode": …, "folder": …, "files": […]}
std::string ResultJson(const ResultEvent& result);

class Messages {
public:
    Messages(std::FILE* err, bool json);

    bool Json() const { return json; }
    std::FILE* Stream() const { return err; }

    void Say(MessageLevel level, const std::string& text, bool indented = false);
    void Error(const std::string& text) { Say(MessageLevel::Error, text); }
    void Warning(const std::string& text) { Say(MessageLevel::Warning, text); }
    void Info(const std::string& text) { Say(MessageLevel::Info, text); }
    /// The result event, once, at the end (JSON only: the plain form has its summary on
    /// standard output).
    void Result(const ResultEvent& result);

private:
    std::FILE* err;
    const bool json;
    bool resultGiven = false;
};

}  // namespace korvane_run
