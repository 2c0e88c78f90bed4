// SPDX-License-Identifier: MIT
// The folder that takes a run's outputs. It is checked before anything is exposed: it
// exists or is created, is a folder, is not in use by another run (it is locked for this
// run's whole life, see OutputLock), can take a new file (a probe file is created and
// removed), and holds no outputs of an earlier run unless those may be replaced: only
// files that the earlier run's report.json lists as written, and never the description
// being run. Each file is written under a temporary name in the folder and then renamed,
// so a file is either complete or absent; one that fails does not stop the others.
//
// Threads: one thread at a time (the thread that runs the program).
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane_run {

/// Why the output folder cannot be used.
class OutputFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Every name a run may write, in the order they are written.
const std::vector<std::string>& OutputNames();

/// Writes `text` to the file `path`; throws std::runtime_error with the system's cause.
void WriteTextFile(const std::string& path, const std::string& text);

class OutputLock;

class OutputFolder {
public:
    /// Checks (and creates) `path` and locks it; with `replace`, the outputs that an earlier
    /// run's report.json lists are allowed, and those this run does not write again are
    /// removed at the end. `input` (a file path, or "") is the description: a file in the
    /// folder that is it is never replaced. Throws OutputFolderError with the cause.
    OutputFolder(std::string path, bool replace, const std::string& input);
    ~OutputFolder();

    const std::string& Path() const { return path; }
    /// Outputs of an earlier run found in the folder (only with `replace`).
    const std::vector<std::string>& Earlier() const { return earlier; }

    /// Writes `name` through `write`, which is given the temporary path to fill and throws
    /// on failure; the file then takes its name. Returns false, remembering why, when it
    /// could not be written.
    bool Write(const std::string& name, const std::function<void(const std::string&)>& write);
    /// Removes the earlier outputs that this run did not write again; returns their names.
    std::vector<std::string> RemoveStale();

    const std::vector<std::string>& Written() const { return written; }
    /// "name: reason" for every file that could not be written.
    const std::vector<std::string>& Failed() const { return failed; }

private:
    void CheckEarlier(bool replace, const std::string& input);

    std::string path;
    std::unique_ptr<OutputLock> lock;
    std::vector<std::string> earlier;
    std::vector<std::string> written;
    std::vector<std::string> failed;
};

}  // namespace korvane_run
