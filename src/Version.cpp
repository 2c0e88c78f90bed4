// SPDX-License-Identifier: MIT
#include <korvane-seq/Version.h>

namespace korvane {

const char* Version() noexcept {
    return KORVANE_SEQ_VERSION_STRING;
}

}  // namespace korvane
