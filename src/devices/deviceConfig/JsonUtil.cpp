#include "JsonUtil.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

namespace vxbio_json {
namespace {

// cJSON nests arrays and objects this deep at most.
constexpr int kNestingLimit = CJSON_NESTING_LIMIT;

// A key as a fault quotes it: at most this many bytes of it.
constexpr size_t kKeyShown = 64;

// The first byte at which a text stops being JSON as cJSON reads it, found
// by walking the same grammar: cJSON reports only where its own reading
// stopped, which is one character past the fault after a key (a missing
// quote, a comma before the closing brace) and the start of a string that
// is never closed. The walk takes what cJSON takes (any byte up to the space
// as white space, a UTF-8 byte-order mark first, numbers as far as the C
// library reads them, control characters inside strings) so that it never
// names an earlier place than the one cJSON refused.
class SyntaxWalk {
public:
    enum class Stop { None, Syntax, End, TooDeep };

    explicit SyntaxWalk(const char* text)
        : m_s(reinterpret_cast<const unsigned char*>(text)), m_n(std::strlen(text))
    {
    }

    // Walks one value; None when it is whole, else why it stopped, where().
    Stop walk()
    {
        if (m_n >= 3 && std::memcmp(m_s, "\xEF\xBB\xBF", 3) == 0) m_pos = 3;
        skipSpace();
        (void)value(0);
        return m_stop;
    }
    // The offending byte (the text's length when the text ended too soon).
    size_t where() const { return m_at; }

private:
    bool fail(size_t at, Stop why = Stop::Syntax)
    {
        m_at = at < m_n ? at : m_n;
        m_stop = at < m_n ? why : Stop::End;
        return false;
    }
    bool has(size_t i) const { return i < m_n; }
    void skipSpace()
    {
        while (has(m_pos) && m_s[m_pos] <= 32) ++m_pos;
    }

    // "null", "true" or "false": a mismatch stops at the first wrong byte.
    bool literal(const char* word)
    {
        for (size_t i = 0; word[i] != '\0'; ++i) {
            if (!has(m_pos + i) || m_s[m_pos + i] != static_cast<unsigned char>(word[i])) return fail(m_pos + i);
        }
        m_pos += std::strlen(word);
        return true;
    }

    bool value(int depth)
    {
        if (!has(m_pos)) return fail(m_pos);
        const unsigned char c = m_s[m_pos];
        if (c == 'n') return literal("null");
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == '"') return string();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        if (c == '[' || c == '{') {
            if (depth >= kNestingLimit) return fail(m_pos, Stop::TooDeep);
            return c == '[' ? array(depth + 1) : object(depth + 1);
        }
        return fail(m_pos);
    }

    // cJSON takes the run of characters a number may hold (at most 63) and
    // reads from it what the C library's strtod reads.
    bool number()
    {
        size_t run = 0;
        while (run < 63 && has(m_pos + run) && std::strchr("0123456789+-eE.", m_s[m_pos + run]) != nullptr) ++run;
        const char* first = reinterpret_cast<const char*>(m_s + m_pos);
        double ignored = 0;
        const std::from_chars_result r = std::from_chars(first, first + run, ignored);
        // A range error still reads the digits (strtod gives HUGE_VAL).
        if (r.ptr == first) return fail(m_s[m_pos] == '-' ? m_pos + 1 : m_pos);
        m_pos += static_cast<size_t>(r.ptr - first);
        return true;
    }

    static unsigned hex4(const unsigned char* p)
    {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = p[i];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return 0;  // as cJSON: an unreadable escape is code 0
        }
        return v;
    }

    // As cJSON: the closing quote is found first (an escaped byte is never
    // one), then the escapes between are read.
    bool string()
    {
        size_t end = m_pos + 1;
        while (has(end) && m_s[end] != '"') {
            if (m_s[end] == '\\') {
                if (!has(end + 1)) return fail(m_n);
                ++end;
            }
            ++end;
        }
        if (!has(end)) return fail(m_n);
        for (size_t p = m_pos + 1; p < end;) {
            if (m_s[p] != '\\') {
                ++p;
                continue;
            }
            const unsigned char e = m_s[p + 1];
            if (std::strchr("bfnrt\"\\/", e) != nullptr) {
                p += 2;
                continue;
            }
            if (e != 'u') return fail(p + 1);
            if (end - p < 6) return fail(end);
            const unsigned first = hex4(m_s + p + 2);
            if (first >= 0xDC00 && first <= 0xDFFF) return fail(p);
            if (first >= 0xD800 && first <= 0xDBFF) {
                // A high surrogate needs its low half right after it.
                const size_t second = p + 6;
                if (end - second < 6 || m_s[second] != '\\' || m_s[second + 1] != 'u') return fail(second);
                const unsigned low = hex4(m_s + second + 2);
                if (low < 0xDC00 || low > 0xDFFF) return fail(second);
                p += 12;
            } else {
                p += 6;
            }
        }
        m_pos = end + 1;
        return true;
    }

