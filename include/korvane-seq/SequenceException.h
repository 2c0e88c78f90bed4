// SPDX-License-Identifier: MIT
// The one exception type of the library, its error codes, the helper through which every
// failure is logged and raised, and the log line and levels it uses.
//
// Threads: RaiseSequenceError and LogLine keep no state outside the call and take no lock
// of their own; they run on whichever thread runs the sequence.
#pragma once

#include <korvane-seq/detail/BoostThreadConfig.h>

#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include <korvane-seq/Export.h>
#include <korvane-tools/logger.h>

namespace korvane {

/// Scopes the five error codes that reach the host through SequenceException.
struct ErrorSequence {
    enum Code {
        ERROR_XRAY_ACQUISITION = 1,
        ERROR_DUMMY_ACQUISITION = 2,
        ERROR_OFFSET_ACQUISITION = 3,
        ERROR_DOSE_TIMEOUT = 4,
        ERROR_CANCELED = 5
    };
};

/// An exception that carries its complete text.
class KORVANE_SEQ_API BaseException : public std::exception {
public:
    explicit BaseException(const std::string& message);
    BaseException(const BaseException& other);
    ~BaseException() override;

    /// The complete text; valid as long as the exception object lives.
    const char* what() const noexcept override;

protected:
    std::string message;
};

/// An exception with a text and an error code of the scoping struct `E`.
template <class E>
class KORVANE_SEQ_API BaseExceptionWithError : public BaseException {
public:
    BaseExceptionWithError(const std::string& text, typename E::Code code)
        : BaseException(text), error(code) {}

    /// Rebuilds the text from the source's what(), so a derived text is kept as well.
    BaseExceptionWithError(const BaseExceptionWithError& other)
        : BaseException(std::string(other.what())), error(other.error) {}

    typename E::Code GetError() const { return error; }

protected:
    typename E::Code error;
};

/// The exception every failure that a step detects ends the run with.
class KORVANE_SEQ_API SequenceException : public BaseExceptionWithError<ErrorSequence> {
public:
    SequenceException(const std::string& message, ErrorSequence::Code error);
    SequenceException(const SequenceException& other);
    ~SequenceException() override;
};

/// Level of the error line that RaiseSequenceError writes.
struct KORVANE_SEQ_API loglevel_error : loglevel {
    char letter() const override;
};

/// Level of the dose list's announcement of each dose.
struct KORVANE_SEQ_API loglevel_info : loglevel {
    char letter() const override;
};

/// One log message under composition. Code that logs writes into `stream` only when
/// logger::manager().has_sink() is false; the destructor hands the stream's text to
/// logger::log in every case, an empty text included.
struct KORVANE_SEQ_API LogLine {
    LogLine();
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    std::unique_ptr<std::ostringstream> stream;
};

/// Logs "<file>(<line>): <message>" at level 'E', then throws SequenceException with that
/// text and `error`. Never returns. Any thread (the one that runs the sequence).
[[noreturn]] KORVANE_SEQ_API void RaiseSequenceError(const std::string& message, const char* file,
                                                     int line, ErrorSequence::Code error);

}  // namespace korvane

#ifndef KORVANE_SEQ_NO_GLOBAL_NAMES
using korvane::BaseException;
using korvane::BaseExceptionWithError;
using korvane::ErrorSequence;
using korvane::loglevel_error;
using korvane::loglevel_info;
using korvane::LogLine;
using korvane::RaiseSequenceError;
using korvane::SequenceException;
#endif
