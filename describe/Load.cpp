// SPDX-License-Identifier: MIT
#include <korvane-seq/describe/Description.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Document.h"
#include "Effective.h"
#include "Fault.h"
#include "Nominal.h"
#include "RunChecks.h"
#include "Survey.h"
#include "TextScan.h"

namespace korvane::describe {

using detail::CheckTextShape;
using detail::Fail;
using detail::Fault;
using detail::FindValue;
using detail::Passes;
using detail::PositionOf;
using detail::Saturating;
using detail::TextPosition;
using detail::Value;
using nlohmann::json;

namespace {

// Turns a description's JSON text into a checked Description, or throws a DescriptionError that
// names the place. Load bounds the text and parses it into a Document; ReadDocument then reads the
// top level, panel and generator through ObjectReader and the step tree through Parser. Only when
// the whole tree is read do the checks that span steps run, because they need every id. Checks
// raise a Fault holding a path, which becomes a line and column at the very end. The two name
// tables serve both reading and writing.
struct KindEntry {
    StepKind kind;
    const char* name;
};

// A kind needs a row here to be read, written or given its keys: Kind, KindName and KeysFor all
// work from this table. The order of the rows shows only in the list that error messages quote.
const KindEntry kinds[] = {
    {StepKind::Null, "null"},
    {StepKind::List, "list"},
    {StepKind::ListAll, "listAll"},
    {StepKind::ListForGrid, "listForGrid"},
    {StepKind::TimeGrid, "timeGrid"},
    {StepKind::Dose, "dose"},
    {StepKind::XRay, "xray"},
    {StepKind::Offset, "offset"},
    {StepKind::Tempo, "tempo"},
    {StepKind::DelayedTempo, "delayedTempo"},
    {StepKind::Dummy, "dummy"},
    {StepKind::DelayedDummy, "delayedDummy"},
    {StepKind::Processing, "processing"},
    {StepKind::ProcessingImage, "processingImage"},
};

struct ProcessEntry {
    Process process;
    const char* name;
    StepKind kind;  // the processing kind that runs it
};

// Each process belongs to one kind of step, and ProcessOf refuses it in the other. Process::None
// has no row, which lets ProcessOf take it as the sign that no name matched.
const ProcessEntry processes[] = {
    {Process::Mark, "mark", StepKind::Processing},
    {Process::Stop, "stop", StepKind::Processing},
    {Process::GainMap, "gainMap", StepKind::Processing},
    {Process::DefectMap, "defectMap", StepKind::Processing},
    {Process::OffsetMap, "offsetMap", StepKind::ProcessingImage},
    {Process::GainPoint, "gainPoint", StepKind::ProcessingImage},
};

// An empty place is the top level, so its keys stand alone ("width") while deeper ones are joined
// ("panel.offset"). Load hands these paths to FindValue to get the line and column.
std::string Member(const std::string& place, const std::string& key) {
    return place.empty() ? key : place + "." + key;
}

// "steps[12]", made in one allocation: every step's place is one of these.
std::string Element(const std::string& place, std::size_t index) {
    // A 64-bit index has at most 20 digits, so to_chars cannot run out of room and its error code
    // needs no test. The 2 in the reserve below is for the brackets.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, index);
    std::string text;
    text.reserve(place.size() + static_cast<std::size_t>(written.ptr - digits) + 2);
    text += place;
    text += '[';
    text.append(digits, written.ptr);
    text += ']';
    return text;
}

// The place of a value (a key of an object, or an element of an array), made into text only
// when a fault names it: reading a valid description builds no place texts.
class Where {
public:
    Where(const std::string& base, const char* key) : base(base), key(key) {}
    Where(const std::string& base, std::size_t index) : base(base), index(index) {}
    explicit Where(const std::string& whole) : base(whole) {}

