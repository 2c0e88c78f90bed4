// SPDX-License-Identifier: MIT
#include "OutputFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "OutputLock.h"
#include "SystemError.h"

namespace korvane_run {

namespace {

// Reads errno at the moment of the call, so it has to come before any cleanup, such as close or
// unlink, that may overwrite the cause.
std::string Reason() {
    return SystemErrorText(errno);
}

// Creates `path` and the folders above it that are missing.
void CreateFolders(const std::string& path) {
    // The search starts at 1 so that the leading slash of an absolute path is not taken for a
    // folder with an empty name. "/a/b" gives "/a" first and then, with no slash left, the whole
    // path.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        // EEXIST is accepted without asking what exists. If it is a plain file, the mkdir below it
        // fails, or, for the last part, the constructor's folder check refuses it.
        if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            throw OutputFolderError("cannot create the output folder " + path + ": " + Reason());
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

std::string List(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// The files that the report.json in `folder` says its run wrote (report.json among them).
// Reports of schema version 4 on list them; older ones name the maps they hold, and every
// run wrote timeline.svg and report.json unless the report lists them as failed. Throws
// std::runtime_error when the file is not such a report.
std::vector<std::string> ReportedOutputs(const std::string& folder) {
    const std::string path = folder + "/report.json";
    struct stat info {};
    // lstat does not follow links, so a report.json that is a symbolic link is refused as well.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("it is not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    // Only the few keys read below are kept, so a large report takes little memory.
    static const std::set<std::string> kept{"schemaVersion", "program", "outputs", "written",
                                            "failed",        "maps",    "offset",  "gain",
                                            "defects",       "file",    "preview"};
    using Json = nlohmann::json;
    // The filter looks at a key's name and depth, not at its full path; depth 3 is just enough for
    // maps, then offset, then file. The last argument turns off parse exceptions: broken JSON
    // yields a discarded value, which is not an object and so fails the next test.
    const Json report = Json::parse(
        in,
        [](int depth, Json::parse_event_t event, Json& parsed) {
            return event != Json::parse_event_t::key ||
                   (depth <= 3 && parsed.is_string() && kept.count(parsed.get<std::string>()));
        },
        false);
    if (!report.is_object() || report.value("program", Json()) != "korvane-seq-run" ||
        !report.value("schemaVersion", Json()).is_number_unsigned()) {
        throw std::runtime_error("not a report of korvane-seq-run");
    }
    const Json outputs = report.value("outputs", Json::object());
    std::vector<std::string> names;
    auto add = [&names](const Json& name) {
        if (name.is_string()) {
            names.push_back(name.get<std::string>());
        }
    };
    // From version 4 on, the list is taken as it stands, and entries that are not strings are
    // passed over. An absent list is an error rather than an empty one, so that --force has to
    // rest on an explicit statement.
    if (report["schemaVersion"].get<unsigned>() >= 4) {
        if (!outputs.is_object() || !outputs.value("written", Json()).is_array()) {
            throw std::runtime_error("it lists no outputs.written");
        }
        for (const Json& name : outputs.at("written")) {
            add(name);
        }
        return names;
    }
    const Json maps = report.value("maps", Json::object());
    for (const Json& map : maps) {
        if (map.is_object()) {
            add(map.value("file", Json()));
            add(map.value("preview", Json()));
        }
    }
    // Entries have the form "name: reason" and are cut at the first ": ", so "timeline.svg: disk
    // full" gives "timeline.svg". An entry without that separator is kept whole. The set is
    // consulted only for the two files named below; the maps come from their own entries.
    std::set<std::string> failed;
    if (outputs.is_object() && outputs.value("failed", Json()).is_array()) {
        for (const Json& entry : outputs.at("failed")) {
            if (entry.is_string()) {
                const std::string text = entry.get<std::string>();
                failed.insert(text.substr(0, text.find(": ")));
            }
        }
    }
    for (const char* name : {"timeline.svg", "report.json"}) {
        if (!failed.count(name)) {
            names.emplace_back(name);
        }
    }
    return names;
}

std::runtime_error WriteFailure(const std::string& path, const std::string& why) {
    return std::runtime_error(path + ": cannot write the file: " + why);
}

OutputFolderError DescriptionInTheWay(const std::string& input, const std::string& name) {
    return OutputFolderError("the description " + input + " is the output folder's " + name +
                             ", which this run would replace; choose another folder, or move "
                             "the description");
}

}  // namespace

// CheckEarlier looks for exactly these names. A new kind of output has to be added here too, or a
// file left by an earlier run would go unnoticed.
const std::vector<std::string>& OutputNames() {
    static const std::vector<std::string> names{
        "offset-map.tiff", "offset-map.png", "gain-map.tiff", "gain-map.png",
        "defect-map.tiff", "defect-map.png", "timeline.svg",  "report.json"};
    return names;
}

// Truncates and writes `path` itself, so a failure halfway leaves a partial file there. A reader
// is spared that only when the path is the temporary one that OutputFolder::Write hands out.
void WriteTextFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error(path + ": cannot create the file: " + Reason());
    }
    // write may take less than it is offered, so the loop goes on from where it stopped: if 4096
    // of 10000 bytes were taken, the next call offers the remaining 5904. An interrupted call
    // moved nothing and is simply repeated. Empty text skips the loop and leaves an empty file.
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure too, since repeating it could loop forever; errno says nothing
        // in that case, hence the fixed text.
        if (n <= 0) {
            // The cause is put into words before close, which may change errno.
            const std::string why = n < 0 ? Reason() : std::string("nothing written");
            close(fd);
            throw WriteFailure(path, why);
        }
        at += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // text counts as written.
    if (close(fd) != 0) {
        throw WriteFailure(path, Reason());
    }
}

OutputFolder::OutputFolder(std::string folder, bool replace, const std::string& input)
    : path(std::move(folder)) {
    struct stat info {};
    // stat follows links, so a link to a folder is accepted. Only a missing path leads to
    // creation; another error, such as a denied search, is reported as it is.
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
    // Taken before the folder is looked at, so that no other run changes it meanwhile.
    lock = std::make_unique<OutputLock>(path);
    // The probe: a file is created and removed, as the outputs will be.
    const std::string probe = path + "/.korvane-seq-run-probe-" + std::to_string(getpid());
    // O_EXCL makes the probe fail rather than open or empty a file that already has this name.
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw OutputFolderError("the output folder " + path + " cannot take files: " + Reason());
    }
    close(fd);
    unlink(probe.c_str());
    // This comes last because it needs the lock. When it throws, the lock member is already built
    // and is destroyed with the other members, which frees the folder for another run.
    CheckEarlier(replace, input);
}

