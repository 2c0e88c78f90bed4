// SPDX-License-Identifier: MIT
// The process-wide logger of the tools library, as the sequence library calls it.
// This is a stand-in with the interface of the maker's closed library: by default it
// writes every non-empty text to std::clog; hosts without the real library and tests
// redirect the output and choose what has_sink() answers.
//
// Threads: every operation may be called from any thread; the output runs under the
// logger's own lock, so texts never interleave. The output function must not call back
// into the logger.
#pragma once

#include <atomic>
#include <sstream>
#include <string>

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>

#include <korvane-tools/export.h>

class KORVANE_TOOLS_API logger {
public:
    /// The one process-wide logger. Any thread.
    static logger& manager();

    /// The value last given to set_has_sink; false at start. Any thread; never blocks.
    bool has_sink();

    /// Hands `text` to the output, also when it is empty. Any thread; blocks while
    /// another thread's text is being written.
    void log(const std::string& text);

    /// Chooses what has_sink() answers. Any thread.
    void set_has_sink(bool value);

    /// Receives every text given to log(), empty ones included. An empty function
    /// restores the default output, which writes each non-empty text to std::clog.
    /// Any thread; waits for a text being written.
    void set_output(boost::function<void(const std::string&)> output);

    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

private:
    logger();

    std::atomic<bool> sink{false};
    boost::mutex outputMutex;
    boost::function<void(const std::string&)> output;  // guarded by outputMutex
};

/// A log level; its only content is its letter.
struct KORVANE_TOOLS_API loglevel {
    virtual ~loglevel();
    virtual char letter() const = 0;
};

/// Writes "[" letter "] " and returns the same stream.
KORVANE_TOOLS_API std::ostringstream& operator<<(std::ostringstream& stream, const loglevel& level);
