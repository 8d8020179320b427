// One APDU of the fingerprint keys (SKF keys, HID keys), composed and sent
// through the key's binding; the answer's status word becomes a COS code
// through RecvParser_SKF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CmdCryptParam.h"
#include "CmdSet.h"
#include "COSCommon.h"
#include "ReadWaits.h"
#include "RecvParser.h"

struct KeyApdu {
    enum class Form {
        Bare,  // CLA INS P1 P2
        Le,    // no data, an expected length
        Data,  // data (possibly none), no expected length
    };
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    Form form = Form::Le;
    size_t le = 0;
    const uint8_t* data = nullptr;
    size_t len = 0;

    static KeyApdu bare(uint8_t ins, uint8_t p1 = 0, uint8_t p2 = 0) { return {ins, p1, p2, Form::Bare, 0, nullptr, 0}; }
    static KeyApdu withLe(uint8_t ins, uint8_t p1 = 0, uint8_t p2 = 0, size_t le = 0) {
        return {ins, p1, p2, Form::Le, le, nullptr, 0};
    }
    static KeyApdu withData(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t len) {
        return {ins, p1, p2, Form::Data, 0, data, len};
    }
};

// Bytes of answer data an exchange brought (none when the set had no buffer).
inline size_t keyAnswerLen(const CmdSet& answer) { return answer.m_inData != nullptr ? answer.m_inLen : 0; }

// Composes `apdu` into `command`.
template <class Set>
uint32_t composeKeyApdu(uint8_t cla, const KeyApdu& apdu, Set& command) {
    switch (apdu.form) {
        case KeyApdu::Form::Bare: return command.compose(cla, apdu.ins, apdu.p1, apdu.p2);
        case KeyApdu::Form::Le: return command.compose(cla, apdu.ins, apdu.p1, apdu.p2, apdu.le);
        case KeyApdu::Form::Data: return command.compose(cla, apdu.ins, apdu.p1, apdu.p2, apdu.data, apdu.len);
    }
    return COSRet::ARGUMENTBAD;
}

// Composes `apdu` in a fresh command set of type Set and writes it only
// (the binding's write half; the answer is read elsewhere).
template <class Set, class Binding, class Param>
uint32_t writeKeyApdu(Binding* binding, void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt, Param& param,
                      uint8_t cla, const KeyApdu& apdu) {
    Set command;
    const uint32_t ret = composeKeyApdu(cla, apdu, command);
    return ret != COSRet::OK ? ret : binding->sendOutput(handle, ctx, crypt, nullptr, &param, &command);
}

// Reads one answer only (the binding's read half, on a threaded worker's
// channel) into `answer`, its data buffer prepared: the read waits for a
// finger (the binding's waitInput; *answered: a whole answer was read). 0,
// or the binding's failure (the status word is in the answer).
template <class Set, class Binding, class Param>
uint32_t waitKeyAnswer(Binding* binding, void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt,
                       Param& param, Set& answer, const ReadWaitOn& waitOn, bool* answered) {
    *answered = false;
    const uint32_t ret = answer.resetInData();
    return ret != COSRet::OK ? ret : binding->waitInput(handle, ctx, crypt, &param, &answer, waitOn, answered);
}

// Composes `apdu` in a fresh command set of type Set, prepares the answer's
// buffer when `wantData`, and exchanges it. Returns the composer's or the
// binding's failure as it comes, else 0 (the status word is in the answer).
template <class Set, class Binding, class Param>
uint32_t exchangeKeyApdu(Binding* binding, void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt, Param& param,
                     uint8_t cla, const KeyApdu& apdu, Set& answer, bool wantData) {
    Set command;
    uint32_t ret = composeKeyApdu(cla, apdu, command);
    if (ret != COSRet::OK) return ret;
    if (wantData) {
        ret = answer.resetInData();
        if (ret != COSRet::OK) return ret;
    }
    return binding->sendCommand(handle, ctx, crypt, nullptr, &param, &command, &answer);
}

// exchangeKeyApdu, then the status word's code (0 for 9000).
template <class Set, class Binding, class Param>
uint32_t sendKeyApdu(Binding* binding, void* handle, _cosDeviceContext* ctx, const CmdCryptParam* crypt, Param& param,
                     uint8_t cla, const KeyApdu& apdu, Set& answer, bool wantData) {
    const uint32_t ret = exchangeKeyApdu(binding, handle, ctx, crypt, param, cla, apdu, answer, wantData);
    return ret != COSRet::OK ? ret : RecvParser_SKF::receiveData2COSRet(answer.m_sw);
}
