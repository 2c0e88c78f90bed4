/*
 * Raises sequence errors and checks what reaches the catcher and the logger. RaiseSequenceError
 * joins path, line and message into one text, logs it with an "[E] " prefix and a newline, then
 * throws it with its error code. A LogCapture has to exist before the raise, because its Texts are
 * compared afterwards. The last tests check LogLine and the level letters that this log text is
 * built from.
 */
#include <korvane-seq/SequenceException.h>

#include <gtest/gtest.h>

#include "LogCapture.h"

namespace {

// Returns the caught exception by value, so callers check text and code after the handler has
// ended.
SequenceException RaiseAndCatch() {
    try {
        RaiseSequenceError("sequence canceled", ".\\SequenceTempo", 48,
                           ErrorSequence::ERROR_CANCELED);
    } catch (const SequenceException& error) {
        return error;
    }
    // Reached only if nothing was thrown; ADD_FAILURE, unlike FAIL, may be used in a function that
    // returns a value.
    ADD_FAILURE() << "RaiseSequenceError returned";
    return SequenceException("", ErrorSequence::ERROR_CANCELED);
}

TEST(SequenceException, ErrorCodesKeepTheirValues) {
    EXPECT_EQ(1, ErrorSequence::ERROR_XRAY_ACQUISITION);
    EXPECT_EQ(2, ErrorSequence::ERROR_DUMMY_ACQUISITION);
    EXPECT_EQ(3, ErrorSequence::ERROR_OFFSET_ACQUISITION);
    EXPECT_EQ(4, ErrorSequence::ERROR_DOSE_TIMEOUT);
    EXPECT_EQ(5, ErrorSequence::ERROR_CANCELED);
}

TEST(SequenceException, RaiseLogsTheErrorLineBeforeThrowing) {
    LogCapture log(false);
    const SequenceException error = RaiseAndCatch();
    EXPECT_STREQ(".\\SequenceTempo(48): sequence canceled", error.what());
    EXPECT_EQ(ErrorSequence::ERROR_CANCELED, error.GetError());
    EXPECT_EQ(std::vector<std::string>{"[E] .\\SequenceTempo(48): sequence canceled\n"},
              log.Texts());
}

TEST(SequenceException, WithASinkTheLoggerStillGetsOneEmptyText) {
    LogCapture log(true);
    const SequenceException error = RaiseAndCatch();
    EXPECT_STREQ(".\\SequenceTempo(48): sequence canceled", error.what());
    EXPECT_EQ(ErrorSequence::ERROR_CANCELED, error.GetError());
    EXPECT_EQ(std::vector<std::string>{""}, log.Texts());
}

// Each base needs a raise of its own, since one throw ends in a single handler.
TEST(SequenceException, CaughtThroughEveryBase) {
    LogCapture log;
    const char* const text = ".\\SequenceList(159): sequence canceled";
    try {
        RaiseSequenceError("sequence canceled", ".\\SequenceList", 159,
                           ErrorSequence::ERROR_CANCELED);
    } catch (const BaseExceptionWithError<ErrorSequence>& error) {
        EXPECT_STREQ(text, error.what());
        EXPECT_EQ(ErrorSequence::ERROR_CANCELED, error.GetError());
    }
    try {
        RaiseSequenceError("sequence canceled", ".\\SequenceList", 159,
                           ErrorSequence::ERROR_CANCELED);
    } catch (const BaseException& error) {
        EXPECT_STREQ(text, error.what());
    }
    try {
        RaiseSequenceError("sequence canceled", ".\\SequenceList", 159,
                           ErrorSequence::ERROR_CANCELED);
    } catch (const std::exception& error) {
        EXPECT_STREQ(text, error.what());
    }
}

TEST(SequenceException, CopyKeepsTextAndCode) {
    const SequenceException original("text", ErrorSequence::ERROR_DOSE_TIMEOUT);
    const SequenceException copy(original);
    EXPECT_STREQ("text", copy.what());
    EXPECT_EQ(ErrorSequence::ERROR_DOSE_TIMEOUT, copy.GetError());
    // Compares the pointers, not the characters: the copy must hold its text in a buffer of its
    // own.
    EXPECT_NE(original.what(), copy.what());
}

TEST(LogLine, HandsItsTextToTheLoggerAlsoWhenEmpty) {
    LogCapture log;
    { LogLine line; }
    {
        // The inner scope destroys the line before the texts are compared; std::endl supplies the
        // final newline.
        LogLine line;
        *line.stream << loglevel_info() << "Next dose : " << 2.5f << std::endl;
    }
    EXPECT_EQ((std::vector<std::string>{"", "[I] Next dose : 2.5\n"}), log.Texts());
}

TEST(LogLevels, Letters) {
    EXPECT_EQ('E', loglevel_error().letter());
    EXPECT_EQ('I', loglevel_info().letter());
}

}  // namespace
