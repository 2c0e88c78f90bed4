// SPDX-License-Identifier: MIT
// korvane-seq-tango INSTANCE [-nodb -ORBendPoint giop:tcp:HOST:PORT -dlist D/F/M[,D/F/M...]]
// The Tango device server of korvane-seq with the simulated panel behind every device.
#include <korvane-seq/tango/Server.h>

int main(int argc, char* argv[]) {
    return korvane::tango::RunServer(argc, argv, korvane::tango::SimulatedPanelFactory());
}
