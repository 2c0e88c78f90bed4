// SPDX-License-Identifier: MIT
#include <korvane-tools/logger.h>

#include <iostream>

// Serves the whole process from one logger: a mutex covers both writing a text and replacing the
// output, while the sink flag is an atomic read and written without it.
logger::logger() = default;

logger& logger::manager() {
    static logger instance;
    return instance;
}

bool logger::has_sink() {
    return sink.load();
}

void logger::log(const std::string& text) {
    boost::mutex::scoped_lock lock(outputMutex);
    if (output) {
        output(text);
    } else if (!text.empty()) {
        std::clog << text << std::flush;
    }
}

void logger::set_has_sink(bool value) {
    sink.store(value);
}

void logger::set_output(boost::function<void(const std::string&)> newOutput) {
    boost::mutex::scoped_lock lock(outputMutex);
    // The old function ends up in the parameter, so it is destroyed after the lock is released.
    output.swap(newOutput);
}

loglevel::~loglevel() = default;

std::ostringstream& operator<<(std::ostringstream& stream, const loglevel& level) {
    stream << '[' << level.letter() << "] ";
    return stream;
}
