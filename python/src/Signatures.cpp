// SPDX-License-Identifier: MIT
#include "Signatures.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace korvane_python {

namespace py = pybind11;

namespace {

// The types of the parameters and results that pybind11 shows as `object`, by
// "Class.function.parameter" (or "Class.parameter" for every function of the class).
const std::map<std::string, std::string>& ObjectTypes() {
    // Built on the first call and shared afterwards. The last part of a key is a parameter name,
    // or "return" for the result, so "SequenceImage.get_image.return" types what get_image
    // returns.
    static const std::map<std::string, std::string> types = {
        {"SequenceXRay.acquire", "Optional[Callable[[Frame], None]]"},
        {"SequenceOffset.acquire", "Optional[Callable[[Frame], None]]"},
        {"SequenceDummy.acquire", "Optional[Callable[[], None]]"},
        {"SequenceDelayedDummy.acquire", "Optional[Callable[[], None]]"},
        {"SequenceXRay.prepare", "Optional[Callable[[], None]]"},
        {"SequenceDelayedTempo.delay_query", "Optional[Callable[[], int]]"},
        {"SequenceDelayedDummy.delay_query", "Optional[Callable[[], int]]"},
        {"SequenceDose.dose_callback", "Optional[Callable[[float], None]]"},
        {"SequenceProcessing.process", "Optional[Callable[[], bool]]"},
        {"SequenceProcessingImage.process_images",
         "Optional[Callable[[list[Optional[Frame]]], bool]]"},
        {"SequenceTimeGrid.observer", "Optional[Callable[[float, float], None]]"},
        {"SequenceXRay.observer", "Optional[Callable[[float, float], None]]"},
        {"SequenceList.add_sequence.step", "SequenceBase"},
        {"SequenceList.run_all.on_frame", "Optional[Callable[[FrameInfo], None]]"},
        {"SequenceProcessingImage.add_sequence_image.step", "SequenceImage"},
        {"SequenceImage.get_image.return", "Optional[Frame]"},
        {"Description.build.panel", "Optional[SimulatedPanel | Panel]"},
        {"Panel.self", "Panel"},
        {"Panel.frame", "Frame"},
        {"Panel.info", "PanelFrameInfo"},
        {"Panel.step", "int"},
        {"Panel.frame_due", "float"},
        {"Panel.dose", "float"},
        {"Panel.delivered", "DoseDelivered"},
        {"Panel.request", "ProcessRequest"},
        {"Panel.process.return", "Optional[bool]"},
    };
    return types;
}

// Tries the key with the function name first and the class-wide key second, so an exact entry
// wins. For class Panel, function process and name "frame", "Panel.process.frame" is absent and
// "Panel.frame" gives "Frame". A name in neither form stays "object". Module functions come with
// an empty class, so their keys start with a dot and match no entry.
std::string TypeOf(const std::string& cls, const std::string& function, const std::string& name) {
    const auto& types = ObjectTypes();
    auto found = types.find(cls + "." + function + "." + name);
    if (found == types.end()) {
        found = types.find(cls + "." + name);
    }
    return found == types.end() ? "object" : found->second;
}

// The parameters of "name(a: int, b: bool = False) -> None", split at the top level.
std::vector<std::string> Parameters(const std::string& list) {
    std::vector<std::string> parameters;
    int depth = 0;
    std::string current;
    for (const char c : list) {
        // Brackets are counted so that a comma inside a type or a default does not split: "a:
        // dict[str, int], b: bool" gives two parameters, not three.
        if (c == '[' || c == '(') {
            ++depth;
        } else if (c == ']' || c == ')') {
            --depth;
        }
        if (c == ',' && depth == 0) {
            parameters.push_back(current);
            // Drops spaces only before a parameter's first character. Those inside "b: bool =
            // False" must stay, because Rewrite searches for ": " and " = ".
            current.clear();
        } else if (!(c == ' ' && current.empty())) {
            current += c;
        }
    }
    // An empty list yields no parameters rather than one empty name.
    if (!current.empty()) {
        parameters.push_back(current);
    }
    return parameters;
}

// The new docstring: "name(a, b=False)\n--\n\n" and pybind11's own, with types filled in.
std::string Rewrite(const std::string& cls, const std::string& function, const std::string& doc) {
    const std::size_t open = doc.find('(');
    const std::size_t close = doc.find(") -> ");
    const std::size_t lineEnd = doc.find('\n');
    // Accepts a docstring only when its first line is this function's own signature; otherwise the
    // empty result tells RewriteFunction to leave it alone. That covers pybind11's overloaded
    // functions, whose first line has no result type, and text already rewritten, whose first line
    // ends at the closing parenthesis.
    if (doc.compare(0, function.size() + 1, function + "(") != 0 || close == std::string::npos ||
        (lineEnd != std::string::npos && close > lineEnd)) {
        return {};
    }
    std::string text = function + "(";
    std::string typed = function + "(";
    const std::vector<std::string> parameters = Parameters(doc.substr(open + 1, close - open - 1));
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const std::string& parameter = parameters[i];
        // For "b: bool = False" the colon is at 1 and the equals at 7, so the name is "b", the
        // type is the 4 characters from 3, "bool", and the value is "False". A parameter without a
        // colon, such as *args, gets an empty type.
        const std::size_t colon = parameter.find(": ");
        const std::size_t equals = parameter.find(" = ");
        const std::string name = parameter.substr(0, colon);
        const std::string value = equals == std::string::npos ? "" : parameter.substr(equals + 3);
        std::string type =
            colon == std::string::npos
                ? ""
                : parameter.substr(
                      colon + 2,
                      (equals == std::string::npos ? parameter.size() : equals) - colon - 2);
        if (type == "object") {
            type = TypeOf(cls, function, name);
        }
        const std::string separator = i == 0 ? "" : ", ";
        // The first signature leaves the types out, as inspect parses it as Python source and a
        // type such as a C++ class name may not parse; the second keeps them for the reader.
        text += separator + name + (value.empty() ? "" : "=" + value);
        typed += separator + name + (type.empty() ? "" : ": " + type) +
                 (value.empty() ? "" : " = " + value);
    }
    std::string result = doc.substr(
        close + 5, lineEnd == std::string::npos ? std::string::npos : lineEnd - close - 5);
    if (result == "object") {
        result = TypeOf(cls, function, "return");
    }
    const std::string rest = lineEnd == std::string::npos ? "" : doc.substr(lineEnd);
    return text + ")\n--\n\n" + typed + ") -> " + result + rest;
}

