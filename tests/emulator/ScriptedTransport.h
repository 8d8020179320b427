// A device type for tests whose transport is a function: the peer of a
// binding under test (a card, a bridge, a module) answers every SendCmd and
// Reset, and every call is recorded. Register it with
// DeviceIo_AddUserDeviceType through install(), then open a handle with
// handle().
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "DeviceIo.h"

namespace scripted {

using Bytes = std::vector<uint8_t>;

struct Call {
    uint32_t mode = 0;
    uint32_t specialOp = 0;
    Bytes in;
    bool hasOut = false;
    size_t outCapacity = 0;
    uint8_t hasTimeout = 0;  // the transfer context's time-out
    uint64_t timeoutMs = 0;
};

// What the peer answers to one call: a DeviceIo code and the bytes (copied
// up to the caller's capacity; more is reported as 0x80000006).
struct Reply {
    uint32_t code = 0;
    Bytes bytes;
};

class Transport {
public:
    using Peer = std::function<Reply(const Call&)>;

    static Transport& instance() {
        static Transport* t = new Transport;
        return *t;
    }
    // Registers the device type `type` and installs `peer`.
    uint32_t install(uint32_t type, Peer peer) {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_peer = std::move(peer);
            m_calls.clear();
            m_resets = 0;
        }
        static const _deviceFuncList list = {enumDevice, connect, disconnect, sendCmd, reset};
        DeviceIo_DeleteUserDeviceType(type);
        return DeviceIo_AddUserDeviceType(type, &list);
    }
    void setPeer(Peer peer) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_peer = std::move(peer);
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_calls;
    }
    void clear() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_calls.clear();
    }
    // A handle of `type` that reaches this transport.
    static _deviceIoHandle handle(uint32_t type) {
        _deviceIoHandle h{};
        h.type = type;
        h.transportHandle = &instance();
        static const _deviceFuncList list = {enumDevice, connect, disconnect, sendCmd, reset};
        h.funcList = &list;
        return h;
    }

private:
    static uint32_t enumDevice(const _cosDeviceContext*, char*, size_t* l, size_t* n) {
        if (l) *l = 0;
        if (n) *n = 0;
        return 0;
    }
    static uint32_t connect(const char*, const _cosDeviceContext*, void** h) {
        *h = &instance();
        return 0;
    }
    static uint32_t disconnect(void*, const _cosDeviceContext*) { return 0; }
    static uint32_t exchange(const _deviceContext* c, const byte* in, size_t inLen, byte* out, size_t* outLen,
                             bool isReset) {
        Transport& t = instance();
        Call call;
        if (c != nullptr) {
            call.mode = c->mode;
            call.specialOp = c->specialOp;
            call.hasTimeout = c->timeout.hasTimeout;
            call.timeoutMs = c->timeout.timeoutMs;
        }
        if (in != nullptr && inLen > 0) call.in.assign(in, in + inLen);
        call.hasOut = out != nullptr;
        call.outCapacity = outLen != nullptr ? *outLen : 0;
        if (isReset) call.specialOp = 0xFFFFFFFF;
        Peer peer;
        {
            std::lock_guard<std::mutex> l(t.m_mutex);
            t.m_calls.push_back(call);
            peer = t.m_peer;
        }
        Reply r = peer ? peer(call) : Reply{};
        if (r.code != 0) return r.code;
        if (outLen == nullptr) return 0;
        if (out != nullptr && r.bytes.size() > *outLen) {
            *outLen = r.bytes.size();
            return 0x80000006;
        }
        if (out != nullptr && !r.bytes.empty()) std::memcpy(out, r.bytes.data(), r.bytes.size());
        *outLen = r.bytes.size();
        return 0;
    }
    static uint32_t sendCmd(void*, const _deviceContext* c, const byte* in, size_t inLen, byte* out, size_t* outLen) {
        return exchange(c, in, inLen, out, outLen, false);
    }
    static uint32_t reset(void*, const _deviceContext* c, byte* out, size_t* outLen) {
        return exchange(c, nullptr, 0, out, outLen, true);
    }

    mutable std::mutex m_mutex;
    Peer m_peer;
    std::vector<Call> m_calls;
    unsigned m_resets = 0;
};

}  // namespace scripted
