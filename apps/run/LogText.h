// SPDX-License-Identifier: MIT
// The library writes its log texts in Latin-1 (the dose line ends in " \xB5Gy"); terminals
// and files here are UTF-8. Header only, so that a host without the runner's other
// dependencies (the demonstration host) converts the same way.
//
// Threads: free functions without state; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace korvane_run {

/// The length of the well-formed UTF-8 sequence that starts at `text[at]` (1 for ASCII), or 0
/// when the bytes there are not one.
inline std::size_t Utf8SequenceLength(const std::string& text, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t length = c < 0x80         ? 1
                               : (c >> 5) == 6  ? 2
                               : (c >> 4) == 14 ? 3
                               : (c >> 3) == 30 ? 4
                                                : 0;
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[at + k]) >> 6) != 2) {
            return 0;
        }
    }
    return length;
}

inline bool ValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

/// Text that the library logs (Latin-1 when it is not valid UTF-8) as UTF-8, without the
/// line end.
inline std::string LogText(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (ValidUtf8(line)) {
        return line;
    }
    std::string utf8;
    for (char c : line) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            utf8 += c;
        } else {
            utf8 += static_cast<char>(0xC0 | (u >> 6));
            utf8 += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return utf8;
}

}  // namespace korvane_run
