// SPDX-License-Identifier: MIT
#include "DescriptionFile.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SystemError.h"

namespace korvane_run {

namespace {

// Ends every read failure the same way: line and column are 0 and the place is empty, because the
// fault concerns the source as a whole and not a spot in its text.
[[noreturn]] void Unreadable(const std::string& file, const std::string& why) {
    throw DescriptionError(SourceName(file), 0, 0, "", why);
}

// Shared by the check on the file's size and the one made while reading, so both refusals read
// alike. The shift turns bytes into MiB: 16 << 20 bytes gives 16.
std::string TooLarge() {
    return "larger than " + std::to_string(maxDescriptionBytes >> 20) +
           " MiB (a description is a short text file)";
}

// Reads at most one byte more than the limit, so that a larger input is refused without
// being held in memory.
std::string ReadAll(const std::string& file, int fd) {
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            // A signal that arrives before any data makes read fail without harm to the input, so
            // the read is repeated.
            if (errno == EINTR) {
                continue;
            }
            Unreadable(file, std::string("cannot read the file: ") + SystemErrorText(errno));
        }
        content.append(buffer, static_cast<std::size_t>(n));
        // Checked after every block, so content passes the limit by at most one buffer before the
        // input is refused.
        if (content.size() > maxDescriptionBytes) {
            Unreadable(file, TooLarge());
        }
    }
    return content;
}

// Returns a phrase that fits between "is " and ", not a description file" in ReadFile's message.
// It expects a mode that is not a regular file.
std::string KindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

std::string ReadFile(const std::string& file) {
    if (file == "-") {
        return ReadAll(file, STDIN_FILENO);
    }
    // Checked before opening: opening a FIFO would wait for a writer.
    struct stat info {};
    // stat follows symbolic links, so a link is judged by its target.
    if (stat(file.c_str(), &info) != 0) {
        Unreadable(file, std::string("cannot read the file: ") + SystemErrorText(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        Unreadable(file, "is " + KindOfFile(info.st_mode) +
                             ", not a description file (give a file, or - for standard input)");
    }
    // Refuses by the reported size before opening. ReadAll counts again, which covers a file that
    // grows after this point and standard input, whose size is not asked for.
    if (static_cast<std::uint64_t>(info.st_size) > maxDescriptionBytes) {
        Unreadable(file, TooLarge());
    }
    // O_NONBLOCK keeps open from waiting for a writer should the path have become a FIFO since the
    // stat above.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Unreadable(file, std::string("cannot read the file: ") + SystemErrorText(errno));
    }
    std::string content;
    // ReadAll throws on a failed read or too much input; the descriptor has no owning object, so
    // it is closed here before the error goes on.
    try {
        content = ReadAll(file, fd);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return content;
}

}  // namespace

std::string SourceName(const std::string& file) {
    return file == "-" ? "standard input" : file;
}

Description LoadDescription(const std::string& file) {
    return Load(ReadFile(file), SourceName(file));
}

}  // namespace korvane_run
