// The SKF cryptographic commands (slots 40-81), in three groups:
// SKFAPI_CryptoEcc.inl, SKFAPI_CryptoSym.inl, SKFAPI_CryptoRsa.inl.
//
// How a slot is written:
//   1. Its APDU in SkfOp::Id (before Count) and in SkfOp::kRows of
//      SKFAPI_Ops.cpp: CLA, INS, whether a data field and an Le go out, the
//      Le, and how the answer is read (None: status word only; Data: the
//      command reads the length itself; Exact / AtLeast n: checked here).
//   2. Its body in its group's file:
//        SkfCall<F> call(*this);              // framing record, Q9D4 tag
//        uint32_t rv = call.ready();          // binding, parser
//        if (rv != COSRet::OK) return rv;
//        ...argument checks (ARGUMENTBAD / the check slots' codes)...
//        ...build the data field (SkfBytes::putBE16 / putBE32 /
//           putKeyPrefix)...
//        rv = call.exchange(h, ctx, SkfOp::X, p1, p2, field, len);  // or with an Le
//        if (rv != COSRet::OK) return rv;
//        ...read call.answer() / call.answerLen() into the outputs...
//      Lists go through SkfOp::listOut; secured commands through sendSecured;
//      every data field in a WipedBuffer (SkfBytes::Secret), wiped when it goes.
#pragma once

#include "SKFAPI_Skeleton.inl"
#include "SKFAPI_CryptoEcc.inl"
#include "SKFAPI_CryptoSym.inl"
#include "SKFAPI_CryptoRsa.inl"
