// SPDX-License-Identifier: MIT
// The fault that the checks of a description raise inside the component: the path of the
// value and the message. Load turns it into a DescriptionError with the line and column
// of that value in the text.
//
// Threads: plain data; any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace korvane::describe::detail {

class Fault : public std::runtime_error {
public:
    /// `offset`: the byte of the text the fault stands at, when the text itself is at fault
    /// (not valid JSON, too deep); else npos, and the value at `where` gives the place.
    Fault(std::string where, const std::string& message, std::size_t offset = npos)
        : std::runtime_error(message), where(std::move(where)), offset(offset) {}

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::string where;
    std::size_t offset;
};

[[noreturn]] inline void Fail(const std::string& where, const std::string& message) {
    throw Fault(where, message);
}

}  // namespace korvane::describe::detail
