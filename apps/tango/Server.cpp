// SPDX-License-Identifier: MIT
#include <korvane-seq/tango/Server.h>

#include <iostream>
#include <utility>

#include <tango.h>

#include "KorvaneSequenceClass.h"

namespace korvane::tango {

namespace {

// The factory handed to RunServer, for the class factory that Tango calls while the
// server starts.
PanelFactory& ServerFactory() {
    static PanelFactory factory;
    return factory;
}

}  // namespace

PanelFactory SimulatedPanelFactory() {
    return [](const PanelSetup& setup) {
        auto panel = std::make_unique<describe::SimulatedPanel>(setup.description);
        PanelInstance instance;
        instance.maps = &panel->Maps();
        instance.stop = [simulated = panel.get()] { simulated->Stop(); };
        instance.panel = std::move(panel);
        return instance;
    };
}

int RunServer(int argc, char* argv[], PanelFactory factory) {
    ServerFactory() = std::move(factory);
    try {
        Tango::Util* util = Tango::Util::init(argc, argv);
        util->server_init(false);
        std::cout << "Ready to accept request" << std::endl;
        util->server_run();
    } catch (const std::bad_alloc&) {
        std::cerr << "korvane-seq-tango: out of memory" << std::endl;
        return 1;
    } catch (const CORBA::Exception& error) {
        Tango::Except::print_exception(error);
        return 1;
    }
    Tango::Util::instance()->server_cleanup();
    return 0;
}

}  // namespace korvane::tango

// Tango calls this while the server starts: the one class of the server. libtango has a
// definition of its own (a server without classes), so ours must be visible to it: the
// library korvane::tango is built with default visibility.
void Tango::DServer::class_factory() {
    add_class(korvane::tango::KorvaneSequenceClass::Init("KorvaneSequence",
                                                         korvane::tango::ServerFactory()));
}
