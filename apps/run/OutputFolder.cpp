// SPDX-License-Identifier: MIT
#include "OutputFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SystemError.h"

namespace korvane_run {

namespace {

std::string Reason() {
    return SystemErrorText(errno);
}

// Creates `path` and the folders above it that are missing.
void CreateFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            throw OutputFolderError("cannot create the output folder " + path + ": " + Reason());
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

bool Exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

const std::vector<std::string>& OutputNames() {
    static const std::vector<std::string> names{
        "offset-map.tiff", "offset-map.png", "gain-map.tiff", "gain-map.png",
        "defect-map.tiff", "defect-map.png", "timeline.svg",  "report.json"};
    return names;
}

OutputFolder::OutputFolder(std::string folder, bool replace) : path(std::move(folder)) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            throw OutputFolderError("cannot use the output folder " + path + ": " + Reason());
        }
        CreateFolders(path);
        if (stat(path.c_str(), &info) != 0) {
            throw OutputFolderError("cannot use the output folder " + path + ": " + Reason());
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        throw OutputFolderError("the output folder " + path +
                                " is not a folder (a file of that name exists)");
    }
    // The probe: a file is created and removed, as the outputs will be.
    const std::string probe = path + "/.korvane-seq-run-probe-" + std::to_string(getpid());
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw OutputFolderError("the output folder " + path + " cannot take files: " + Reason());
    }
    close(fd);
    unlink(probe.c_str());

    std::string found;
    for (const auto& name : OutputNames()) {
        if (!Exists(path + "/" + name)) {
            continue;
        }
        earlier.push_back(name);
        found += (found.empty() ? "" : ", ") + name;
    }
    if (!earlier.empty() && !replace) {
        throw OutputFolderError("the output folder " + path + " holds outputs of an earlier run (" +
                                found + "); give --force to replace them, or another folder");
    }
}

bool OutputFolder::Write(const std::string& name,
                         const std::function<void(const std::string&)>& write) {
    const std::string target = path + "/" + name;
    const std::string temporary = path + "/." + name + ".part-" + std::to_string(getpid());
    try {
        write(temporary);
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
            throw std::runtime_error("cannot rename " + temporary + " to " + name + ": " +
                                     Reason());
        }
    } catch (const std::exception& error) {
        unlink(temporary.c_str());
        failed.push_back(name + ": " + error.what());
        return false;
    }
    written.push_back(name);
    return true;
}

std::vector<std::string> OutputFolder::RemoveStale() {
    std::vector<std::string> removed;
    for (const auto& name : earlier) {
        // report.json is written after this, always.
        if (name == "report.json") {
            continue;
        }
        if (std::find(written.begin(), written.end(), name) != written.end()) {
            continue;
        }
        if (unlink((path + "/" + name).c_str()) == 0) {
            removed.push_back(name);
        }
    }
    return removed;
}

}  // namespace korvane_run