    std::string Text() const {
        // A key and an index are never both set; with neither, the base is the whole place.
        if (key) {
            return Member(base, key);
        }
        return index == npos ? base : Element(base, index);
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Held by reference, so a Where must not outlive its base. The callers build it as an
    // argument, from a string that lives through the call.
    const std::string& base;
    const char* key = nullptr;
    std::size_t index = npos;
};

[[noreturn]] void FailAt(const Where& where, const std::string& message) {
    Fail(where.Text(), message);
}

std::string Quoted(std::string_view text) {
    // The dump adds the quotes and escapes what needs it, so a name holding a line break shows \n
    // and the message stays on one line.
    return json(std::string(text)).dump();
}

std::string WithUnit(std::string text, const char* unit) {
    // A null or empty unit leaves the text as it is; "pixels" gives "expected a positive integer
    // (pixels)".
    if (unit && *unit) {
        text += std::string(" (") + unit + ")";
    }
    return text;
}

std::string ExpectedInteger(long long min, const char* unit) {
    // The wording follows the sign of the lower bound alone: 1 gives "positive", 0 "non-negative",
    // and a negative bound, as for a delay, plain "an integer".
    if (min >= 1) {
        return WithUnit("expected a positive integer", unit);
    }
    if (min == 0) {
        return WithUnit("expected a non-negative integer", unit);
    }
    return WithUnit("expected an integer", unit);
}

// An integral number written with a fraction or an exponent (1.0, 1e2), as JSON Schema
// counts it an integer.
long long ReadIntegralFloat(double v, const Where& place, long long min, long long max,
                            const char* unit) {
    // The range is tested before the cast because converting a double that long long cannot hold
    // is undefined. -2^63 itself fits, so it passes here, while 2^63 does not and is caught by the
    // next test. NaN, infinities and values such as 1.5 end here as "expected an integer" in one
    // of its wordings.
    if (!std::isfinite(v) || v != std::floor(v) || v < -0x1p63) {
        FailAt(place, ExpectedInteger(min, unit));
    }
    if (v >= 0x1p63) {
        FailAt(place, WithUnit("must be at most " + std::to_string(max), unit));
    }
    // Exact by now: 1e2 becomes 100, and from here on the limits are compared as integers.
    const auto integral = static_cast<long long>(v);
    if (integral < min) {
        FailAt(place, ExpectedInteger(min, unit));
    }
    if (integral > max) {
        FailAt(place, WithUnit("must be at most " + std::to_string(max), unit));
    }
    return integral;
}

long long ReadInteger(const Value& value, const Where& place, long long min, long long max,
                      const char* unit) {
    // A value takes one of three routes: float, unsigned or signed. IsInteger is true for both
    // integer forms, so the unsigned one must be picked out before Integer is read.
    if (value.IsFloat()) {
        return ReadIntegralFloat(value.Number(), place, min, max, unit);
    }
    if (!value.IsInteger()) {
        FailAt(place, ExpectedInteger(min, unit));
    }
    if (value.IsUnsigned()) {
        const unsigned long long v = value.Unsigned();
        // Compared as unsigned before any narrowing: 18446744073709551615 cast to long long would
        // turn into -1 and be reported as too small. This relies on max being non-negative, as it
        // is for the callers here.
        if (v > static_cast<unsigned long long>(max)) {
            FailAt(place, WithUnit("must be at most " + std::to_string(max), unit));
        }
        if (static_cast<long long>(v) < min) {
            FailAt(place, ExpectedInteger(min, unit));
        }
        return static_cast<long long>(v);
    }
    const long long v = value.Integer();
    if (v < min) {
        FailAt(place, ExpectedInteger(min, unit));
    }
    if (v > max) {
        FailAt(place, WithUnit("must be at most " + std::to_string(max), unit));
    }
    return v;
}

std::string NumberText(double v) {
    std::ostringstream out;
    // A stream's default format keeps six significant digits and drops trailing zeros, so limits
    // read as 0.5 or 60000 where std::to_string would give 0.500000. It serves messages only,
    // never a stored value.
    out << v;
    return out.str();
}

// A number from `min` (excluded when `positive`) to `max`.
double ReadNumber(const Value& value, const Where& place, double min, double max, bool positive,
                  const char* unit) {
    // For a range of 0 to 0.5 this reads "expected a number from 0 to 0.5"; when zero itself is
    // excluded it asks for a positive number and names no upper limit, which the last test reports
    // on its own.
    const std::string expected =
        positive && min == 0
            ? WithUnit("expected a positive number", unit)
            : WithUnit("expected a number from " + NumberText(min) + " to " + NumberText(max),
                       unit);
    if (!value.IsNumber()) {
        FailAt(place, expected);
    }
    const double v = value.Number();
    // Both bounds are inclusive unless `positive` is set, which turns away a value equal to min: a
    // sensitivity of 0 fails, an offset of 0 passes.
    if (!std::isfinite(v) || v < min || (positive && v <= min)) {
        FailAt(place, expected);
    }
    if (v > max) {
        FailAt(place, WithUnit("must be at most " + NumberText(max), unit));
    }
    return v;
}

bool ReadBool(const Value& value, const Where& place) {
    // Only JSON's true and false count; 0, 1 and "true" are refused.
    if (!value.IsBool()) {
        FailAt(place, "expected true or false");
    }
    return value.Bool();
}

// Characters (code points) of a UTF-8 text, as a JSON Schema's maxLength counts them.
std::size_t Characters(std::string_view text) {
    // Bytes after the first of a UTF-8 character have the bits 10xxxxxx, so shifting right by 6
    // gives 2, and all others are counted. "µGy" is 4 bytes and counts 3. Without the cast to
    // unsigned char a signed char would shift to a negative number, and continuation bytes would
    // be counted too.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) >> 6) != 2;
    }));
}

// A dose becomes a float for the library: one below the smallest normal float would become
// 0 or lose its digits, and then no longer read as what was written.
float ReadDose(const Value& value, const Where& place) {
    const double dose = ReadNumber(value, place, 0, 10000, true, "µGy");
    // Tested on the double, before the cast could lose anything: 1e-40 is positive and passes
    // ReadNumber, but lies below the smallest normal float, about 1.17549e-38.
    if (dose < FLT_MIN) {
        FailAt(place, "must be at least " + NumberText(FLT_MIN) +
                          " (µGy; the smallest dose a float holds in full)");
    }
    // Rounds to the nearest float, so 0.1 is stored as about 0.100000001; Shortest in
    // Effective.cpp finds the 0.1 again when the description is written out.
    return static_cast<float>(dose);
}

