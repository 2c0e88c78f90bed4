// SPDX-License-Identifier: MIT
#include <korvane-seq/SequenceException.h>

#include <ostream>

namespace korvane {

// Builds the library's exceptions and turns a failed step into a log line and a throw.
// RaiseSequenceError puts the file and line before the message, offers that text to a LogLine,
// then throws it with the error code. A LogLine only gathers text in its stream; its destructor
// hands the whole to the logger.
BaseException::BaseException(const std::string& message) : message(message) {}

BaseException::BaseException(const BaseException& other)
    : std::exception(other), message(other.message) {}

BaseException::~BaseException() = default;

const char* BaseException::what() const noexcept {
    return message.c_str();
}

SequenceException::SequenceException(const std::string& message, ErrorSequence::Code error)
    : BaseExceptionWithError<ErrorSequence>(message, error) {}

SequenceException::SequenceException(const SequenceException& other)
    : BaseExceptionWithError<ErrorSequence>(other) {}

SequenceException::~SequenceException() = default;

char loglevel_error::letter() const {
    return 'E';
}

char loglevel_info::letter() const {
    return 'I';
}

LogLine::LogLine() : stream(new std::ostringstream(std::ios_base::out)) {}

LogLine::~LogLine() {
    if (stream) {
        try {
            logger::manager().log(stream->str());
        } catch (...) {
            // A destructor must not throw; a logger that fails loses this one line.
        }
    }
}

void RaiseSequenceError(const std::string& message, const char* file, int line,
                        ErrorSequence::Code error) {
    std::ostringstream text(std::ios_base::out);
    // For the dummy step this gives ".\SequenceDummy(50): error dummy image acquisition in
    // calibration", which what() later returns.
    text << file << "(" << line << "): " << message;
    {
        // The inner block destroys the line before the throw, so logging is over when the
        // exception starts.
        LogLine logLine;
        if (!logger::manager().has_sink()) {
            *logLine.stream << loglevel_error() << text.str() << std::endl;
        }
    }
    throw SequenceException(text.str(), error);
}

}  // namespace korvane
