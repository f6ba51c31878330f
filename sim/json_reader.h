// A small, strict reader of JSON text (RFC 8259) for the manifests of a
// backup store: objects, arrays, strings with every escape, numbers, true,
// false and null. Bounded: the text, the nesting depth and the length of a
// number are limited; anything malformed is refused with where and why.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Largest text read, in bytes.
const size_t Json_MaxText = 1 << 20;
// Deepest nesting of arrays and objects.
const int Json_MaxDepth = 32;
// Longest number literal.
const size_t Json_MaxNumber = 64;

struct TJsonValue {
    enum EKind { Null, False, True, Number, String, Array, Object };
    EKind kind = Null;
    // String: the text, escapes decoded, UTF-8; Number: the literal as written.
    std::string sText;
    std::vector<TJsonValue> items;                           // Array
    std::vector<std::pair<std::string, TJsonValue>> members; // Object, in order

    // The member named `key` of an object; nullptr when there is none (or
    // this is not an object).
    const TJsonValue* member(const std::string& key) const;
};

// Reads the one JSON value that `text` holds (white space around it
// allowed). Returns false, with the reason and the line and column in
// `sError`, for anything else: bad syntax, invalid UTF-8, a lone surrogate
// escape, a control character in a string, a key given twice in an object,
// or a limit passed.
bool parse_json(const std::string& text, TJsonValue& value, std::string& sError);

// The value of a number that is a whole decimal number from 0 to `nMax`
// (no sign, fraction or exponent); false for anything else.
bool json_unsigned(const TJsonValue& value, unsigned long nMax, unsigned long& n);
