// SPDX-License-Identifier: MIT
#include "Document.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Fault.h"
#include "TextScan.h"

namespace korvane::describe::detail {

using Type = Document::Type;
using nlohmann::json;

// Parses JSON text into flat arrays and reads it back through small handles. ParseDocument feeds
// the parser's events to a Builder, which appends one node per value, the bytes of strings and
// keys to `texts`, and each closed container's node indexes to `children`. A Value is a document
// and a node index, so it and the string views it returns need that document to stay alive. The
// typed getters do not check the node's type; callers ask the matching Is method first.
bool Value::IsNull() const {
    return document->nodes[index].type == Type::Null;
}
bool Value::IsBool() const {
    return document->nodes[index].type == Type::Bool;
}
bool Value::IsObject() const {
    return document->nodes[index].type == Type::Object;
}
bool Value::IsArray() const {
    return document->nodes[index].type == Type::Array;
}
bool Value::IsString() const {
    return document->nodes[index].type == Type::String;
}
bool Value::IsNumber() const {
    return IsInteger() || IsFloat();
}
bool Value::IsFloat() const {
    return document->nodes[index].type == Type::Float;
}
// The parser reports 5 as Unsigned and -5 as Integer, so both types count as integers here.
bool Value::IsInteger() const {
    const Type type = document->nodes[index].type;
    return type == Type::Integer || type == Type::Unsigned;
}
bool Value::IsUnsigned() const {
    return document->nodes[index].type == Type::Unsigned;
}

bool Value::Bool() const {
    return document->nodes[index].Bits() != 0;
}

// Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992. The default branch
// reads the bits as a double, so the node must be a number.
double Value::Number() const {
    const Document::Node& node = document->nodes[index];
    switch (node.type) {
        case Type::Integer:
            return static_cast<double>(static_cast<std::int64_t>(node.Bits()));
        case Type::Unsigned:
            return static_cast<double>(node.Bits());
        default: {
            const std::uint64_t bits = node.Bits();
            double number = 0;
            std::memcpy(&number, &bits, sizeof number);
            return number;
        }
    }
}

// An Unsigned node above the signed range does not fit: 2^64 - 1 comes out as -1.
long long Value::Integer() const {
    return static_cast<long long>(document->nodes[index].Bits());
}

// Meant for nodes that pass IsUnsigned; a stored -1 would read as 2^64 - 1.
unsigned long long Value::Unsigned() const {
    return document->nodes[index].Bits();
}

std::string_view Value::Text() const {
    const Document::Node& node = document->nodes[index];
    return std::string_view(document->texts).substr(node.first, node.size);
}

// Counts the elements of an array, the members of an object or the bytes of a string.
std::size_t Value::Size() const {
    return document->nodes[index].size;
}

// `first` is where the container's run in `children` begins. The index is not checked against
// Size().
Value Value::operator[](std::size_t at) const {
    return Value(*document, document->children[document->nodes[index].first + at]);
}

std::string_view Value::Key() const {
    const Document::Node& node = document->nodes[index];
    return std::string_view(document->texts).substr(node.key, node.keySize);
}

// A linear search in text order. Keys are unique within an object, so the first match is the only
// one. Not for strings, whose Size() counts bytes rather than members.
std::optional<Value> Value::Find(std::string_view key) const {
    for (std::size_t i = 0; i < Size(); ++i) {
        const Value member = (*this)[i];
        if (member.Key() == key) {
            return member;
        }
    }
    return std::nullopt;
}

namespace {

// The parser's events to a Document. Keeps where the parser stopped at a fault (a syntax
// error, or a number beyond the range of a double: 1e400), and stops at the second of two
// equal keys of an object.
class Builder {
public:
    explicit Builder(Document& document) : document(document) {}

    bool null() {
        Add(Type::Null, 0);
        return true;
    }
    bool boolean(bool value) {
        Add(Type::Bool, value ? 1 : 0);
        return true;
    }
    bool number_integer(json::number_integer_t value) {
        Add(Type::Integer, static_cast<std::uint64_t>(value));
        return true;
    }
    bool number_unsigned(json::number_unsigned_t value) {
        Add(Type::Unsigned, value);
        return true;
    }
    bool number_float(json::number_float_t value, const std::string&) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        Add(Type::Float, bits);
        return true;
    }
    bool string(std::string& value) {
        Document::Node& node = Add(Type::String, 0);
        // Append grows `texts` but not `nodes`, so the reference from Add stays valid.
        node.first = Append(value);
        node.size = static_cast<std::uint32_t>(value.size());
        return true;
    }
    bool binary(json::binary_t&) {
        return false;  // JSON text holds none
    }
    bool start_object(std::size_t) {
        Open(Type::Object);
        return true;
    }
    bool key(std::string& name) {
        // Returning false stops the parser without a parse_error call, hence the separate flag for
        // ParseDocument.
        if (Seen(name)) {
            duplicate = true;
            return false;
        }
        memberKey = Append(name);
        memberKeySize = static_cast<std::uint32_t>(name.size());
        return true;
    }
    bool end_object() {
        Close();
        return true;
    }
    bool start_array(std::size_t) {
        Open(Type::Array);
        return true;
    }
    bool end_array() {
        Close();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        failed = true;
        // A number out of range is placed at its first character, other faults at the
        // byte the parser stopped at.
        const bool overflow = error.id == 406;
        // `position` counts the bytes read, so a syntax fault lies one before it. In [1e400] the
        // number ends at position 6 and has 5 characters, which places it at offset 1. The minimum
        // keeps the subtraction from wrapping.
        at = position == 0 ? 0 : position - (overflow ? std::min(token.size(), position) : 1);
        std::string reason = error.what();
        // Cuts the library's bracketed exception name and then its own "parse error at line ..."
        // part, because ParseDocument states the place itself.
        reason.erase(0, reason.find("] ") == std::string::npos ? 0 : reason.find("] ") + 2);
        if (reason.rfind("parse error", 0) == 0 && reason.find(": ") != std::string::npos) {
            reason.erase(0, reason.find(": ") + 2);
        }
        message = overflow ? "number out of range: " + token + " is beyond what a double holds"
                           : "not valid JSON: " + reason;
        return false;
    }

