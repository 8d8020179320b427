// Device sides of two serial-line families, at byte level, with the same
// byte interface as FpModuleEmulator (hostWrite / hostRead), written from
// the wire formats independently of the library's codecs (own sum, the
// emulator's own bit-by-bit CRC).
//
// LockModulePeer: lock packets
//   EF 01 | address(4) | id | BE16 L | content | BE16 sum of bytes 6 .. 6+L
// A command packet (id 01) is acknowledged (id 07, same address) with the
// content its command byte has in `acks` (confirmation code first; 00 when
// the command is not in the table). A module-command packet
//   EF 01 | FF FF 00 00 | 00 | BE16 L | body | CRC-16 of the body
// gets the same shape back with the body `statuses` has for its command
// byte (status first; 00 when not in the table). Anything else is counted
// as a bad packet and not answered.
//
// WdlLinePeer: lines 'U' text LF. A command text found in `answers` gets
// that answer line's text back; any other line gets "9000".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fpemu {

using Bytes = std::vector<uint8_t>;

// Answers waiting to be read by the host, one unit each.
class AnswerQueue {
public:
    bool hostRead(Bytes& out, std::chrono::milliseconds wait);

protected:
    mutable std::mutex m_mutex;  // everything of the peer
    std::deque<Bytes> m_out;
};

class LockModulePeer : public AnswerQueue {
public:
    LockModulePeer();

    void hostWrite(const uint8_t* data, size_t len);

    // Fill before the exchange starts (not locked against the line thread).
    std::map<uint8_t, Bytes> acks;      // command byte -> ack content
    std::map<uint8_t, Bytes> statuses;  // module command byte -> answer body
    // When set, makes the answer body of every module-command packet (the
    // loader side of a lock module, SerialLoaderDevice) instead of `statuses`.
    std::function<Bytes(const Bytes& body)> moduleHandler;

    std::vector<Bytes> packets() const;  // every well-formed packet received
    unsigned badPackets() const;

    static uint16_t sum16(const uint8_t* data, size_t len);

private:
    Bytes m_in;
    std::vector<Bytes> m_packets;
    unsigned m_bad = 0;
};

class WdlLinePeer : public AnswerQueue {
public:
    void hostWrite(const uint8_t* data, size_t len);

    std::map<std::string, std::string> answers;  // command text -> answer text

    std::vector<std::string> lines() const;  // command texts received

private:
    Bytes m_in;
    std::vector<std::string> m_lines;
};

}  // namespace fpemu
