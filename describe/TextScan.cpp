// SPDX-License-Identifier: MIT
#include "TextScan.h"

#include <set>
#include <vector>

#include <korvane-seq/describe/Description.h>

#include "Fault.h"

namespace korvane::describe::detail {

namespace {

// Scans JSON text in loops over its bytes and reports places in it. CheckTextShape copes with
// malformed text and bounds the nesting; CheckDuplicateKeys and FindValue need valid JSON and
// share Walk, which keeps a stack of open Levels and calls back at values and keys. PathOf turns
// that stack into the path that a duplicate key is reported with and that FindValue compares.
// Offsets stay in bytes during the scans and become a line and a column at the end, in PositionOf.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset just past the string that starts at `at` (its opening quote).
std::size_t SkipString(const std::string& text, std::size_t at) {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') {
            // Steps over the escaped character as well, so that an escaped quote does not end the
            // string.
            ++at;
        }
    }
    return at + 1;
}

// The string at `at`, with the simple escapes decoded; \u escapes are kept as written,
// which is enough to tell keys apart and to name them.
std::string ReadString(const std::string& text, std::size_t& at) {
    std::string value;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] != '\\' || at + 1 >= text.size()) {
            value += text[at];
            continue;
        }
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
    }
    ++at;  // '"'
    return value;
}

// An open array or object of a valid JSON text, while it is walked.
struct Level {
    bool object = false;
    bool keyNext = false;  // object: the next string is a key
    std::size_t index = 0;
    std::string key;
    std::set<std::string> keys;  // only kept when duplicate keys are looked for
};

// The dot is left out at the start: an object at key doses around an array at index 1 gives
// doses[1], and an outermost array gives a path that begins with a bracket.
std::string PathOf(const std::vector<Level>& levels) {
    std::string path;
    for (const Level& level : levels) {
        if (level.object) {
            path += (path.empty() ? "" : ".") + level.key;
        } else {
            path += "[" + std::to_string(level.index) + "]";
        }
    }
    return path;
}

// Walks a valid JSON text value by value; `visit(levels, offset)` is called at the start of
// each value with the levels that enclose it, `key(levels, key, offset)` at each key.
template <class Visit, class Key>
void Walk(const std::string& text, Visit visit, Key key) {
    std::vector<Level> levels;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (IsSpace(c) || c == ':') {
            ++at;
        } else if (c == ',') {
            ++at;
            if (!levels.empty()) {
                // A comma ends an item: in an object the next string is a key again, in an array
                // the index moves on.
                levels.back().keyNext = levels.back().object;
                levels.back().index += levels.back().object ? 0 : 1;
            }
        } else if (c == '}' || c == ']') {
            ++at;
            if (!levels.empty()) {
                levels.pop_back();
            }
        } else if (c == '"' && !levels.empty() && levels.back().keyNext) {
            const std::size_t keyAt = at;
            // The key is stored before the callback runs, so PathOf already ends in it; with
            // keyNext cleared, a string after the colon is taken as a value.
            levels.back().key = ReadString(text, at);
            levels.back().keyNext = false;
            key(levels, keyAt);
        } else {
            if (!visit(levels, at)) {
                return;
            }
            // The level is pushed after visit, so an array or object is reported under its own
            // path and not as something inside itself.
            if (c == '{' || c == '[') {
                ++at;
                Level level;
                level.object = c == '{';
                level.keyNext = level.object;
                levels.push_back(std::move(level));
            } else if (c == '"') {
                at = SkipString(text, at);
            } else {
                while (at < text.size() && !IsSpace(text[at]) && text[at] != ',' &&
                       text[at] != '}' && text[at] != ']') {
                    ++at;
                }
            }
        }
    }
}

[[noreturn]] void FailAt(const std::string& text, std::size_t offset, const std::string& message) {
    const TextPosition position = PositionOf(text, offset);
    throw Fault(
        "line " + std::to_string(position.line) + ", column " + std::to_string(position.column),
        message, offset);
}

}  // namespace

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

// Follows strings and depth but not the grammar. In {"a": [1, 2]} the count starts at 1 and grows
// at the colon, the bracket and the comma to 4: the object, the array and two numbers.
std::size_t CheckTextShape(const std::string& text) {
    unsigned depth = 0;
    bool inString = false;
    std::size_t values = 1;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\0') {
            FailAt(text, at, "a NUL byte (a description is text)");
        }
        if (inString) {
            if (c == '\\') {
                // The loop would step over the byte behind a backslash unseen, so it is tested for
                // NUL here.
                ++at;
                if (at < text.size() && text[at] == '\0') {
                    FailAt(text, at, "a NUL byte (a description is text)");
                }
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == ',' || c == ':') {
            ++values;
        } else if (c == '[' || c == '{') {
            values += c == '[' ? 1 : 0;
            if (++depth > maxTextDepth) {
                FailAt(text, at,
                       "nested deeper than " + std::to_string(maxTextDepth) +
                           " levels of arrays and objects");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket at depth 0 is ignored, as the unsigned depth would wrap
            // otherwise.
            --depth;
        }
    }
    return values;
}

void CheckDuplicateKeys(const std::string& text) {
    Walk(
        text, [](const std::vector<Level>&, std::size_t) { return true; },
        [](std::vector<Level>& levels, std::size_t keyAt) {
            Level& level = levels.back();
            // The set belongs to one open object and goes with its level, so two sibling objects
            // may use the same key.
            if (!level.keys.insert(level.key).second) {
                throw Fault(PathOf(levels), "duplicate key (a key may appear once in an object)",
                            keyAt);
            }
        });
}

std::optional<TextPosition> FindValue(const std::string& text, const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::size_t best = Fault::npos;
    std::size_t bestLength = 0;
    Walk(
        text,
        [&](const std::vector<Level>& levels, std::size_t at) {
            if (levels.empty()) {
                return true;
            }
            const std::string here = PathOf(levels);
            // The path has to end or go on with a dot or a bracket after the match, or dose would
            // pass as a parent of doses[1].
            const bool prefix = path.compare(0, here.size(), here) == 0 &&
                                (path.size() == here.size() || path[here.size()] == '.' ||
                                 path[here.size()] == '[');
            // Parents are visited before their children, so the match grows longer: for
            // steps[0].gain without such a key, first steps and then steps[0] is kept, and the
            // position of that object is returned.
            if (prefix && here.size() >= bestLength) {
                best = at;
                bestLength = here.size();
            }
            return here != path;
        },
        [](const std::vector<Level>&, std::size_t) {});
    if (best == Fault::npos) {
        return std::nullopt;
    }
    return PositionOf(text, best);
}

}  // namespace korvane::describe::detail
