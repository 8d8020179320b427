// A fingerprint / secure / Tarn disk on top of the block protocol: the
// vendor pages and channel commands that travel with their own CDBs, the
// Morvel commands of device management and PINs, and the module's record
// intake. Written from the wire layout, with its own cipher calls (OpenSSL
// EVP, AES-256-ECB without padding); the authentication material is read from
// the settings, as the disk firmware would hold it.
//
// Vendor CDBs (byte 0-3; Tarn ones carry 01 at byte 8 and 4F at byte 14):
//   3B 03 05 .. 01 4F  channel: AA 55 opens, 55 AA closes (under the key)
//   3B 01              "BOOTROM": the controller goes to its boot ROM
//   3B 07 01 mode      R || C (under the key); accepted when
//                      C = AES-256-ECB_k[mode](R xor challenge)
//   3B 07 01 (Tarn)    the platform block under the reversed random
//   3B 04              [L][serial] .. F6 28 55 AA at 508 (plain)
//   3B 05 00 LE32 sector LE32 count: ISO sectors (plain)
//   3C 02 00 LE32 sector LE32 count: ISO sectors back (plain)
//   3C 03 00           [L][serial] page
//   3C 05 01           4 version bytes, UTF-16LE name from byte 4
//   3C 05 01 (Tarn)    information page (under the key)
//   3C 06 01           challenge page (challenge at 32-63), fresh each read
//   3C 06 01 (Tarn)    random page (random at 2-33), fresh each read
// A refused write, or a vendor CDB the disk does not know, is answered with
// CHECK CONDITION.
//
// Morvel commands: 0x55 format, 0x7A module loader (the 128-byte block of the
// settings, else type 0x0B), 0x7E COS serial, 0x7F firmware text; PINs 0x51
// verify state, 0x52 [init state][tries left], 0x53 verify, 0x54 change,
// 0x58 reload. A wrong PIN costs a try (type 0x0D); at none left the PIN is
// blocked (type 0x0F, state 0xD3). 0x51 answers 0 when verified, 0x0D after a
// wrong PIN, else type 0x0F with state 0x81. With the type prefix on (the
// KPWE form) the PIN commands carry the PIN type first.
// Byte-stream blocks are module records: kept in order, each answered with
// type 0, or with the refusal type from the record chosen to be refused.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "DiskBlockPersonality.h"

namespace scsiemu {

class DiskVendorPersonality : public DiskBlockPersonality {
public:
    explicit DiskVendorPersonality(const uint8_t* key) : DiskBlockPersonality(key) {}

    // --- What the disk shows.
    void setSerialPage(const Bytes& page);  // raw page bytes from 0 ([L][serial])
    void setVersionAndName(const Bytes& version4, const std::string& name);
    void setFirmwareText(const Bytes& answer);   // 0x7F answer data as sent
    void setCosSerial(const Bytes& answer);      // 0x7E answer data
    void setTarnInfoPage(const Bytes& page);     // plain page (encrypted when sent)
    void setPin(const Bytes& pin, unsigned tries);
    void setPinTypePrefix(bool on);
    void refusePlatformBlock(bool on);
    // The n-th record (0-based) is refused with `type`.
    void refuseRecord(size_t index, uint8_t type);

    // --- What the disk saw.
    bool channelOpen() const;
    unsigned channelCloses() const;
    bool authenticated() const;
    int authMode() const;  // mode of the last accepted authentication, -1 none
    bool bootRom() const;
    bool moduleLoader() const;
    unsigned formats() const;
    Bytes serial() const;  // written by 3B 04
    std::vector<Bytes> records() const;
    Bytes isoSector(uint32_t sector) const;
    Bytes lastChallenge() const;
    Bytes lastRandom() const;
    unsigned triesLeft() const;
    Bytes pin() const;
    uint8_t lastPinType() const;

protected:
    bool morvelCommand(uint8_t cmd, const Bytes& payload, Bytes& answer) override;
    bool byteStream(const Bytes& stream, Bytes& answer) override;
    bool otherCommand(const ScsiCommand& command, ScsiReply& reply) override;
    // Serves one vendor command under `lock`: a write or a read through the
    // given handlers (a short read is padded to the length asked); a refused
    // one answers CHECK CONDITION, illegal request. Always true (handled).
    static bool serveVendor(std::mutex& lock, const ScsiCommand& c, ScsiReply& reply,
                            const std::function<bool(const ScsiCommand&)>& write,
                            const std::function<bool(const ScsiCommand&, Bytes&)>& read);

private:
    bool vendorWrite(const ScsiCommand& c);
    bool vendorRead(const ScsiCommand& c, Bytes& data);
    Bytes pinAnswer(uint8_t cmd, const Bytes& payload);
    Bytes wrongPin();

    mutable std::mutex m_state;
    Bytes m_serialPage = {4, 'S', 'N', '0', '1'};
    Bytes m_version = {1, 2, 3, 4};
    std::string m_name = "FPDISK";
    Bytes m_firmware;
    Bytes m_cosSerial;
    Bytes m_tarnInfo;
    Bytes m_pin = {'1', '2', '3', '4', '5', '6'};
    unsigned m_maxTries = 3;
    unsigned m_tries = 3;
    bool m_typePrefix = false;
    bool m_verified = false;
    bool m_lastWrong = false;
    uint8_t m_lastPinType = 0;
    bool m_refusePlatform = false;
    size_t m_refuseAt = SIZE_MAX;
    uint8_t m_refuseType = 0;
    bool m_channel = false;
    unsigned m_closes = 0;
    bool m_auth = false;
    int m_authMode = -1;
    bool m_bootRom = false;
    bool m_moduleLoader = false;
    unsigned m_formats = 0;
    Bytes m_serialWritten;
    std::vector<Bytes> m_records;
    std::map<uint32_t, Bytes> m_iso;
    Bytes m_challenge;
    Bytes m_random;
};

}  // namespace scsiemu
