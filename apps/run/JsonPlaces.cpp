// SPDX-License-Identifier: MIT
#include "JsonPlaces.h"

#include <set>

#include "Description.h"

namespace korvane_run {

// Counts from the start of the text on every call, so the cost grows with the offset; an offset
// past the end gives the position of the end. Columns count characters, not bytes: "µ" is the
// bytes C2 B5, of which only C2 advances the column.
TextPosition PositionOf(const std::string& text, std::size_t offset) {
    TextPosition position;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++position.line;
            position.column = 1;
        } else if ((static_cast<unsigned char>(text[i]) >> 6) != 2) {
            ++position.column;  // UTF-8 continuation bytes belong to the character before
        }
    }
    return position;
}

// Walks the whole text once, starting with the root under the empty path, and fills `offsets` for
// Find. Throws DescriptionError on a duplicate key.
JsonPlaces::JsonPlaces(const std::string& text) : text(text) {
    Value("");
}

// Falls back to the nearest enclosing value that was recorded, so a fault about a missing member
// still gets a position. If "steps[2].intervals[0]" is unknown, "steps[2].intervals", "steps[2]"
// and "steps" are tried in turn.
std::optional<TextPosition> JsonPlaces::Find(const std::string& path) const {
    if (path.empty()) {
        return std::nullopt;
    }
    std::string place = path;
    for (;;) {
        auto known = offsets.find(place);
        if (known != offsets.end()) {
            return PositionOf(text, known->second);
        }
        // Cuts the last member name or index together with its separator. When none is left, the
        // outermost name was unknown as well.
        const std::size_t cut = place.find_last_of(".[");
        if (cut == std::string::npos || cut == 0) {
            return std::nullopt;
        }
        place.erase(cut);
    }
}

void JsonPlaces::SkipSpace() {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
}

void JsonPlaces::Value(const std::string& path) {
    SkipSpace();
    // Recorded after the white space, so the offset is that of the value's first character. A
    // value missing at the end of the text is recorded too, at the end.
    offsets.emplace(path, at);
    if (at >= text.size()) {
        return;
    }
    if (text[at] == '{') {
        Object(path);
    } else if (text[at] == '[') {
        Array(path);
    } else if (text[at] == '"') {
        String();
    } else {
        // Numbers, true, false and null are skipped up to the next delimiter without being
        // checked.
        while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
               text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r') {
            ++at;
        }
    }
}

void JsonPlaces::Object(const std::string& path) {
    ++at;  // '{'
    // The keys of this object alone; nested objects keep their own set, so the same key may recur
    // at another depth.
    std::set<std::string> keys;
    for (;;) {
        SkipSpace();
        if (at >= text.size() || text[at] == '}') {
            break;
        }
        // Commas are skipped wherever they stand; this walk finds places and does not check the
        // separators.
        if (text[at] == ',') {
            ++at;
            continue;
        }
        // Kept from before String moves on, so that a duplicate is reported at its own key: in
        // {"a":1,"a":2} that is offset 7, the second "a".
        const std::size_t keyAt = at;
        const std::string key = String();
        std::string member = path;
        if (!member.empty()) {
            member += '.';
        }
        member += key;
        if (!keys.insert(key).second) {
            const TextPosition position = PositionOf(text, keyAt);
            throw DescriptionError(member, "duplicate key (a key may appear once in an object)")
                .At(position.line, position.column);
        }
        SkipSpace();
        if (at < text.size() && text[at] == ':') {
            ++at;
        }
        Value(member);
    }
    // When the text ended without a closing brace, this moves `at` beyond its end, which is why
    // the bounds are tested with >= or < and not for equality.
    ++at;  // '}'
}

void JsonPlaces::Array(const std::string& path) {
    ++at;  // '['
    std::size_t index = 0;
    for (;;) {
        SkipSpace();
        if (at >= text.size() || text[at] == ']') {
            break;
        }
        if (text[at] == ',') {
            ++at;
            continue;
        }
        // Only values advance the index, not commas, so the third element of "steps" gets the path
        // "steps[2]", the form used in a DescriptionError's place.
        Value(path + "[" + std::to_string(index++) + "]");
    }
    ++at;  // ']'
}

// The string at `at`, with the simple escapes decoded; \u escapes are kept as written,
// which is enough to tell keys apart and to name them.
std::string JsonPlaces::String() {
    std::string value;
    ++at;  // '"'
    while (at < text.size() && text[at] != '"') {
        if (text[at] == '\\' && at + 1 < text.size()) {
            const char c = text[++at];
            switch (c) {
                case 'n':
                    value += '\n';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 'b':
                    value += '\b';
                    break;
                case 'f':
                    value += '\f';
                    break;
                case 'u':
                    value += "\\u";
                    break;
                default:
                    value += c;
                    break;
            }
        } else {
            value += text[at];
        }
        ++at;
    }
    ++at;  // '"'
    return value;
}

}  // namespace korvane_run
