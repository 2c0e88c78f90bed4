// SPDX-License-Identifier: MIT
// The description component as the runner uses it: its names in the runner's namespace.
#pragma once

#include <korvane-seq/describe.h>

namespace korvane_run {

using namespace korvane::describe;  // NOLINT(google-build-using-namespace)

}  // namespace korvane_run
