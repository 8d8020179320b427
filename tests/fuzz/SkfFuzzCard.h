// The scripted SKF card of the SKF fuzz targets: the input after the target's
// own leading bytes is the card's answers, one per exchange, each a BE16
// status word, a BE16 length and the data.
#pragma once

#include <vector>

#include "../skf/SkfScript.h"
#include "FuzzCommon.h"

namespace skffuzz {

using fuzz::Bytes;

// One answer in the input's form.
inline Bytes answer(uint16_t sw, const Bytes& data) {
    Bytes b;
    fuzz::putBe16(b, sw);
    fuzz::putBe16(b, data.size());
    fuzz::append(b, data);
    return b;
}

// A seed: the operation byte, the size byte, then the answers.
inline Bytes seed(uint8_t op, uint8_t size, const std::vector<Bytes>& answers) {
    Bytes b = {op, size};
    for (const Bytes& a : answers) fuzz::append(b, a);
    return b;
}

// Makes the card answer every exchange from the rest of the input.
inline void answerFrom(skftest::ScriptBinding& card, fuzz::Reader& r) {
    card.fallback = [&r](const Bytes&) {
        skftest::Reply rep;
        rep.sw = r.be16();
        rep.data = r.bytes(r.be16());
        return rep;
    };
}

// One run: the operation (byte 0, modulo `ops`), the size byte (byte 1), and
// the scripted card answering from the rest.
struct Run : skftest::ScriptedCard {
    Run(const uint8_t* data, size_t size, uint8_t ops) : in(data, size) {
        op = static_cast<uint8_t>(in.u8() % ops);
        param = in.u8();
        answerFrom(card, in);
    }
    fuzz::Reader in;
    uint8_t op = 0;
    size_t param = 0;
};

}  // namespace skffuzz
