// SPDX-License-Identifier: MIT
// Scans a description's text without building anything: checks it before the parser sees
// it (no NUL byte, nesting bounded), finds duplicate keys (which a JSON object may not
// hold and the parser would quietly collapse), and finds where a value stands by its path
// ("steps[2].intervals[0]") when a check has to name its line and column. Every scan is a
// loop over the text with a stack bounded by maxTextDepth: no recursion, and memory that
// grows with the keys of the objects still open at most.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace korvane::describe::detail {

/// A line and a column, both counted from 1; the column counts characters, not bytes.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};

/// The position of a byte offset in `text`.
TextPosition PositionOf(const std::string& text, std::size_t offset);

/// Throws Fault (with the offset) at a NUL byte, or at the first array or object nested
/// deeper than maxTextDepth. Any text. Returns the most values the text can hold: one
/// more than its '[', ',' and ':' outside strings (every value but the whole text's
/// follows one of them).
std::size_t CheckTextShape(const std::string& text);

/// Throws Fault at the second of two equal keys of one object. `text` must be valid JSON
/// (the parser has accepted it).
void CheckDuplicateKeys(const std::string& text);

/// The position of the value at `path`, or of its nearest enclosing value that the text
/// holds (a missing key is reported at the object that lacks it); nullopt for "" and for a
/// path that names no part of the text (such as "width × height"). `text` must be valid
/// JSON.
std::optional<TextPosition> FindValue(const std::string& text, const std::string& path);

}  // namespace korvane::describe::detail
