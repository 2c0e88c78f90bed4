// SPDX-License-Identifier: MIT
#include "ControlInput.h"

#include <cerrno>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace korvane_run {

namespace {

bool IsPauseKey(char c) {
    return c == 'p' || c == 'P' || c == ' ';
}

// SIGTTIN and SIGTTOU blocked in this thread: a read of the terminal from the background
// then fails with EIO instead of stopping the program, and setting the terminal back is
// allowed there.
sigset_t TerminalSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTTIN);
    sigaddset(&set, SIGTTOU);
    return set;
}

}  // namespace

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    return set;
}

void BlockControlSignals(bool all) {
    sigset_t set = ControlSignals();
    if (!all) {
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* PauseKeyName() {
    return "p";
}

ControlInput::ControlInput(bool wantKeys) {
    const sigset_t set = ControlSignals();
    signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot take the control signals");
    }
    keys = wantKeys && isatty(STDIN_FILENO) == 1;
    if (keys) {
        const sigset_t terminal = TerminalSignals();
        pthread_sigmask(SIG_BLOCK, &terminal, nullptr);
        keys = tcgetattr(STDIN_FILENO, &saved) == 0;
    }
}

ControlInput::~ControlInput() {
    RestoreTerminal();
    if (signals >= 0) {
        close(signals);
    }
    // After the run, Ctrl-Z stops the program as usual again.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTSTP);
    sigaddset(&stops, SIGCONT);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

bool ControlInput::InForeground() const {
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

void ControlInput::TakeTerminal() {
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0) {
        return;
    }
    // Taken again after a stop (Ctrl-Z): the shell sets its own modes back meanwhile.
    if (terminalTaken && (now.c_lflag & (ICANON | ECHO)) == 0) {
        return;
    }
    termios single = saved;
    single.c_lflag &= ~tcflag_t(ICANON | ECHO);
    single.c_cc[VMIN] = 1;
    single.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &single) == 0) {
        terminalTaken = true;
    }
}

void ControlInput::RestoreTerminal() {
    // In the background the terminal is the shell's, which set its own modes at the stop.
    if (terminalTaken && InForeground()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    terminalTaken = false;
}

ControlEvent ControlInput::Next(std::chrono::milliseconds timeout) {
    if (!pendingKeys.empty()) {
        pendingKeys.erase(0, 1);
        return ControlEvent::PauseKey;
    }
    pollfd wanted[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const bool readKeys = keys && InForeground();
    if (readKeys) {
        TakeTerminal();
    }
    if (poll(wanted, readKeys ? 2 : 1, static_cast<int>(timeout.count())) <= 0) {
        return ControlEvent::None;
    }
    if ((wanted[0].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            switch (info.ssi_signo) {
                case SIGINT:
                    return ControlEvent::Interrupt;
                case SIGTERM:
                    return ControlEvent::Terminate;
                case SIGUSR1:
                    return ControlEvent::Pause;
                case SIGUSR2:
                    return ControlEvent::Continue;
                case SIGTSTP:
                    return ControlEvent::Stop;
                case SIGCONT:
                    return ControlEvent::Resumed;
                default:
                    break;
            }
        }
    }
    if (readKeys && wanted[1].revents != 0) {
        char typed[64];
        const ssize_t got = read(STDIN_FILENO, typed, sizeof typed);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)) {
            keys = false;  // the terminal went away: no key comes any more
            return ControlEvent::None;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (IsPauseKey(typed[i])) {
                pendingKeys += typed[i];
            }
        }
        if (!pendingKeys.empty()) {
            pendingKeys.erase(0, 1);
            return ControlEvent::PauseKey;
        }
    }
    return ControlEvent::None;
}

}  // namespace korvane_run
