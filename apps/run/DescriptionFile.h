// SPDX-License-Identifier: MIT
// Reading a description file for the runner: a regular file of at most
// maxDescriptionBytes, or standard input, then loaded by the description component.
//
// Threads: any thread; LoadDescription("-") reads standard input.
#pragma once

#include <string>

#include "Describe.h"

namespace korvane_run {

/// The name a file's errors give it: the file, or "standard input" for "-".
std::string SourceName(const std::string& file);

/// Reads and loads a file; "-" reads standard input. Throws DescriptionError: without a
/// line when it cannot be read (missing, a folder, a FIFO or a device, or larger than
/// maxDescriptionBytes, refused before it is read), else as Load.
Description LoadDescription(const std::string& file);

}  // namespace korvane_run
