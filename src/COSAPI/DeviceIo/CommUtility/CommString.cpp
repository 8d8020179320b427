// Conversion between bytes and hex text, and space trimming.
#include <cstring>

#include "CommUtil.h"

namespace {

// Converts between hex text and bytes, and removes spaces in place. NibbleOf maps one hex digit of
// either case to 0-15 and anything else to -1. Both converters answer a size query when the output
// is null by storing only the needed length. Otherwise they check *ioLength against that length,
// write, and store the length used.
int NibbleOf(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

extern "C" {

uint32_t CommUtil_String2Hex(const char* text, byte* out, size_t* ioLength)
{
    if (text == nullptr || ioLength == nullptr) return COMMUTIL_ARGUMENTBAD;
    size_t textLength = strlen(text);
    // Empty or odd-length text is rejected: "ABC" fails, and "0A1b" needs two bytes.
    if (textLength == 0 || (textLength % 2) != 0) return COMMUTIL_ARGUMENTBAD;
    size_t needed = textLength / 2;
    if (out == nullptr) {
        *ioLength = needed;
        return COMMUTIL_OK;
    }
    if (*ioLength < needed) return COMMUTIL_BUFFER_TOO_SMALL;

    for (size_t i = 0; i < needed; ++i) {
        out[i] = 0;
        int high = NibbleOf(text[2 * i]);
        // On a bad digit the call stops. Bytes already converted stay in out and *ioLength is not
        // updated, so for "1G" out[0] holds 0x10.
        if (high < 0) return COMMUTIL_ARGUMENTBAD;
        out[i] = static_cast<byte>(high << 4);
        int low = NibbleOf(text[2 * i + 1]);
        if (low < 0) return COMMUTIL_ARGUMENTBAD;
        out[i] = static_cast<byte>(out[i] | low);
    }
    *ioLength = needed;
    return COMMUTIL_OK;
}

uint32_t CommUtil_Hex2String(const byte* data, size_t length, char* out, size_t* ioLength, int upper)
{
    if (data == nullptr || length == 0 || ioLength == nullptr) return COMMUTIL_ARGUMENTBAD;
    if (length > (SIZE_MAX - 1) / 2) return COMMUTIL_ARGUMENTBAD;  // the text size would not fit a size_t
    // The count includes the terminator, so three bytes need 7 characters.
    size_t needed = 2 * length + 1;
    if (out == nullptr) {
        *ioLength = needed;
        return COMMUTIL_OK;
    }
    if (*ioLength < needed) return COMMUTIL_BUFFER_TOO_SMALL;

    // Only a low byte of exactly 1 selects capitals, so 0x101 gives upper case and 2 gives lower
    // case.
    const char* digits = (upper & 0xFF) == 1 ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    out[2 * length] = '\0';
    *ioLength = needed;
    return COMMUTIL_OK;
}

uint32_t CommUtil_TrimString(char* text)
{
    if (text == nullptr || text[0] == '\0') return COMMUTIL_ARGUMENTBAD;
    char* dst = text;
    // Only the space character is removed, not tabs: " a b " becomes "ab".
    for (const char* src = text; *src != '\0'; ++src) {
        if (*src != ' ') *dst++ = *src;
    }
    *dst = '\0';
    return COMMUTIL_OK;
}

}  // extern "C"