// pybind11 wraps methods in an instancemethod, so the C function is unwrapped first. Other
// members, such as properties and plain values, are left alone.
void RewriteFunction(const std::string& cls, PyObject* object) {
    if (PyInstanceMethod_Check(object)) {
        object = PyInstanceMethod_GET_FUNCTION(object);
    }
    if (!PyCFunction_Check(object)) {
        return;
    }
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(object)->m_ml;
    if (definition->ml_doc == nullptr) {
        return;
    }
    const std::string doc = Rewrite(cls, definition->ml_name, definition->ml_doc);
    if (doc.empty()) {
        return;
    }
    // pybind11 made the text with strdup and frees it with free.
    std::free(const_cast<char*>(definition->ml_doc));
    // The new text must come from strdup as well, since pybind11 later frees whatever ml_doc
    // points to.
    definition->ml_doc = strdup(doc.c_str());
}

}  // namespace

// Visits each class's own dictionary, so an inherited method is rewritten once, under the class
// that defines it: run_all is looked up as SequenceList's and not again for a derived list.
void AddSignatures(py::module_& module) {
    for (const auto& item : module.attr("__dict__").cast<py::dict>()) {
        const std::string name = py::str(item.first);
        if (PyType_Check(item.second.ptr())) {
            auto* type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
            for (const auto& member : py::reinterpret_borrow<py::dict>(type->tp_dict)) {
                RewriteFunction(name, member.second.ptr());
            }
        } else {
            RewriteFunction("", item.second.ptr());
        }
    }
}

}  // namespace korvane_python
