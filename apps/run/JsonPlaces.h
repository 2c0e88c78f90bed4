// SPDX-License-Identifier: MIT
// Where each value of a JSON text stands, by its path ("steps[2].intervals[0]"), so that
// an error found in the parsed document can name its line and column too; and duplicate
// keys, which a JSON object may not hold and the parser would quietly collapse.
//
// Threads: plain data; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace korvane_run {

/// A line and a column, both counted from 1; the column counts characters, not bytes.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};

/// The position of a byte offset in `text`.
TextPosition PositionOf(const std::string& text, std::size_t offset);

class JsonPlaces {
public:
    /// Scans `text`, which must be valid JSON (the parser has accepted it). Throws
    /// DescriptionError at the second of two equal keys of one object.
    explicit JsonPlaces(const std::string& text);

    /// The position of the value at `path`, or of its nearest enclosing value that the
    /// text holds (a missing key is reported at the object that lacks it); nullopt for a
    /// path that names no part of the text (such as "width × height").
    std::optional<TextPosition> Find(const std::string& path) const;

private:
    void Value(const std::string& path);
    void Object(const std::string& path);
    void Array(const std::string& path);
    std::string String();
    void SkipSpace();

    const std::string& text;
    std::size_t at = 0;
    std::map<std::string, std::size_t> offsets;
};

}  // namespace korvane_run
