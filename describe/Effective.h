// SPDX-License-Identifier: MIT
// A description as JSON with every default filled in: what the runner ran, in the format
// it reads (so the text loads again as the same description).
//
// Threads: a pure function; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <korvane-seq/describe/Description.h>

namespace korvane::describe::detail {

/// Every key of the description and its steps, defaults included.
nlohmann::ordered_json EffectiveDescription(const Description& description);

}  // namespace korvane::describe::detail
