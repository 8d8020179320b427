// The tax-control disk: the KPWE fingerprint disk (DiskPartitionPersonality)
// whose APDU blocks (command byte 00, short APDU, CLA 80) carry the tax
// commands. Written from the command layout, with its own digest calls
// (OpenSSL SHA-256); every answer is data then SW1 SW2.
//
//   84 Le        challenge: Le bytes (00: 256) of a running sequence; kept
//   A0 [64]      the disk key (6700 for another length)
//   A2 Le        the protection public key
//   A4 t Le      the exported keys of type t (0-3; 6A86 for another)
//   A6 [d]       internal authentication: SHA-256(key | d), first 16 bytes
//   AE / AF [d]  external authentication: d = SHA-256(key | challenge), first
//                16 bytes (6300 otherwise); sets state byte 2 to 1 (AE) / 3 (AF)
//   A8 / AC [d]  open online / offline: 6982 until externally authenticated;
//                state byte 0 / 1 set to 1; answers SHA-256(key | INS | d),
//                first 16 bytes
//   B0 Le        the authentication state, three bytes
//   B6 Le        clears the state
//   B8 [m]       the work mode;  BA Le: the mode, one byte
// Other INS: 6D00; a CLA other than 80: 6E00. Faults: a status word instead
// of a given INS's answer; challenges answered a number of bytes short.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "DiskPartitionPersonality.h"

namespace scsiemu {

class TaxDiskPersonality : public DiskPartitionPersonality {
public:
    explicit TaxDiskPersonality(const uint8_t* key);

    // --- What the disk shows.
    void setProtectPubKey(const Bytes& key);
    void setExportKeys(uint8_t type, const Bytes& keys);
    void failWith(uint8_t ins, uint16_t sw);
    void shortenChallenge(size_t by);

    // --- What the disk saw and holds.
    std::vector<Bytes> apdus() const;  // every tax APDU, as sent
    void clearApdus();
    Bytes diskKey() const;
    Bytes lastChallenge() const;
    std::array<uint8_t, 3> authState() const;
    uint8_t workMode() const;

    // The answers the disk computes, for tests that act as the host.
    static Bytes digest16(const Bytes& key, const Bytes& data);

protected:
    bool morvelCommand(uint8_t cmd, const Bytes& payload, Bytes& answer) override;

private:
    Bytes taxCommand(const Bytes& apdu);

    mutable std::mutex m_tax;
    std::vector<Bytes> m_apdus;
    Bytes m_key;
    Bytes m_challenge;
    uint8_t m_sequence = 0x30;
    Bytes m_pubKey;
    std::map<uint8_t, Bytes> m_exportKeys;
    std::map<uint8_t, uint16_t> m_fail;
    size_t m_shortBy = 0;
    std::array<uint8_t, 3> m_state{};
    uint8_t m_mode = 0;
};

}  // namespace scsiemu
