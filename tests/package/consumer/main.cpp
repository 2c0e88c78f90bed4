// Builds and runs a small tree against the installed library.
#include <korvane-seq/korvane-seq.h>

#include <cstring>
#include <iostream>

// Checks that the installed headers and library agree on their version, that a small tree runs to
// its end, and that an exception thrown by the library is caught by type here.
int main() {
    if (std::strcmp(korvane::Version(), KORVANE_SEQ_VERSION_STRING) != 0) {
        std::cerr << "library " << korvane::Version() << ", headers " << KORVANE_SEQ_VERSION_STRING
                  << "\n";
        return 1;
    }
    SequenceList root(2, false);
    root.AddSequence(boost::shared_ptr<SequenceBase>(new SequenceNull(3)));
    // Two passes over a step of length 3 give a total length of 6 and leave the root at 2.
    if (!root.RunAll() || root.GetCurrent() != 2 || root.GetTotalLength() != 6) {
        std::cerr << "unexpected result of the installed library\n";
        return 1;
    }
    try {
        RaiseSequenceError("sequence canceled", ".\\SequenceList", 159,
                           ErrorSequence::ERROR_CANCELED);
    } catch (const SequenceException& error) {
        std::cout << "consumer ok: " << error.what() << " (" << error.GetError() << ")\n";
        return error.GetError() == ErrorSequence::ERROR_CANCELED ? 0 : 1;
    }
    return 1;
}