bool IsIdCharacter(char c) {
    // Plain ASCII ranges, so the result does not depend on the locale and the bytes of accented
    // letters are refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Reads the members of one JSON object, refusing keys it does not know. `place` must
// outlive the reader.
class ObjectReader {
public:
    // Type and keys are checked here, before a single value is read, so a misspelt key is reported
    // ahead of a bad value in the same object. `allowed` is used only during construction and may
    // be a temporary; its order is the order shown in the message.
    ObjectReader(const Value& object, const std::string& place,
                 const std::vector<std::string>& allowed)
        : object(object), place(place) {
        if (!object.IsObject()) {
            Fail(this->place, "expected an object");
        }
        // The first unknown key in the order of the keys, as a sorted map would hold them.
        std::optional<std::string_view> unknown;
        // Goes through all members and keeps the smallest unknown key: with "zeta" before "alpha"
        // in the text, "alpha" is named. The view points into the document's texts, so nothing is
        // copied until the fault is built.
        for (std::size_t i = 0; i < object.Size(); ++i) {
            const std::string_view key = object[i].Key();
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end() &&
                (!unknown || key < *unknown)) {
                unknown = key;
            }
        }
        if (unknown) {
            std::string list;
            for (const auto& key : allowed) {
                list += (list.empty() ? "" : ", ") + key;
            }
            Fail(Member(this->place, std::string(*unknown)),
                 "unknown key (expected one of " + list + ")");
        }
    }

    bool Has(const char* key) const { return object.Find(key).has_value(); }
    // The key must be there, as an empty result is dereferenced without a test. Callers ask Has
    // first.
    Value At(const char* key) const { return *object.Find(key); }
    std::string PlaceOf(const char* key) const { return Member(place, key); }
    const std::string& Place() const { return place; }

    // The fallback is returned as it is, without a look at min and max. Only a missing key gets
    // it: an explicit null is a value of the wrong type and fails. Number and Bool below follow
    // the same rule.
    long long Integer(const char* key, long long fallback, long long min, long long max,
                      const char* unit = "") const {
        const std::optional<Value> value = object.Find(key);
        return value ? ReadInteger(*value, Where(place, key), min, max, unit) : fallback;
    }
    double Number(const char* key, double fallback, double min, double max, bool positive,
                  const char* unit = "") const {
        const std::optional<Value> value = object.Find(key);
        return value ? ReadNumber(*value, Where(place, key), min, max, positive, unit) : fallback;
    }
    bool Bool(const char* key, bool fallback) const {
        const std::optional<Value> value = object.Find(key);
        return value ? ReadBool(*value, Where(place, key)) : fallback;
    }
    // A missing key and an empty string both give "", so a caller that must tell them apart asks
    // Has, as Step does for the id. The limit counts characters, not bytes.
    std::string Text(const char* key, std::size_t maxLength) const {
        if (!Has(key)) {
            return std::string();
        }
        const Value value = At(key);
        if (!value.IsString()) {
            Fail(PlaceOf(key), "expected a string");
        }
        const std::string_view text = value.Text();
        if (Characters(text) > maxLength) {
            Fail(PlaceOf(key), "longer than " + std::to_string(maxLength) + " characters");
        }
        return std::string(text);
    }
    // The key must exist, as for At. `what` completes the message, as in "expected an array of
    // steps".
    Value Array(const char* key, const char* what) const {
        const Value array = At(key);
        if (!array.IsArray()) {
            Fail(PlaceOf(key), std::string("expected an array of ") + what);
        }
        return array;
    }

private:
    // A Value is a pointer and an index, so it is copied, and the temporary that top.At returns
    // may be passed in. The place below stays a reference to the caller's string.
    const Value object;
    const std::string& place;
};

std::vector<std::string> MakeKeysFor(StepKind kind) {
    // These two keys go with any kind; the switch adds the rest. A time grid and a dose list have
    // no "length", because the number of their entries sets it. KindKeys in Effective.cpp writes
    // from the same sets, so a key added there must be allowed here or the written text will not
    // load.
    std::vector<std::string> keys{"kind", "id"};
    auto add = [&](std::initializer_list<const char*> more) {
        for (const char* key : more) {
            keys.push_back(key);
        }
    };
    switch (kind) {
        case StepKind::Null:
        case StepKind::Offset:
        case StepKind::Dummy:
            add({"length"});
            break;
        case StepKind::List:
            add({"length", "restartable", "steps"});
            break;
        case StepKind::ListAll:
        case StepKind::ListForGrid:
            add({"length", "lengths", "restartable", "steps"});
            break;
        case StepKind::TimeGrid:
            add({"intervals", "immediateStart", "restartable", "steps"});
            break;
        case StepKind::Dose:
            add({"doses", "restartable", "steps"});
            break;
        case StepKind::XRay:
            add({"length", "prepareDelay"});
            break;
        case StepKind::Tempo:
            add({"length", "seconds"});
            break;
        case StepKind::DelayedTempo:
            add({"length", "seconds", "delay"});
            break;
        case StepKind::DelayedDummy:
            add({"length", "maximumDelayTime", "delay"});
            break;
        case StepKind::Processing:
            add({"length", "process"});
            break;
        case StepKind::ProcessingImage:
            add({"length", "process", "inputs"});
            break;
    }
    return keys;
}

// The keys of each kind, made once.
const std::vector<std::string>& KeysFor(StepKind kind) {
    // Built on the first call, and the language makes that initialization happen once even with
    // several threads. The references handed out stay valid because the table never changes
    // afterwards.
    static const std::vector<std::vector<std::string>> table = [] {
        std::vector<std::vector<std::string>> keys;
        for (const auto& entry : kinds) {
            const auto index = static_cast<std::size_t>(entry.kind);
            // Grows to the enum value in hand and never shrinks, so the rows may come in any
            // order: a value of 5 makes the table at least 6 long.
            keys.resize(std::max(keys.size(), index + 1));
            keys[index] = MakeKeysFor(entry.kind);
        }
        return keys;
    }();
    return table.at(static_cast<std::size_t>(kind));
}

