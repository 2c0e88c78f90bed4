// SPDX-License-Identifier: MIT
// A description's JSON text as parsed, held compactly: nlohmann-json's parser reads the
// text and every value lands in one array, in the order of the text, with the texts of
// strings and keys in one buffer. A Value reads one of them the way the checks of Load
// need: its type, its number, its text, an array's elements and an object's members.
// The parser's own DOM takes a map node, a key and a value object per member, each an
// allocation of its own; this takes one entry per value in a few growing arrays.
//
// Threads: a Document is built by one thread and read by any once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::describe::detail {

class Document;

/// A value of a Document, which must outlive it.
class Value {
public:
    Value(const Document& document, std::uint32_t index) : document(&document), index(index) {}

    bool IsNull() const;
    bool IsBool() const;
    bool IsObject() const;
    bool IsArray() const;
    bool IsString() const;
    /// Any number: an integer as written (signed or not) or one with a fraction or exponent.
    bool IsNumber() const;
    bool IsFloat() const;
    /// An integer as written, signed or not.
    bool IsInteger() const;
    /// An integer as written without a sign that the parser read as unsigned.
    bool IsUnsigned() const;

    bool Bool() const;
    /// A number as a double, as nlohmann-json's get<double> gives it.
    double Number() const;
    long long Integer() const;
    unsigned long long Unsigned() const;
    std::string_view Text() const;

    /// The elements of an array or the members of an object.
    std::size_t Size() const;
    bool Empty() const { return Size() == 0; }
    /// An element of an array, or a member of an object, in the order of the text.
    Value operator[](std::size_t at) const;
    /// The key of an object's member.
    std::string_view Key() const;
    /// The member of an object with `key`, if any.
    std::optional<Value> Find(std::string_view key) const;

private:
    const Document* document;
    std::uint32_t index;
};

class Document {
public:
    enum class Type : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

    // 20 bytes a value.
    struct Node {
        std::uint32_t first = 0;  // array, object: its first entry in `children`; string: its
                                  // first byte in `texts`; bool, number: the low half of its
                                  // bits (Bits)
        std::uint32_t size = 0;   // array, object: its values; string: its bytes; bool,
                                  // number: the high half of its bits
        std::uint32_t key = 0;    // member of an object: the first byte of its key in `texts`
        std::uint32_t keySize = 0;
        Type type = Type::Null;

        /// A bool as 0 or 1, an integer (signed or not) as its 64 bits, a float as the bits
        /// of its double.
        std::uint64_t Bits() const { return std::uint64_t(first) | std::uint64_t(size) << 32; }
        void SetBits(std::uint64_t bits) {
            first = static_cast<std::uint32_t>(bits);
            size = static_cast<std::uint32_t>(bits >> 32);
        }
    };

    /// The whole text's value.
    Value Root() const { return Value(*this, 0); }

    std::vector<Node> nodes;              // in the order of the text
    std::vector<std::uint32_t> children;  // of each array and object, in order
    std::string texts;                    // of the strings and keys
};

/// Parses a description's text, which holds at most `values` values (CheckTextShape), the
/// room the document takes at once. Throws Fault at a syntax error (placed at the byte the
/// parser stopped at), at a number beyond the range of a double (placed at the number) and
/// at the second of two equal keys of an object (placed at that key).
Document ParseDocument(const std::string& text, std::size_t values);

}  // namespace korvane::describe::detail
