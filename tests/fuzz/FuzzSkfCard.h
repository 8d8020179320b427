// The scripted SKF card of the fuzz targets: the answers come from the input,
// one per exchange: BE16 status word, BE16 length, the data.
#pragma once

#include "../skf/SkfScript.h"
#include "FuzzCommon.h"

namespace fuzz {

// One answer as a seed holds it.
inline Bytes skfAnswer(uint16_t sw, const Bytes& data) {
    Bytes b;
    putBe16(b, sw);
    putBe16(b, data.size());
    append(b, data);
    return b;
}

// A card whose every answer is read from `r` (an ended input answers
// 0000 with no data).
inline void answerFrom(skftest::ScriptBinding& card, Reader& r) {
    card.fallback = [&r](const Bytes&) {
        skftest::Reply rep;
        rep.sw = r.be16();
        rep.data = r.bytes(r.be16());
        return rep;
    };
}

}  // namespace fuzz