// Defined here, where OutputLock is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
OutputFolder::~OutputFolder() = default;

void OutputFolder::CheckEarlier(bool replace, const std::string& input) {
    struct stat description {};
    // Without an input path, or when it cannot be examined, there is nothing to compare with and
    // the identity check below is skipped.
    const bool protect = !input.empty() && stat(input.c_str(), &description) == 0;
    for (const auto& name : OutputNames()) {
        struct stat entry {};
        // lstat finds the entry itself, so even a link that leads nowhere counts as an earlier
        // output. Replacing such an entry by rename replaces the link and leaves its target alone.
        if (lstat((path + "/" + name).c_str(), &entry) != 0) {
            continue;
        }
        // Device and inode identify the file whatever its path is, so "./out/report.json", an
        // absolute path and a hard link all match.
        if (protect && entry.st_dev == description.st_dev && entry.st_ino == description.st_ino) {
            throw DescriptionInTheWay(input, name);
        }
        earlier.push_back(name);
    }
    if (earlier.empty()) {
        return;
    }
    const std::string found = List(earlier);
    if (!replace) {
        throw OutputFolderError("the output folder " + path + " holds outputs of an earlier run (" +
                                found + "); give --force to replace them, or another folder");
    }
    std::vector<std::string> reported;
    try {
        reported = ReportedOutputs(path);
    } catch (const std::exception& error) {
        // The two cases need different words: no report.json at all, or one that ReportedOutputs
        // could not use, whose reason is then quoted.
        const bool none = std::find(earlier.begin(), earlier.end(), "report.json") == earlier.end();
        throw OutputFolderError(
            "the output folder " + path + " holds " + found +
            (none ? " but no report.json of the run that wrote them"
                  : " and a report.json that does not say what was written (" +
                        std::string(error.what()) + ")") +
            "; --force replaces only the files an earlier run's report lists: remove them, or "
            "choose another folder");
    }
    // Every file found must be listed; one stray is enough to refuse the folder. With
    // offset-map.png and report.json present and only report.json listed, the message names
    // offset-map.png and nothing is touched.
    std::vector<std::string> unlisted;
    for (const auto& name : earlier) {
        if (std::find(reported.begin(), reported.end(), name) == reported.end()) {
            unlisted.push_back(name);
        }
    }
    if (!unlisted.empty()) {
        throw OutputFolderError("the output folder " + path + " holds " + List(unlisted) +
                                ", which its report.json does not list as written by the "
                                "earlier run; --force does not replace them: remove them, or "
                                "choose another folder");
    }
}

// The temporary file lies in the same folder, so the rename stays within one file system and swaps
// the new file in as one step. Until then an earlier output of that name remains as it was. An
// exception from `write` or from the rename becomes an entry in `failed`, and the caller can go on
// with the next file.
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
        // `write` may have failed before it created anything; unlink then fails too, and its
        // result is ignored.
        unlink(temporary.c_str());
        failed.push_back(name + ": " + error.what());
        return false;
    }
    written.push_back(name);
    return true;
}

// Call this after the other outputs are written, because `written` decides what stays. With
// offset-map.tiff and timeline.svg found earlier and only timeline.svg written again,
// offset-map.tiff goes. An output that failed in this run counts as not written, so its earlier
// version is removed as well.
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
        // A file that cannot be removed is just left out of the returned names.
        if (unlink((path + "/" + name).c_str()) == 0) {
            removed.push_back(name);
        }
    }
    return removed;
}

}  // namespace korvane_run
