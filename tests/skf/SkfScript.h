// Scripted-card fixture of the SKF command classes: the skeleton instantiated
// over a binding that records every request as serialised and answers from a
// script, so byte vectors and answer rules are checked without a transport.
#pragma once


#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "SKFAPI_Crypto.inl"
#include "SKFAPI_KeyMgmt.inl"

namespace skftest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& s) {
    Bytes b;
    std::string digits;
    for (char c : s)
        if (!isspace(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return b;
}

// n bytes counting up from `first`.
inline Bytes seq(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Reply {
    Bytes data;
    uint16_t sw = 0x9000;
    uint32_t code = 0;  // a binding failure instead of an answer
};

class ScriptBinding {
public:
    CmdCryptParam* m_cryptInUse = nullptr;
    std::vector<Bytes> sent;
    // Answers in order; when none is queued, `fallback` answers.
    std::deque<Reply> replies;
    std::function<Reply(const Bytes&)> fallback = [](const Bytes&) { return Reply{}; };

    uint32_t sendCommand(void*, void*, const CmdCryptParam*, const CmdControlParam*, ProtocalParam_SerialFPModule*,
                         const CmdSet* command, CmdSet* answer) {
        Bytes wire;
        if (const CmdSet_APDU* a = CmdSet_APDU::asAPDU(command)) {
            size_t n = 0;
            uint32_t rv = a->serialize(nullptr, &n);
            if (rv != 0) return rv;
            wire.resize(n);
            rv = a->serialize(wire.data(), &n);
            if (rv != 0) return rv;
        } else {
            const auto* s = static_cast<const CmdSet_Stream*>(command);
            wire.assign(s->m_data, s->m_data + s->m_dataLen);
        }
        sent.push_back(wire);
        Reply r;
        if (!replies.empty()) {
            r = replies.front();
            replies.pop_front();
        } else {
            r = fallback(wire);
        }
        if (r.code != 0) return r.code;
        if (CmdSet_APDU* a = CmdSet_APDU::asAPDU(answer)) {
            a->m_sw = r.sw;
            return answer->storeInData(r.data.data(), r.data.size());
        }
        Bytes whole = r.data;
        whole.push_back(uint8_t(r.sw >> 8));
        whole.push_back(uint8_t(r.sw));
        return answer->storeInData(whole.data(), whole.size());
    }
};

using ScriptRow = SKFFamilyRow<ScriptBinding, ProtocalParam_SerialFPModule, CmdSet_UKeyEx, CmdSet_BinStream, false,
                               SKFClearForm::None>;

class ScriptedSkf : public SKFAPI_Family<ScriptRow> {
public:
    using SKFAPI_Family::SKFAPI_Family;
    using SKFAPI_Family::dropParserForTest;
};

// A scripted card with its command object, for the tests and fuzz targets:
// answers are queued with answer(), last() is the last request sent.
struct ScriptedCard {
    ScriptBinding card;
    ScriptedSkf skf{&card};
    void* h = nullptr;
    _cosDeviceContext* ctx = nullptr;
    void answer(const Bytes& data, uint16_t sw = 0x9000) { card.replies.push_back(Reply{data, sw, 0}); }
    const Bytes& last() const {
        static const Bytes kNone;
        return card.sent.empty() ? kNone : card.sent.back();
    }
};

}  // namespace skftest