// Carries what spans the tree, so one Parser serves one description. Steps and Step read the tree
// and record the ids; CheckInputsAndOrder then runs over the finished steps, using those ids and
// the flags it sets itself.
class Parser {
public:
    // Reads the step at `value` into `step`, a new one.
    void Step(const Value& value, std::string place, unsigned depth, StepDescription& step) {
        // Tested before anything else, so the recursion between Step and Steps stops at the limit.
        // The top-level steps are at depth 1.
        if (depth > Limits::maxDepth) {
            Fail(place, "steps nested deeper than " + std::to_string(Limits::maxDepth) + " levels");
        }
        if (!value.IsObject()) {
            Fail(place, "expected an object with a \"kind\"");
        }
        // The kind is read ahead of the other keys because it decides which of them are allowed.
        const std::optional<Value> kind = value.Find("kind");
        if (!kind) {
            Fail(Member(place, "kind"), "missing (" + KindList() + ")");
        }
        // The parameter is empty after the move, so everything below uses step.place. The reader
        // keeps a reference to that string, which must therefore stay unchanged while the reader
        // is in use.
        step.place = std::move(place);
        step.kind = Kind(*kind, Where(step.place, "kind"));
        ObjectReader reader(value, step.place, KeysFor(step.kind));

        // Asking Has first lets a missing id pass while an id written as "" is refused.
        if (reader.Has("id")) {
            step.id = reader.Text("id", 64);
            if (step.id.empty() || !std::all_of(step.id.begin(), step.id.end(), IsIdCharacter)) {
                Fail(reader.PlaceOf("id"), "expected 1 to 64 letters, digits, '-' or '_'");
            }
            // Ids are unique over the whole tree, not just within one list. The entry is made
            // before the children are read, so a child that repeats its parent's id is refused as
            // well.
            auto known = ids.find(step.id);
            if (known != ids.end()) {
                Fail(reader.PlaceOf("id"),
                     "the id " + Quoted(step.id) + " is already used by " + known->second.place);
            }
            ids[step.id] = IdEntry{step.place, step.kind};
        }

        // Zero is allowed. Kinds whose keys do not include "length" or "restartable" get the
        // fallbacks, since the reader has already refused such keys; the list kinds below then
        // replace the length with their own.
        step.length = static_cast<unsigned>(reader.Integer("length", 1, 0, Limits::maxLength));
        step.restartable = reader.Bool("restartable", false);

        switch (step.kind) {
            case StepKind::ListAll:
            case StepKind::ListForGrid:
                Lengths(reader, step);
                break;
            case StepKind::TimeGrid:
                Intervals(reader, step);
                break;
            case StepKind::Dose:
                Doses(reader, step);
                break;
            case StepKind::XRay:
                step.prepareDelay = static_cast<unsigned>(
                    reader.Integer("prepareDelay", 0, 0, Limits::maxPrepareDelay, "milliseconds"));
                break;
            // The kinds share a branch although "delay" is not a key of a tempo step: there the
            // reader has refused it already, and the fallback 0 is stored.
            case StepKind::Tempo:
            case StepKind::DelayedTempo:
                step.seconds = static_cast<int>(
                    reader.Integer("seconds", 0, 0, Limits::maxSeconds, "seconds"));
                step.delay = static_cast<long>(
                    reader.Integer("delay", 0, -Limits::maxSeconds, Limits::maxSeconds, "seconds"));
                break;
            case StepKind::DelayedDummy:
                step.maximumDelayTime =
                    static_cast<unsigned>(reader.Integer("maximumDelayTime", 0, 0, 86400));
                step.delay = static_cast<long>(reader.Integer("delay", 0, -86400, 86400));
                break;
            case StepKind::Processing:
            case StepKind::ProcessingImage:
                ProcessOf(reader, step);
                break;
            default:
                break;
        }

        if (IsComposite(step.kind)) {
            // The key must be present, but an empty array is accepted at this point. The children
            // are one level deeper.
            if (!reader.Has("steps")) {
                Fail(reader.PlaceOf("steps"), "missing (an array of steps)");
            }
            step.steps = Steps(reader.Array("steps", "steps"), reader.PlaceOf("steps"), depth + 1);
        }
    }

    std::vector<StepDescription> Steps(const Value& array, const std::string& place,
                                       unsigned depth) {
        std::vector<StepDescription> steps;
        steps.reserve(array.Size());
        for (std::size_t i = 0; i < array.Size(); ++i) {
            // The slot is made first and filled in place, so a finished subtree is not moved into
            // the list afterwards, and the reserve above spares the list from growing. `depth` is
            // that of the elements, so it is passed on unchanged.
            Step(array[i], Element(place, i), depth, steps.emplace_back());
        }
        return steps;
    }

    // Checks what spans steps, called on every step in run order once all are read:
    // processing inputs, and that each map has what it needs before it.
    void CheckInputsAndOrder(const StepDescription& step) {
        // All ids are known by now, so an input may name a step that stands later in the text.
        // Only its existence and its kind are tested here.
        for (std::size_t i = 0; i < step.inputs.size(); ++i) {
            auto known = ids.find(step.inputs[i]);
            if (known == ids.end()) {
                Fail(InputPlace(step, i), "no step has the id " + Quoted(step.inputs[i]));
            }
            if (!IsImageStep(known->second.kind)) {
                Fail(InputPlace(step, i), "the step " + Quoted(step.inputs[i]) + " at " +
                                              known->second.place +
                                              " is not an image step (xray or offset)");
            }
        }
        // The flags hold what earlier calls have seen, which is why the calls must come in run
        // order. For example, gainPoint, gainMap, defectMap passes, while gainPoint followed
        // directly by defectMap fails, as a gain point alone yields no map. Steps with another
        // process or none need nothing before them.
        switch (step.process) {
            case Process::OffsetMap:
                offsetMap = true;
                break;
            case Process::GainPoint:
                gainPoint = true;
                break;
            case Process::GainMap:
                if (!gainPoint) {
                    Fail(step.place, "gainMap needs a gainPoint step before it");
                }
                gainMap = true;
                break;
            case Process::DefectMap:
                if (!offsetMap && !gainMap) {
                    Fail(step.place, "defectMap needs an offsetMap or a gainMap step before it");
                }
                break;
            default:
                break;
        }
    }

private:
    // The place is for messages and the kind for the image step test. Both are copies, so entries
    // do not depend on where the steps are stored.
    struct IdEntry {
        std::string place;
        StepKind kind{};
    };

