// The Q9D4Dravik security module as a whole, for its service and
// pass-through commands: "SAFE" command frames in (magic, checksum and length
// checked), one "EFAS" answer frame per read. Written from the frame layout:
//
//   command  "SAFE" | BE16 tag | type(2) | BE16 N | BE16 sum | N data | zero fill
//   answer   "EFAS" | BE16 tag | BE16 status | BE16 L | BE16 sum | L data
//   sum      ones' complement of the 16-bit byte sum, the field itself left out
//
// Frame types:
//   70 04  an APDU. 80 EB 00 00 | 00 00 01 | index (extended form) reads the
//          quantum-key usage counter `index`: its eight bytes and 9000
//          (6A88 for a counter not set). Any other APDU goes to the smart key
//          behind the module (its data and status word).
//   70 05  one part of an index-file record: BE16 record number, part 0-2,
//          BE16 length field, data. Parts 0 and 1 carry 3072 bytes under
//          the field 0C00, part 2 carries 2050 bytes under 0800; the record is
//          kept once its three parts have come in order. Answered with no
//          data; a part that breaks these rules gets status 1.
// Any other frame type gets status 1. A read with no answer waiting gets the
// busy status 4. failFrame(n, status) answers the n-th frame from now
// (0: the next) with that status and keeps nothing of it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "ScriptedTransport.h"
#include "SmartKeyEmulator.h"

namespace fpemu {

class Q9D4ModulePeer {
public:
    struct Frame {
        uint16_t tag = 0;
        uint8_t type[2] = {0, 0};
        Bytes data;  // the N data bytes, fill dropped
        size_t wireLen = 0;
    };

    explicit Q9D4ModulePeer(SmartKeyEmulator& key) : m_key(key) {}

    // One command frame; false when the bytes are not one (nothing queued).
    bool write(const Bytes& frame);
    Bytes read();

    // One transfer of the test transport: a write is a command frame (a
    // frame that is not one fails the write), a read takes the next answer.
    scripted::Reply transfer(const scripted::Call& c);
    // Registers test device type `type` with this module behind it.
    uint32_t install(uint32_t type);

    void setCounter(uint8_t index, const Bytes& eightBytes);
    void failFrame(size_t n, uint16_t status);

    std::vector<Frame> frames() const;
    std::map<uint16_t, Bytes> records() const;  // complete records by number
    void clear();

    // The answer frame of the layout above.
    static Bytes answerFrame(uint16_t tag, uint16_t status, const Bytes& data);

private:
    uint16_t indexPart(const Bytes& data);

    SmartKeyEmulator& m_key;
    mutable std::mutex m_mutex;
    std::deque<Bytes> m_out;
    std::vector<Frame> m_frames;
    std::map<uint8_t, Bytes> m_counters;
    std::map<uint16_t, Bytes> m_records;
    std::map<uint16_t, Bytes> m_partial;  // record number -> parts so far
    std::map<size_t, uint16_t> m_failAt;  // frame count -> status
    uint16_t m_lastTag = 0;
};

}  // namespace fpemu
