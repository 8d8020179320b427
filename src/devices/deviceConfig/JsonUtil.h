// Small helpers for reading the configuration's JSON objects with cJSON.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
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

// The member `key` of `object` when it has the wanted type, else null.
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

// A number's integer value (truncated towards zero, saturated at the ends of
// the 64-bit range; NaN gives 0).
inline int64_t integerValue(const cJSON* item)
{
    double v = item->valuedouble;
    if (!(v == v)) return 0;
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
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

// Parses `text`; when it is not JSON, `fault` says where the parser stopped,
// as a byte offset and a line and column (both from 1, the column in bytes):
// "JSON syntax error at byte 57 (line 3, column 12)", or "JSON text ends at
// byte 18 (line 1, column 19) before the value is complete".
inline Tree parseText(const char* text, std::string& fault)
{
    const char* stop = nullptr;
    Tree tree(cJSON_ParseWithOpts(text, &stop, 0));
    if (tree) return tree;
    size_t offset = stop != nullptr && stop >= text ? static_cast<size_t>(stop - text) : 0;
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && text[i] != '\0'; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    const std::string where = "byte " + std::to_string(offset) + " (line " + std::to_string(line) + ", column " +
                              std::to_string(column) + ")";
    fault = text[offset] == '\0' ? "JSON text ends at " + where + " before the value is complete"
                                  : "JSON syntax error at " + where;
    return tree;
}

}  // namespace vxbio_json
