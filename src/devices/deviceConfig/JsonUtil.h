// Small helpers for reading the configuration's JSON objects with cJSON.
#pragma once

#include <cjson/cJSON.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace vxbio_json {

struct TreeDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Tree = std::unique_ptr<cJSON, TreeDeleter>;

struct TextDeleter {
    void operator()(char* text) const { cJSON_free(text); }
};
using PrintedText = std::unique_ptr<char, TextDeleter>;

// The member `key` of `object` when it has the wanted type, else null. Keys
// are looked up without regard to case, as the files have always been read.
inline const cJSON* stringItem(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItem(object, key);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item : nullptr;
}
inline const cJSON* numberItem(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItem(object, key);
    return cJSON_IsNumber(item) ? item : nullptr;
}
inline const cJSON* arrayItem(const cJSON* object, const char* key)
{
    const cJSON* item = cJSON_GetObjectItem(object, key);
    return cJSON_IsArray(item) ? item : nullptr;
}

// --- Why a text was refused, for the log: where, which key, which type; never
// a value (the configuration names users and modules).

// The JSON type of an item as a fault names it.
inline const char* typeName(const cJSON* item)
{
    if (item == nullptr) return "nothing";
    if (cJSON_IsString(item)) return "string";
    if (cJSON_IsNumber(item)) return "number";
    if (cJSON_IsBool(item)) return "boolean";
    if (cJSON_IsNull(item)) return "null";
    if (cJSON_IsArray(item)) return "array";
    if (cJSON_IsObject(item)) return "object";
    return "invalid value";
}

// "<name>: missing (expected <type>)" for a null item, else
// "<name>: expected <type>, found <type>". `name` is the key, or the path to
// the item ("usb_id_table[1].vid").
inline std::string typeFault(const std::string& name, const char* expected, const cJSON* found)
{
    if (found == nullptr) return name + ": missing (expected " + expected + ")";
    return name + ": expected " + expected + ", found " + typeName(found);
}

// --- Integers. A JSON number is a double: every integer of up to 2^53 in
// magnitude is exact, beyond that neighbouring integers share one value.

// The integers a field of type T takes from the file: T's own range, within
// the exact ones.
template <typename T>
struct IntegerRange {
    static constexpr int64_t kExact = int64_t{1} << 53;
    static constexpr int64_t lowest =
        std::numeric_limits<T>::min() < -kExact ? -kExact : static_cast<int64_t>(std::numeric_limits<T>::min());
    static constexpr int64_t highest = static_cast<uint64_t>(std::numeric_limits<T>::max()) > uint64_t{kExact}
                                           ? kExact
                                           : static_cast<int64_t>(std::numeric_limits<T>::max());
};

// The number `item` as a T: false (with `fault` "<name>: expected an integer
// from <lowest> to <highest>") for a number with a fraction or beyond T's
// range, rather than a value cut to fit; the type fault for anything but a
// number.
template <typename T>
bool integerOf(const cJSON* item, const std::string& name, T& out, std::string& fault)
{
    if (!cJSON_IsNumber(item)) {
        fault = typeFault(name, "number", item);
        return false;
    }
    using R = IntegerRange<T>;
    const double v = item->valuedouble;
    if (!(v >= static_cast<double>(R::lowest) && v <= static_cast<double>(R::highest)) || std::trunc(v) != v) {
        fault = name + ": expected an integer from " + std::to_string(R::lowest) + " to " + std::to_string(R::highest);
        return false;
    }
    out = static_cast<T>(static_cast<int64_t>(v));
    return true;
}

// Where a byte of a text stands, as a person editing the file counts: line
// and column from 1 (the column in characters of UTF-8 text, a tab one
// character), and the byte offset from 0. Rendered "line 3, column 20 (byte
// offset 41)".
std::string positionOf(const char* text, size_t offset);

// Parses `text`, which must hold one JSON value and nothing after it but
// white space. When it does not, `fault` says why and where, pointing at the
// offending character: "JSON syntax error at line 3, column 20 (byte offset
// 41)", "JSON text ends at line 3, column 1 (byte offset 20) before the value
// is complete", "text after the end of the JSON value at line 9, column 1
// (byte offset 212)".
Tree parseText(const char* text, std::string& fault);

// "" when no two members of `object` have the same name, compared without
// regard to the case of ASCII letters (as keys are looked up); else
// "<name>: given twice" naming the key, and both spellings when they differ.
std::string duplicateKeyFault(const cJSON* object);

}  // namespace vxbio_json
