// SPDX-License-Identifier: MIT
#include "KorvaneSequenceClass.h"

#include <functional>

#include "KorvaneSequence.h"

namespace korvane::tango {

namespace {

// The cast is unchecked. It holds because device_factory puts nothing but KorvaneSequence objects
// in this class's device_list, so a second device type here would need its own way to its commands
// and attributes.
KorvaneSequence& Device(Tango::DeviceImpl* device) {
    return *static_cast<KorvaneSequence*>(device);
}

// A command whose execution and guard are functions of the device.
class Command : public Tango::Command {
public:
    using Execute = std::function<CORBA::Any*(KorvaneSequence&, const CORBA::Any&)>;
    using Allowed = bool (KorvaneSequence::*)();

    // The texts describe the argument and the result to clients. OPERATOR shows the command at the
    // normal display level, not just in expert views.
    Command(const char* name, Tango::CmdArgType in, Tango::CmdArgType out, const char* inText,
            const char* outText, Execute execute, Allowed allowed)
        : Tango::Command(name, in, out, inText, outText, Tango::OPERATOR),
          run(std::move(execute)),
          allowed(allowed) {}

    // The Any that comes back is on the heap and passes to Tango, which deletes it after the
    // reply. An exception thrown by the function goes to the client as the command's error.
    CORBA::Any* execute(Tango::DeviceImpl* device, const CORBA::Any& in) override {
        return run(Device(device), in);
    }
    // Tango asks this before execute and refuses the command on false. The device's methods lean
    // on it: Cancel, Reset, Resume, Pause and Continue use the session without a null check, since
    // RUNNING and STANDBY imply that one exists.
    bool is_allowed(Tango::DeviceImpl* device, const CORBA::Any& /*in*/) override {
        return (Device(device).*allowed)();
    }

private:
    Execute run;
    Allowed allowed;
};

// A command without argument or result.
Command* Void(const char* name, void (KorvaneSequence::*operation)(), Command::Allowed allowed) {
    // The member pointer is captured by value, so the command can outlive this call.
    return new Command(
        name, Tango::DEV_VOID, Tango::DEV_VOID, "", "",
        [operation](KorvaneSequence& device, const CORBA::Any&) {
            (device.*operation)();
            // Made after the operation has returned, so an operation that throws leaves no Any
            // behind.
            return new CORBA::Any();
        },
        allowed);
}

// An attribute with a single read-only value. The device finds the value by the attribute's name,
// so one class serves them all.
class Scalar : public Tango::Attr {
public:
    Scalar(const char* name, long type, const char* description, const char* unit = "")
        : Tango::Attr(name, type, Tango::READ) {
        Tango::UserDefaultAttrProp properties;
        properties.set_description(description);
        // An empty unit is not set at all, which leaves Tango's own default in force.
        if (*unit) {
            properties.set_unit(unit);
        }
        set_default_properties(properties);
    }
    void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override {
        Device(device).ReadAttribute(attribute);
    }
};

class Image : public Tango::ImageAttr {
public:
    // 65535 is the largest width and height a read may hand over; set_value refuses more. The real
    // size is given at each read, 0 by 0 while there is no map.
    Image(const char* name, long type, const char* description)
        : Tango::ImageAttr(name, type, Tango::READ, 65535, 65535) {
        Tango::UserDefaultAttrProp properties;
        properties.set_description(description);
        set_default_properties(properties);
    }
    void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override {
        Device(device).ReadAttribute(attribute);
    }
};

}  // namespace

// Just the first call uses its arguments; later calls return the same object and drop the name and
// factory they bring.
KorvaneSequenceClass* KorvaneSequenceClass::Init(const char* name, PanelFactory factory) {
    static KorvaneSequenceClass* instance = nullptr;
    if (!instance) {
        instance = new KorvaneSequenceClass(name, std::move(factory));
    }
    return instance;
}

// The cast fits a base constructor that takes the name by non-const reference. Inside the
// initialiser, the moved `factory` is the parameter, not the member of the same name.
KorvaneSequenceClass::KorvaneSequenceClass(const std::string& name, PanelFactory factory)
    : Tango::DeviceClass(const_cast<std::string&>(name)), factory(std::move(factory)) {}

// Ties each command name to a device method and to the states that allow it. The objects pushed
// here belong to the Tango class from then on.
void KorvaneSequenceClass::command_factory() {
    command_list.push_back(new Command(
        "Load", Tango::DEV_STRING, Tango::DEV_VOID, "a JSON description (korvane-seq-run's format)",
        "",
        [](KorvaneSequence& device, const CORBA::Any& in) {
            const char* text = nullptr;
            // The extracted pointer still belongs to the incoming Any. Load takes a std::string,
            // so the text is copied before the Any goes away.
            if (!(in >>= text) || !text) {
                Tango::Except::throw_exception("API_IncompatibleCmdArgumentType",
                                               "Load takes a string", "KorvaneSequence::Load");
            }
            device.Load(text);
            return new CORBA::Any();
        },
        &KorvaneSequence::IsIdle));
    // IsIdle includes FAULT, so a new run can follow a failed one without Init.
    command_list.push_back(Void("Start", &KorvaneSequence::Start, &KorvaneSequence::IsIdle));
    command_list.push_back(Void("Cancel", &KorvaneSequence::Cancel, &KorvaneSequence::IsUnderWay));
    command_list.push_back(Void("Reset", &KorvaneSequence::Reset, &KorvaneSequence::IsUnderWay));
    command_list.push_back(Void("Resume", &KorvaneSequence::Resume, &KorvaneSequence::IsUnderWay));
    // Stricter than its neighbours: a run already paused is in STANDBY, so a second Pause is
    // refused.
    command_list.push_back(Void("Pause", &KorvaneSequence::Pause, &KorvaneSequence::IsRunning));
    // Also allowed in RUNNING, where the device passes the call to the session but leaves its
    // state alone and pushes no event.
    command_list.push_back(
        Void("Continue", &KorvaneSequence::Continue, &KorvaneSequence::IsUnderWay));
    // Allowed in every state because the device answers from the session during a run, and
    // otherwise makes a panel just for the estimate.
    command_list.push_back(new Command(
        "DryRun", Tango::DEV_VOID, Tango::DEV_STRING, "", "the plan and its estimate as JSON",
        [](KorvaneSequence& device, const CORBA::Any&) {
            const std::string text = device.DryRun();  // before the Any: it may throw
            auto* out = new CORBA::Any();
            *out <<= text.c_str();  // copies the text
            return out;
        },
        &KorvaneSequence::IsAnyState));
}

// Each name must match a branch of KorvaneSequence::ReadAttribute, or a read sets no value. Each
// type must match the variable that branch hands over, such as DEV_LONG64 for a DevLong64. Outcome
// and StepsDone are also the names under which the device pushes its events.
void KorvaneSequenceClass::attribute_factory(std::vector<Tango::Attr*>& attributes) {
    attributes.push_back(new Scalar("Outcome", Tango::DEV_STRING,
                                    "how the last run ended: none, completed, canceled, failed, "
                                    "stopped, incomplete"));
    attributes.push_back(
        new Scalar("StepsDone", Tango::DEV_LONG64, "leaf steps run so far in this run"));
    attributes.push_back(
        new Scalar("StepsTotal", Tango::DEV_LONG64, "leaf steps the loaded description plans"));
    attributes.push_back(new Scalar("ElapsedTime", Tango::DEV_DOUBLE, "time since Start", "s"));
    attributes.push_back(
        new Scalar("RemainingTime", Tango::DEV_DOUBLE, "time the plan says is left", "s"));
    attributes.push_back(new Scalar("PausedTime", Tango::DEV_DOUBLE,
                                    "time the run has been held by Pause, the pause in force "
                                    "included",
                                    "s"));
    attributes.push_back(
        new Scalar("CurrentStep", Tango::DEV_STRING, "the leaf step running now, \"\" when none"));
    attributes.push_back(new Scalar("ErrorCode", Tango::DEV_LONG,
                                    "the library's error code of the last run, 0 when none"));
    attributes.push_back(new Scalar("LastError", Tango::DEV_STRING,
                                    "the error text of the last run, \"\" when none"));
    attributes.push_back(
        new Scalar("Report", Tango::DEV_STRING, "the report of the last run (JSON)"));
    attributes.push_back(
        new Scalar("Description", Tango::DEV_STRING, "the description loaded (JSON)"));
    attributes.push_back(
        new Image("OffsetMap", Tango::DEV_USHORT, "the offset map of the last run, counts"));
    attributes.push_back(new Image("GainMap", Tango::DEV_FLOAT,
                                   "the gain map of the last run, normalised to mean 1"));
    attributes.push_back(new Image("DefectMap", Tango::DEV_UCHAR,
                                   "the defect map of the last run: 1 offset, 2 gain outlier"));
}

void KorvaneSequenceClass::device_factory(const Tango::DevVarStringArray* names) {
    // The list may already hold devices when this is called, so the export below starts at the
    // first new one. With 2 present and 3 names given, first is 2 and entries 2 to 4 are exported.
    const std::size_t first = device_list.size();
    for (unsigned long i = 0; i < names->length(); ++i) {
        // The constructor runs init_device, so properties are read and the state is set before the
        // device is exported.
        device_list.push_back(new KorvaneSequence(this, std::string((*names)[i])));
    }
    for (std::size_t i = first; i < device_list.size(); ++i) {
        Tango::DeviceImpl* device = device_list[i];
        // With a real database, clients look the device up there. Without one, or with a property
        // file, the device's name is passed as its CORBA object name so that clients can address
        // it directly.
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb) {
            export_device(device);
        } else {
            export_device(device, device->get_name().c_str());
        }
    }
}

}  // namespace korvane::tango