    static std::string KindList() {
        std::string list = "one of ";
        for (std::size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) {
            list += (i ? ", " : "") + std::string(kinds[i].name);
        }
        return list;
    }

    static StepKind Kind(const Value& value, const Where& place) {
        if (!value.IsString()) {
            FailAt(place, "expected a string (" + KindList() + ")");
        }
        const std::string_view name = value.Text();
        // An exact match, so "Xray" is unknown. No return is needed after the loop because FailAt
        // does not return.
        for (const auto& entry : kinds) {
            if (name == entry.name) {
                return entry.kind;
            }
        }
        FailAt(place, "unknown step kind " + Quoted(name) + " (" + KindList() + ")");
    }

    // Leaves `lengths` with at least one entry and `length` equal to the first. "lengths": [3, 5]
    // gives a length of 3; "length": 4 gives lengths of [4]; with neither key both come from the
    // fallback of 1.
    void Lengths(const ObjectReader& reader, StepDescription& step) {
        if (reader.Has("lengths")) {
            // Has is needed here, as step.length alone cannot tell a written 1 from the fallback.
            if (reader.Has("length")) {
                Fail(reader.PlaceOf("lengths"), "give either \"length\" or \"lengths\", not both");
            }
            const Value array = reader.Array("lengths", "repetition counts");
            if (array.Empty()) {
                Fail(reader.PlaceOf("lengths"), "expected at least one count");
            }
            if (array.Size() > 1000) {
                Fail(reader.PlaceOf("lengths"), "more than 1000 counts");
            }
            const std::string place = reader.PlaceOf("lengths");
            for (std::size_t i = 0; i < array.Size(); ++i) {
                step.lengths.push_back(static_cast<unsigned>(
                    ReadInteger(array[i], Where(place, i), 0, Limits::maxLength, "")));
            }
        } else {
            step.lengths.push_back(step.length);
        }
        step.length = step.lengths.front();
    }

    void Intervals(const ObjectReader& reader, StepDescription& step) {
        if (!reader.Has("intervals")) {
            Fail(reader.PlaceOf("intervals"), "missing (an array of milliseconds, one per pass)");
        }
        const Value array = reader.Array("intervals", "positive integers (milliseconds)");
        if (array.Empty()) {
            Fail(reader.PlaceOf("intervals"), "expected at least one interval");
        }
        // Holds the number of intervals to the limit that a written "length" has, since it becomes
        // the length.
        if (array.Size() > Limits::maxLength) {
            Fail(reader.PlaceOf("intervals"), "too many intervals");
        }
        const std::string place = reader.PlaceOf("intervals");
        for (std::size_t i = 0; i < array.Size(); ++i) {
            step.intervals.push_back(static_cast<unsigned>(
                ReadInteger(array[i], Where(place, i), 1, Limits::maxInterval, "milliseconds")));
        }
        step.immediateStart = reader.Bool("immediateStart", false);
        // One interval per pass, so [100, 100, 200] makes three passes. This replaces the fallback
        // that Step stored.
        step.length = static_cast<unsigned>(step.intervals.size());
    }

    // Follows Intervals, with the number of doses as the length. Repeated doses are kept, since
    // each entry counts towards the length; only CollectDoses merges equal ones.
    void Doses(const ObjectReader& reader, StepDescription& step) {
        if (!reader.Has("doses")) {
            Fail(reader.PlaceOf("doses"), "missing (an array of µGy values)");
        }
        const Value array = reader.Array("doses", "positive numbers (µGy)");
        if (array.Empty()) {
            Fail(reader.PlaceOf("doses"), "expected at least one dose");
        }
        if (array.Size() > 1000) {
            Fail(reader.PlaceOf("doses"), "more than 1000 doses");
        }
        const std::string place = reader.PlaceOf("doses");
        for (std::size_t i = 0; i < array.Size(); ++i) {
            step.doses.push_back(ReadDose(array[i], Where(place, i)));
        }
        step.length = static_cast<unsigned>(step.doses.size());
    }

