// The boot ROM of an Egis sensor module behind the umockdev USB harness,
// written from its wire description: raw commands on bulk OUT 0x01 (no
// framing), one raw answer on bulk IN 0x81 each.
//
//   hello        10                                  answer 00 00
//   prepare      22 00 00 00 80 00 00 10 00 00 00 00 answer 00 00
//   write block  21 | LE32 address | 01 | LE16 n | 00 00 | n bytes
//                                                    answer 00 00, block kept
//   finish       12 01                               answer 00 00, image done
//
// A command the ROM does not know (or a malformed one) is answered FF FF and
// the bytes received so far are dropped. Every command is recorded as it
// came; the blocks are kept with their address and declared length. The
// answer of one chosen command can be replaced (a failing status, a short
// answer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "harness/UsbEmulation.h"

namespace egisemu {

using Bytes = std::vector<uint8_t>;

struct Block {
    uint32_t address = 0;
    uint16_t length = 0;  // as declared
    Bytes data;
};

struct RomState {
    std::vector<Bytes> commands;  // every command, byte for byte
    std::vector<Block> blocks;
    unsigned hellos = 0;
    unsigned prepares = 0;
    unsigned finishes = 0;
    unsigned unknown = 0;
};

class EgisBootRomPeer : public usbemu::UsbBytePeer {
public:
    // The answer of command number `index` (0 = the first command of the
    // session) is `answer` instead of 00 00; the command still takes effect.
    void answerAt(size_t index, Bytes answer);
    RomState snapshot() const;

    void hostWrote(uint8_t ep, const uint8_t* data, size_t n) override;
    size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) override;
    void reset() override;

private:
    // Length of the command at the start of m_rx, 0 while incomplete, or
    // SIZE_MAX when it cannot be a command.
    size_t commandLength() const;
    void handle(const Bytes& command);

    mutable std::mutex m_mutex;
    Bytes m_rx;
    std::deque<Bytes> m_answers;
    RomState m_state;
    std::vector<std::pair<size_t, Bytes>> m_overrides;
};

}  // namespace egisemu
