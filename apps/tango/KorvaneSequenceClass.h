// SPDX-License-Identifier: MIT
// The Tango class KorvaneSequence: its commands, attributes and properties, and the
// panel factory its devices take their panels from.
//
// Threads: built by Tango on the main thread while the server starts; Factory from any
// thread afterwards (it does not change).
#pragma once

#include <string>

#include <tango.h>

#include <korvane-seq/tango/Server.h>

namespace korvane::tango {

class KorvaneSequenceClass : public Tango::DeviceClass {
public:
    /// The one instance, made on the first call; `factory` makes the devices' panels.
    static KorvaneSequenceClass* Init(const char* name, PanelFactory factory);

    const PanelFactory& Factory() const { return factory; }

protected:
    KorvaneSequenceClass(const std::string& name, PanelFactory factory);

    void command_factory() override;
    void attribute_factory(std::vector<Tango::Attr*>& attributes) override;
    void device_factory(const Tango::DevVarStringArray* names) override;

private:
    PanelFactory factory;
};

}  // namespace korvane::tango