    void ProcessOf(const ObjectReader& reader, StepDescription& step) {
        // Lists just the processes that this kind of step can run, for use in the messages below.
        std::string names;
        for (const auto& entry : processes) {
            if (entry.kind == step.kind) {
                names += (names.empty() ? "" : ", ") + std::string(entry.name);
            }
        }
        if (!reader.Has("process")) {
            Fail(reader.PlaceOf("process"), "missing (one of " + names + ")");
        }
        if (!reader.At("process").IsString()) {
            Fail(reader.PlaceOf("process"), "expected a string (one of " + names + ")");
        }
        const std::string_view name = reader.At("process").Text();
        // Searches the processes of both kinds, so that a known name in the wrong place gets its
        // own message: "mark" in a processingImage step is told that it runs in a step of kind
        // "processing".
        for (const auto& entry : processes) {
            if (name != entry.name) {
                continue;
            }
            if (entry.kind != step.kind) {
                Fail(reader.PlaceOf("process"), Quoted(name) + " runs in a step of kind " +
                                                    Quoted(KindName(entry.kind)) + ", not " +
                                                    Quoted(KindName(step.kind)));
            }
            step.process = entry.process;
        }
        // The step is new, so its process is still None if no row matched.
        if (step.process == Process::None) {
            Fail(reader.PlaceOf("process"),
                 "unknown process " + Quoted(name) + " (one of " + names + ")");
        }
        // Only this kind takes inputs. The ids are stored as text and looked up later by
        // CheckInputsAndOrder, because the steps they name may not have been read yet.
        if (step.kind == StepKind::ProcessingImage) {
            if (!reader.Has("inputs")) {
                Fail(reader.PlaceOf("inputs"), "missing (ids of the image steps that feed it)");
            }
            const Value array = reader.Array("inputs", "image step ids");
            if (array.Empty()) {
                Fail(reader.PlaceOf("inputs"), "expected at least one image step id");
            }
            if (array.Size() > 1000) {
                Fail(reader.PlaceOf("inputs"), "more than 1000 inputs");
            }
            for (std::size_t i = 0; i < array.Size(); ++i) {
                if (!array[i].IsString()) {
                    Fail(Element(reader.PlaceOf("inputs"), i), "expected the id of an image step");
                }
                step.inputs.emplace_back(array[i].Text());
            }
        }
    }

    static std::string InputPlace(const StepDescription& step, std::size_t index) {
        return Element(Member(step.place, "inputs"), index);
    }

    std::map<std::string, IdEntry> ids;
    // What the steps checked so far in run order computed.
    bool offsetMap = false, gainPoint = false, gainMap = false;
};

// Applies `of` to each direct child; NominalSteps passes itself, which makes the walk recursive.
// The sum is cut to 2^62 after each addition, so the next one cannot wrap as long as a child's
// figure stays below 3 × 2^62.
std::uint64_t ChildrenSum(const StepDescription& step,
                          std::uint64_t (*of)(const StepDescription&)) {
    std::uint64_t sum = 0;
    for (const auto& child : step.steps) {
        sum = std::min(sum + of(child), std::uint64_t(1) << 62);
    }
    return sum;
}

// Gathers the distinct doses of the whole tree: two lists that both hold 20 contribute it once.
void CollectDoses(const StepDescription& step, std::set<float>& doses) {
    doses.insert(step.doses.begin(), step.doses.end());
    for (const auto& child : step.steps) {
        CollectDoses(child, doses);
    }
}

// Takes an image step's length once, whatever the passes of the lists around it: an xray step of
// length 10 in a list of length 5 reserves 10 frames. Steps without images or children add 0.
std::uint64_t ReservedFrames(const StepDescription& step) {
    if (IsImageStep(step.kind)) {
        return step.length;
    }
    std::uint64_t sum = 0;
    for (const auto& child : step.steps) {
        sum += ReservedFrames(child);
    }
    return sum;
}

}  // namespace

// Returns a string literal, which needs no freeing. A kind without a row gives "?".
const char* KindName(StepKind kind) {
    for (const auto& entry : kinds) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    return "?";
}

const char* ProcessName(Process process) {
    for (const auto& entry : processes) {
        if (entry.process == process) {
            return entry.name;
        }
    }
    // Reached for Process::None, which has no row. Load does not accept "none" as a process name.
    return "none";
}

// Decides whether Step asks for "steps" and whether KindKeys writes them, so it must agree with
// the kinds that MakeKeysFor gives that key.
bool IsComposite(StepKind kind) {
    return kind == StepKind::List || kind == StepKind::ListAll || kind == StepKind::ListForGrid ||
           kind == StepKind::TimeGrid || kind == StepKind::Dose;
}

// The kinds that a processing step may name as inputs and that ReservedFrames counts.
bool IsImageStep(StepKind kind) {
    return kind == StepKind::XRay || kind == StepKind::Offset;
}

namespace {

std::string ErrorText(const std::string& source, std::size_t line, std::size_t column,
                      const std::string& where, const std::string& message) {
    std::string text = source;
    if (line) {
        text += ":" + std::to_string(line) + ":" + std::to_string(column);
    }
    if (!text.empty()) {
        text += ": ";
    }
    if (!where.empty()) {
        text += where + ": ";
    }
    return text + message;
}

}  // namespace

// The joined text becomes what(), while the parts are also kept one by one for callers that show
// them separately.
DescriptionError::DescriptionError(const std::string& source, std::size_t line, std::size_t column,
                                   const std::string& where, const std::string& message)
    : std::runtime_error(ErrorText(source, line, column, where, message)),
      sourceName(source),
      atLine(line),
      atColumn(column),
      place(where),
      text(message) {}

// Wider than IsImageStep by the two dummy kinds, which cannot serve as inputs and reserve no
// frames.
bool IsFrameStep(StepKind kind) {
    return IsImageStep(kind) || kind == StepKind::Dummy || kind == StepKind::DelayedDummy;
}

// A step that holds no others counts its length. A composite hands its passes and the sum over its
// children to Saturating, and does not count itself.
std::uint64_t NominalSteps(const StepDescription& step) {
    if (!IsComposite(step.kind)) {
        return step.length;
    }
    return Saturating(Passes(step), ChildrenSum(step, NominalSteps));
}

