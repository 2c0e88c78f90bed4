// SPDX-License-Identifier: MIT
// The system's text for an error number, safe to call from any thread (strerror is not).
#pragma once

#include <string>
#include <system_error>

namespace korvane_run {

/// The text of `code` (an errno value), e.g. "No such file or directory". Any thread.
inline std::string SystemErrorText(int code) {
    return std::system_category().message(code);
}

}  // namespace korvane_run