    // The members of an array or object after its opening bracket, each read
    // by `member`, separated by commas, up to `close`.
    template <typename Member>
    bool members(unsigned char close, Member member)
    {
        ++m_pos;
        skipSpace();
        if (has(m_pos) && m_s[m_pos] == close) {
            ++m_pos;
            return true;
        }
        for (;;) {
            if (!member()) return false;
            skipSpace();
            if (!has(m_pos) || m_s[m_pos] != ',') break;
            ++m_pos;
            skipSpace();
        }
        if (!has(m_pos) || m_s[m_pos] != close) return fail(m_pos);
        ++m_pos;
        return true;
    }

    bool array(int depth)
    {
        return members(']', [this, depth] { return value(depth); });
    }

    bool object(int depth)
    {
        return members('}', [this, depth] {
            if (!has(m_pos) || m_s[m_pos] != '"') return fail(m_pos);
            if (!string()) return false;
            skipSpace();
            if (!has(m_pos) || m_s[m_pos] != ':') return fail(m_pos);
            ++m_pos;
            skipSpace();
            return value(depth);
        });
    }

    const unsigned char* m_s;
    size_t m_n;
    size_t m_pos = 0;
    size_t m_at = 0;
    Stop m_stop = Stop::None;
};

std::string shownKey(const char* key)
{
    std::string k = key != nullptr ? key : "";
    if (k.size() > kKeyShown) k = k.substr(0, kKeyShown) + "...";
    return k;
}

std::string foldedCase(const char* key)
{
    std::string k = key != nullptr ? key : "";
    for (char& c : k) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return k;
}

}  // namespace

std::string positionOf(const char* text, size_t offset)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {  // a UTF-8 continuation byte is no character of its own
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (byte offset " +
           std::to_string(offset) + ")";
}

Tree parseText(const char* text, std::string& fault)
{
    const char* stop = nullptr;
    Tree tree(cJSON_ParseWithOpts(text, &stop, 0));
    size_t offset = stop != nullptr && stop >= text ? static_cast<size_t>(stop - text) : 0;
    if (tree) {
        // cJSON reads one value and leaves the rest: text after it (a second
        // object, a merge-conflict marker) would be lost by the next rewrite.
        while (text[offset] != '\0' && static_cast<unsigned char>(text[offset]) <= 32) ++offset;
        if (text[offset] == '\0') return tree;
        fault = "text after the end of the JSON value at " + positionOf(text, offset);
        return nullptr;
    }
    // Where cJSON stopped, unless the walk names the offending character
    // (it finds none only where cJSON ran out of memory).
    SyntaxWalk walk(text);
    const SyntaxWalk::Stop why = walk.walk();
    if (why != SyntaxWalk::Stop::None) offset = walk.where();
    const std::string where = positionOf(text, offset);
    if (why == SyntaxWalk::Stop::TooDeep)
        fault = "JSON nested more than " + std::to_string(kNestingLimit) + " levels deep at " + where;
    else if (text[offset] == '\0')
        fault = "JSON text ends at " + where + " before the value is complete";
    else if (why == SyntaxWalk::Stop::None)
        fault = "JSON text not read (out of memory) at " + where;
    else
        fault = "JSON syntax error at " + where;
    return tree;
}

std::string duplicateKeyFault(const cJSON* object)
{
    std::map<std::string, const char*> seen;
    for (const cJSON* item = object != nullptr ? object->child : nullptr; item != nullptr; item = item->next) {
        if (item->string == nullptr) continue;
        const auto added = seen.emplace(foldedCase(item->string), item->string);
        if (added.second) continue;
        const char* first = added.first->second;
        std::string fault = shownKey(first) + ": given twice";
        if (std::strcmp(first, item->string) != 0)
            fault += " (as \"" + shownKey(first) + "\" and \"" + shownKey(item->string) +
                     "\": keys are compared without regard to case)";
        return fault;
    }
    return std::string();
}

}  // namespace vxbio_json
