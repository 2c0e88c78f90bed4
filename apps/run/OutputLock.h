// SPDX-License-Identifier: MIT
// Keeps one run at a time in an output folder: an exclusive flock on a lock file in the
// folder, held from the folder's check to the program's end. The kernel releases it when
// the process ends, however it ends, so a crashed run leaves no stale lock; the file
// itself stays (removing it would let two runs lock two different files).
//
// Threads: one thread at a time.
#pragma once

#include <string>

namespace korvane_run {

class OutputLock {
public:
    /// The lock file's name inside the folder.
    static const char* FileName();

    /// Takes the lock of `folder`. Throws OutputFolderError when another process holds it
    /// (naming that process) or when the lock file cannot be created.
    explicit OutputLock(const std::string& folder);
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

private:
    int fd = -1;
};

}  // namespace korvane_run