namespace {

void FrameSizeFault(unsigned long long width, unsigned long long height, const std::string& place) {
    // The sides come first, so that the product below is taken of bounded numbers only.
    if (width < 1 || width > Limits::maxSide || height < 1 || height > Limits::maxSide) {
        Fail(place, "each side must be from 1 to " + std::to_string(Limits::maxSide) +
                        " pixels, got " + std::to_string(width) + " × " + std::to_string(height));
    }
    // The bytes of a frame must stay below 2^32, so 2^31 pixels is the first count refused.
    if (width * height * 2 >= (1ull << 32)) {
        Fail(place, std::to_string(width) + " × " + std::to_string(height) +
                        " pixels of 2 bytes do not fit in 32 bits");
    }
}

// `doses`: those of the tree's dose lists; `frames`: those its image steps reserve.
void SizeDependentFault(const Description& description, std::set<float> doses,
                        std::uint64_t frames) {
    FrameSizeFault(description.width, description.height, "width × height");
    const std::uint64_t pixels = std::uint64_t(description.width) * description.height;
    if (pixels > Limits::maxPixels) {
        Fail("width × height", std::to_string(pixels) + " pixels are more than the " +
                                   std::to_string(Limits::maxPixels) +
                                   " that the simulated panel holds");
    }
    // The generator's own dose counts even if no step lists it, and only once if one does. With
    // steps at 10 and 20, a generator at 20 and 1024 × 1024 pixels, the need is 2 × 1048576 × 8
    // bytes, or 16 MiB. The set is a parameter by value so that it can be extended here.
    doses.insert(description.generator.dose);
    if (doses.size() * pixels * sizeof(double) > Limits::maxGainMemory) {
        Fail("steps", "the gain fit would gather " + std::to_string(doses.size()) + " doses of " +
                          std::to_string(pixels) + " pixels (" +
                          std::to_string(doses.size() * pixels * sizeof(double) >> 20) +
                          " MiB), more than " + std::to_string(Limits::maxGainMemory >> 20) +
                          " MiB");
    }
    const std::uint64_t frameBytes = pixels * 2;
    if (frames * frameBytes > Limits::maxFrameMemory) {
        Fail("steps", "the image steps reserve " + std::to_string(frames) + " frames of " +
                          std::to_string(description.width) + " × " +
                          std::to_string(description.height) + " pixels (" +
                          std::to_string(frames * frameBytes >> 20) + " MiB), more than " +
                          std::to_string(Limits::maxFrameMemory >> 20) + " MiB");
    }
    // Widened before the addition, so two large counts cannot wrap in 32 bits.
    const std::uint64_t defects =
        std::uint64_t(description.panel.deadPixels) + description.panel.hotPixels;
    // Multiplying instead of dividing keeps the tenth exact: of 64 × 64 = 4096 pixels, 409 defects
    // pass (4090) and 410 fail (4100).
    if (defects * 10 > pixels) {
        Fail("panel", std::to_string(defects) + " defect pixels are more than a tenth of the " +
                          std::to_string(pixels) + " pixels");
    }
}

Description ReadDocument(const Value& document) {
    // Named strings because ObjectReader keeps a reference to its place. The top one is empty, so
    // faults there name just the key.
    const std::string topPlace, panelPlace = "panel", generatorPlace = "generator";
    ObjectReader top(document, topPlace,
                     {"name", "width", "height", "seed", "panel", "generator", "length",
                      "restartable", "steps"});
    Description description;
    description.name = top.Text("name", 200);
    description.width =
        static_cast<unsigned>(top.Integer("width", 64, 1, Limits::maxSide, "pixels"));
    description.height =
        static_cast<unsigned>(top.Integer("height", 64, 1, Limits::maxSide, "pixels"));
    // The seed is read through long long, which is why its upper limit is 2^63 - 1 although it is
    // stored unsigned.
    description.seed = static_cast<std::uint64_t>(top.Integer("seed", 1, 0, 0x7fffffffffffffffLL));

    if (top.Has("panel")) {
        ObjectReader panel(
            top.At("panel"), panelPlace,
            {"offset", "offsetSpread", "columnSpread", "readNoise", "sensitivity", "gainSpread",
             "vignetting", "deadPixels", "hotPixels", "deadGain", "hotOffset", "readoutTime"});
        // Each field is its own fallback, so a panel that gives some keys keeps the defaults for
        // the rest, and a missing panel keeps them all.
        PanelDescription& p = description.panel;
        p.offset = panel.Number("offset", p.offset, 0, 60000, false, "counts");
        p.offsetSpread = panel.Number("offsetSpread", p.offsetSpread, 0, 5000, false, "counts");
        p.columnSpread = panel.Number("columnSpread", p.columnSpread, 0, 5000, false, "counts");
        p.readNoise = panel.Number("readNoise", p.readNoise, 0, 1000, false, "counts");
        p.sensitivity = panel.Number("sensitivity", p.sensitivity, 0, 1000, true, "counts per µGy");
        p.gainSpread = panel.Number("gainSpread", p.gainSpread, 0, 0.5, false);
        p.vignetting = panel.Number("vignetting", p.vignetting, 0, 0.9, false);
        p.deadPixels = static_cast<unsigned>(panel.Integer("deadPixels", p.deadPixels, 0, 100000));
        p.hotPixels = static_cast<unsigned>(panel.Integer("hotPixels", p.hotPixels, 0, 100000));
        p.deadGain = panel.Number("deadGain", p.deadGain, 0, 0.5, false);
        p.hotOffset = panel.Number("hotOffset", p.hotOffset, 0, 60000, false, "counts");
        p.readoutTime = static_cast<unsigned>(
            panel.Integer("readoutTime", p.readoutTime, 0, 10000, "milliseconds"));
    }
    if (top.Has("generator")) {
        ObjectReader generator(top.At("generator"), generatorPlace, {"settleTime", "dose"});
        GeneratorDescription& g = description.generator;
        g.settleTime = static_cast<unsigned>(
            generator.Integer("settleTime", g.settleTime, 0, 10000, "milliseconds"));
        // ReadDose has no fallback, so the default stays in place by not calling it.
        if (generator.Has("dose")) {
            g.dose = ReadDose(generator.At("dose"), Where(generator.Place(), "dose"));
        }
    }

    Parser parser;
    // The root is a list assembled from the top-level keys and does not pass through Parser::Step,
    // so it needs no "kind" and has no id.
    StepDescription& root = description.root;
    root.kind = StepKind::List;
    root.length = static_cast<unsigned>(top.Integer("length", 1, 0, Limits::maxLength));
    root.restartable = top.Bool("restartable", false);
    if (!top.Has("steps")) {
        Fail("steps", "missing (an array of steps)");
    }
    root.steps = parser.Steps(top.Array("steps", "steps"), "steps", 1);

    // One walk finds what the checks below compare; they throw in the order they have
    // always run in, each at its first fault in run order.
    detail::Survey survey = detail::SurveySteps(
        root, description.panel.readoutTime, description.generator.settleTime,
        [&parser](const StepDescription& step) { parser.CheckInputsAndOrder(step); });
    if (survey.stepFault) {
        throw Fault(*survey.stepFault);
    }
    if (survey.nominalSteps > Limits::maxSteps) {
        Fail("steps",
             "the description runs more than " + std::to_string(Limits::maxSteps) + " steps");
    }
    if (survey.nominalTime > Limits::maxNominalTime) {
        Fail("steps",
             "the run would last more than 2^31 milliseconds (24 days) by its nominal "
             "estimate");
    }
    // The same bound by the description's own times, frames at the panel's readout time
    // (dummies included), round by round: the library counts each round in 32 bits.
    const unsigned rounds = survey.rounds;
    // The survey has already measured round 0, so only later rounds walk the tree again. The first
    // round over the limit ends the loop, and the message counts rounds from 1, naming one only if
    // there are several.
    for (unsigned round = 0; round < rounds; ++round) {
        const std::uint64_t duration =
            round == 0 ? survey.firstRoundDuration
                       : detail::NominalDuration(root, round, description.panel.readoutTime,
                                                 description.generator.settleTime);
        if (duration > Limits::maxNominalTime) {
            Fail("steps",
                 "the run would last more than 2^31 milliseconds (24 days) by the "
                 "description's readout, wait, slot and settle times" +
                     (rounds > 1 ? " in round " + std::to_string(round + 1) : std::string()));
        }
    }
    // Moves the doses out of the survey, so survey.doses must not be read after this line.
    SizeDependentFault(description, std::move(survey.doses), survey.reservedFrames);
    if (survey.countFault) {
        throw Fault(*survey.countFault);
    }
    if (survey.declineFault) {
        throw Fault(*survey.declineFault);
    }
    // Only gain points and gain maps can fail the last check.
    if (survey.gainSteps) {
        detail::CheckGainInputs(description);
    }
    return description;
}

}  // namespace

