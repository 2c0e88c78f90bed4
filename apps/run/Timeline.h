// SPDX-License-Identifier: MIT
// Draws the timeline of a run as an SVG picture: one row per leaf step with a bar for each
// of its runs, the grid time of each slot next to the step's actual start, each x-ray
// preparation call next to its deadline, and each dose change across all rows.
//
// Threads: no shared state; any thread.
#pragma once

#include <string>

#include "Describe.h"

namespace korvane_run {

/// The SVG text of the timeline of `record`, titled `title`.
std::string TimelineSvg(const Record& record, const std::string& title);

/// Escapes text for XML (also drops control characters).
std::string EscapeXml(const std::string& text);

}  // namespace korvane_run
