// SPDX-License-Identifier: MIT
#include "OutputLock.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "OutputFolder.h"
#include "SystemError.h"

namespace korvane_run {

namespace {

// The process id that the holder wrote into the lock file, "" when there is none.
std::string Holder(int fd) {
    // One byte less than the buffer is read, so the text stays terminated. A failed read gives a
    // negative count, and the loop then leaves the id empty.
    char text[24] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string pid;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        pid += text[i];
    }
    return pid;
}

}  // namespace

const char* OutputLock::FileName() {
    return ".korvane-seq-run.lock";
}

OutputLock::OutputLock(const std::string& folder) {
    const std::string path = folder + "/" + FileName();
    // The file is opened before the lock is held, so it must not be truncated here: that would
    // erase the holder's process id. O_CLOEXEC keeps the descriptor out of programs this process
    // starts, which could otherwise hold the lock after it ends. O_NOFOLLOW refuses a symbolic
    // link of this name.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        throw OutputFolderError("the output folder " + folder +
                                " cannot take files: " + SystemErrorText(errno));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since reading the holder and closing the file may both change errno.
        const int error = errno;
        const std::string holder = Holder(fd);
        close(fd);
        if (error == EWOULDBLOCK) {
            throw OutputFolderError("the output folder " + folder +
                                    " is in use by another run of korvane-seq-run" +
                                    (holder.empty() ? "" : " (process " + holder + ")") +
                                    "; wait for it to end, or choose another folder");
        }
        throw OutputFolderError("cannot lock the output folder " + folder + ": " +
                                SystemErrorText(error));
    }
    // For the message of a run that finds the folder taken.
    const std::string pid = std::to_string(getpid()) + "\n";
    // A failure here costs only the process number in another run's message; the lock itself is
    // already held.
    if (ftruncate(fd, 0) == 0) {
        const ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
}

OutputLock::~OutputLock() {
    close(fd);
}

}  // namespace korvane_run
