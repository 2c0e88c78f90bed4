// Captures every text handed to the logger while it lives, and restores the default
// output and has_sink() afterwards.
#pragma once

#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

#include <korvane-tools/logger.h>

class LogCapture {
public:
    explicit LogCapture(bool hasSink = false) {
        logger::manager().set_has_sink(hasSink);
        logger::manager().set_output([this](const std::string& text) {
            boost::mutex::scoped_lock lock(mutex);
            texts.push_back(text);
        });
    }
    ~LogCapture() {
        logger::manager().set_output(boost::function<void(const std::string&)>());
        logger::manager().set_has_sink(false);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Texts() const {
        boost::mutex::scoped_lock lock(mutex);
        return texts;
    }
    void Clear() {
        boost::mutex::scoped_lock lock(mutex);
        texts.clear();
    }

private:
    mutable boost::mutex mutex;
    std::vector<std::string> texts;  // guarded by mutex
};