void CheckFrameSize(unsigned long long width, unsigned long long height, const std::string& where) {
    try {
        FrameSizeFault(width, height, where);
    } catch (const Fault& fault) {
        throw DescriptionError("", 0, 0, fault.where, fault.what());
    }
}

// Applies Load's size checks to a Description already in memory. Without a survey at hand, it
// collects the doses and frames with its own walks.
void CheckSizeDependent(const Description& description) {
    try {
        std::set<float> doses;
        CollectDoses(description.root, doses);
        SizeDependentFault(description, std::move(doses), ReservedFrames(description.root));
    } catch (const Fault& fault) {
        throw DescriptionError("", 0, 0, fault.where, fault.what());
    }
}

Description Load(const std::string& text, const std::string& sourceName) {
    try {
        if (text.size() > maxDescriptionBytes) {
            Fail("", "larger than " + std::to_string(maxDescriptionBytes >> 20) +
                         " MiB (a description is a short text file)");
        }
        // The shape first: the parser and the scans below then see a bounded depth.
        const std::size_t values = CheckTextShape(text);
        const detail::Document document = detail::ParseDocument(text, values);
        // The Values point into `document`, which lives until the reading is done. The Description
        // keeps its own copies of names and ids, so it may outlive both the document and the text.
        return ReadDocument(document.Root());
    } catch (const Fault& fault) {
        // A fault with a byte offset is placed by it; any other is found by searching the text for
        // its path, work done only on failure. If the search finds nothing, line and column are 0
        // and stay out of the message. Exceptions other than Fault pass through unchanged.
        const std::optional<TextPosition> position =
            fault.offset != Fault::npos
                ? std::optional<TextPosition>(PositionOf(text, fault.offset))
                : FindValue(text, fault.where);
        throw DescriptionError(sourceName, position ? position->line : 0,
                               position ? position->column : 0, fault.where, fault.what());
    }
}

std::string EffectiveText(const Description& description) {
    // Without an indent argument, dump writes everything on a single line.
    return detail::EffectiveDescription(description).dump();
}

}  // namespace korvane::describe
