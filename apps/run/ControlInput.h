// SPDX-License-Identifier: MIT
// What the control thread waits for between two looks at the progress: the signals that
// control a run (Ctrl-C and SIGTERM cancel it, SIGUSR1 pauses it, SIGUSR2 continues it,
// Ctrl-Z's SIGTSTP and the SIGCONT of fg or bg pause it for the stop and continue it),
// read from a signalfd, and the key that pauses and continues, read from the terminal
// when the program runs in its foreground.
//
// The signals are blocked in every thread before the run begins (BlockControlSignals), so
// that they wait for this reader instead of interrupting a step or ending the program.
// For the key, the terminal is put into single-key mode without echo (Ctrl-C and Ctrl-Z
// still signal) while the program is in the foreground, and set back by RestoreTerminal
// or the destructor. In the background the terminal is neither read nor set.
//
// Threads: the control thread only. BlockControlSignals before any other thread exists.
#pragma once

#include <chrono>
#include <csignal>
#include <string>

#include <termios.h>

namespace korvane_run {

/// SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP and SIGCONT.
sigset_t ControlSignals();
/// Blocks SIGUSR1 and SIGUSR2 in the calling thread, and the others too when `all`;
/// threads started later inherit the mask. ControlInput's destructor lets SIGTSTP and
/// SIGCONT through again in its thread.
void BlockControlSignals(bool all);

enum class ControlEvent {
    None,       // the time ran out
    Interrupt,  // SIGINT (Ctrl-C)
    Terminate,  // SIGTERM
    Pause,      // SIGUSR1
    Continue,   // SIGUSR2
    PauseKey,   // the pause key: pauses, or continues a pause
    Stop,       // SIGTSTP (Ctrl-Z): the program is to stop
    Resumed,    // SIGCONT: the program went on after a stop
};

/// The key that pauses and continues, as the program names it.
const char* PauseKeyName();

class ControlInput {
public:
    /// Takes the control signals from now on (they must be blocked already); reads the
    /// pause key too when `keys` and standard input is a terminal.
    explicit ControlInput(bool keys);
    ~ControlInput();
    ControlInput(const ControlInput&) = delete;
    ControlInput& operator=(const ControlInput&) = delete;

    /// Waits up to `timeout` for the next event; None when none came.
    ControlEvent Next(std::chrono::milliseconds timeout);
    /// Whether the pause key is read now: standard input is a terminal and the program
    /// runs in its foreground.
    bool Keys() const { return keys && InForeground(); }
    /// Sets the terminal back as it was (in the foreground). Also right before _exit and
    /// before a stop.
    void RestoreTerminal();

private:
    bool InForeground() const;
    void TakeTerminal();  // single-key mode, when in the foreground

    int signals = -1;  // the signalfd
    bool keys = false;
    bool terminalTaken = false;
    termios saved{};
    std::string pendingKeys;  // read, not yet returned
};

}  // namespace korvane_run
