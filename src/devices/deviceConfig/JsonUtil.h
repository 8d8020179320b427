// Small helpers for reading the configuration's JSON objects with cJSON.
#pragma once

#include <cjson/cJSON.h>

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

}  // namespace vxbio_json