    bool failed = false;
    bool duplicate = false;
    std::size_t at = 0;
    std::string message;

private:
    // An array or object being read.
    struct Level {
        std::uint32_t node = 0;
        std::size_t values = 0;  // where its values begin in `pending`
        // An object's keys once it has many; a few are compared one by one.
        std::unique_ptr<std::unordered_set<std::string>> manyKeys;
    };
    static constexpr std::size_t fewKeys = 32;

    // Returns the offset where the text begins. Offsets are 32 bits wide, so the texts of one
    // document must stay below 4 GiB.
    std::uint32_t Append(const std::string& text) {
        const auto at = static_cast<std::uint32_t>(document.texts.size());
        document.texts += text;
        return at;
    }

    // The returned reference holds only until the next Add, which may move the nodes. The root is
    // added with no level open, so it is node 0 and never enters `pending`.
    Document::Node& Add(Type type, std::uint64_t bits) {
        const auto index = static_cast<std::uint32_t>(document.nodes.size());
        Document::Node& node = document.nodes.emplace_back();
        node.type = type;
        node.SetBits(bits);
        if (!levels.empty()) {
            pending.push_back(index);
            if (document.nodes[levels.back().node].type == Type::Object) {
                // The key is taken as soon as the value begins, before the keys of a nested object
                // overwrite memberKey.
                node.key = memberKey;
                node.keySize = memberKeySize;
            }
        }
        return node;
    }

    void Open(Type type) {
        Add(type, 0);
        Level level;
        level.node = static_cast<std::uint32_t>(document.nodes.size() - 1);
        // Taken after Add, so the container's own index stays among its parent's values.
        level.values = pending.size();
        levels.push_back(std::move(level));
    }

    // The values of the level read last become its entries in `children`.
    void Close() {
        const Level& level = levels.back();
        Document::Node& node = document.nodes[level.node];
        // Inner containers close first, which keeps each run unbroken. For [1,[2,3]] the inner
        // array writes nodes 3, 4 and the outer one then writes 1, 2, giving `children` 3, 4, 1, 2
        // and the outer `first` 2.
        node.first = static_cast<std::uint32_t>(document.children.size());
        node.size = static_cast<std::uint32_t>(pending.size() - level.values);
        document.children.insert(document.children.end(),
                                 pending.begin() + static_cast<std::ptrdiff_t>(level.values),
                                 pending.end());
        pending.resize(level.values);
        levels.pop_back();
    }

    // Whether the object read last has `name` already; remembers it.
    bool Seen(const std::string& name) {
        Level& level = levels.back();
        const std::size_t members = pending.size() - level.values;
        if (level.manyKeys) {
            return !level.manyKeys->insert(name).second;
        }
        const std::string_view texts(document.texts);
        // Closed inner levels have left `pending`, so this range holds just the direct members of
        // the object.
        for (std::size_t i = level.values; i < pending.size(); ++i) {
            const Document::Node& member = document.nodes[pending[i]];
            if (texts.substr(member.key, member.keySize) == name) {
                return true;
            }
        }
        // The 32nd key builds the set from the 31 before it and itself; later keys need one lookup
        // instead of a scan.
        if (members + 1 >= fewKeys) {
            level.manyKeys = std::make_unique<std::unordered_set<std::string>>();
            for (std::size_t i = level.values; i < pending.size(); ++i) {
                const Document::Node& member = document.nodes[pending[i]];
                level.manyKeys->emplace(texts.substr(member.key, member.keySize));
            }
            level.manyKeys->insert(name);
        }
        return false;
    }

    Document& document;
    std::vector<Level> levels;           // the arrays and objects open, outermost first
    std::vector<std::uint32_t> pending;  // the values read so far of each open level
    std::uint32_t memberKey = 0;         // the key read last
    std::uint32_t memberKeySize = 0;
};

}  // namespace

Document ParseDocument(const std::string& text, std::size_t values) {
    // A valid text holds at most one value for every two of its bytes, and one more.
    const std::size_t room = std::min(values, text.size() / 2 + 1);
    // `values` only sizes the reservation; a document with more values still grows.
    Document document;
    document.nodes.reserve(room);
    document.children.reserve(room);
    Builder builder(document);
    // The return value is not needed, as the builder's flags tell a duplicate key from a parser
    // fault.
    json::sax_parse(text, &builder);
    if (builder.duplicate) {
        CheckDuplicateKeys(text);  // throws with the place of the key
        throw Fault("", "duplicate key (a key may appear once in an object)", 0);
    }
    if (builder.failed) {
        // The offset is held to the text's length, so a fault at the end of the input still gets a
        // line and column.
        const TextPosition position = PositionOf(text, std::min(builder.at, text.size()));
        throw Fault(
            "line " + std::to_string(position.line) + ", column " + std::to_string(position.column),
            builder.message, builder.at);
    }
    return document;
}

}  // namespace korvane::describe::detail
