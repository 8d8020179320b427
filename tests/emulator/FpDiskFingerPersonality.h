// A fingerprint disk's Morvel fingerprint commands on top of the block
// personality (control blocks behind the vendor buffer CDBs, encrypted under
// the disk key or clear). Written from the command table:
//   01 enrol (data: none, or the one-byte target slot)   write only
//   02 verify                                           write only
//   03 delete [slot] (no data: all)                     answered
//   04 abort                                            write only
//   05 list: one byte per enrolled slot                 answered
//   07 calibrate                                        answered
//   51 verify state of (data >> 4): result 00 verified, 0D not
//   56 read name: BE16 offset, BE16 length -> bytes of the name area
//   57 write name: BE16 offset, BE16 length, entry -> into the name area
// A READ BUFFER with no command written since the last answer was read is a
// poll of the running enrolment or verification: one step of the finger
// model (DeviceFinger), answered with the Morvel result of its status (25
// waiting, 21 good touch, 19 redundant, 07 bad image, 03 no finger, 05
// partial, 00 done, 01 no match, 02 cancelled; a match carries the slot).
#pragma once

#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "DiskBlockPersonality.h"
#include "FpDeviceFinger.h"

namespace scsiemu {

class FpDiskFingerPersonality : public DiskBlockPersonality {
public:
    static constexpr size_t NAME_AREA = 200 * 33;

    // `key`: the 32-byte disk key, or null for clear blocks.
    explicit FpDiskFingerPersonality(const uint8_t* key);

    ScsiReply execute(const ScsiCommand& command) override;

    fpemu::DeviceFinger& finger() { return m_finger; }
    void enroll(uint16_t slot, uint32_t finger);
    // The next list answer (slot bytes as sent).
    void scriptList(const Bytes& slots);
    // The next name-read answer (entry bytes as sent).
    void scriptName(const Bytes& entry);
    // The next `n` polls find the disk busy.
    void busyPolls(unsigned n);
    void setVerified(uint16_t slot, bool on);
    Bytes nameArea() const;

    // Every Morvel command the disk ran: command byte and data.
    std::vector<std::pair<uint8_t, Bytes>> history() const;
    unsigned polls() const;
    void clearHistory();

protected:
    bool morvelCommand(uint8_t cmd, const Bytes& payload, Bytes& answer) override;

private:
    Bytes pollBlock();

    mutable std::mutex m_fp;
    fpemu::DeviceFinger m_finger;
    bool m_answerPending = false;  // an answered command waits for its READ BUFFER
    unsigned m_busyPolls = 0;
    unsigned m_polls = 0;
    std::deque<Bytes> m_lists;
    std::deque<Bytes> m_names;
    std::set<uint16_t> m_verified;
    Bytes m_nameArea;
    std::vector<std::pair<uint8_t, Bytes>> m_history;
};

}  // namespace scsiemu
