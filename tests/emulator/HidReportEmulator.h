// Device side of the HID report framing, at report level, written from the
// wire format (independently of the library's report layer):
//
//   command reports  header | [id] BE16 n | frame bytes ...   (first report)
//                    header | seq | frame bytes ...           (next reports)
//   answer reports   header | id | BE16 T | answer bytes ...  (first report)
//                    header | seq | answer bytes ...          (next reports)
//   then, when ack is on, one acknowledgement report (header and zeros).
//
// The first command report carries at most reportSize - H - 3 frame bytes
// (with or without an id byte); later ones reportSize - H - 1. A complete
// command frame goes to the inner peer, whose answer frame is cut into
// answer reports. Every report is reportSize bytes, zero-filled.
//
// Inner peers: the fingerprint-module emulator speaking bare module frames
// (a HID module), and ApduPeer (APDUs, with an e-wallet mode that opens and
// seals the AES-256-CBC envelope through OpenSSL directly).
//
// Fault switches (each applies to the next answer): foreign-id and empty
// reports before it, a wrong header, the busy marker 0xBF in the channel
// byte k times (the command is then forgotten and must be sent again), an
// announced total length of the test's choice, silence.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "harness/UsbEmulation.h"

namespace fpemu {

class FpModuleEmulator;

using HidBytes = std::vector<uint8_t>;

struct HidReportFormat {
    HidBytes commandHeader = {'V', 'X', 'R', 'D'};
    HidBytes answerHeader = {'V', 'X', 'R', 'D'};
    bool commandId = true;  // an id byte after the header of the first command report
    uint8_t answerId = 0xC0;  // id (or channel) byte of the first answer report
    bool answerIdEchoesCommand = true;  // answer with the id/channel the command came on
    bool answerIdByte = true;  // the first answer report has an id byte at all
    size_t reportSize = 64;
    bool ack = true;
};

class HidReportEmulator {
public:
    using Inner = std::function<HidBytes(const HidBytes& frame)>;

    HidReportEmulator(HidReportFormat format, Inner inner);
    // An inner peer that also sees the id (or channel) byte of the command's
    // first report; replaces the plain one.
    using IdInner = std::function<HidBytes(uint8_t id, const HidBytes& frame)>;
    void setIdInner(IdInner inner);

    // Host -> device: one command report.
    void hostReport(const uint8_t* data, size_t n);
    // Device -> host: the next report, if any.
    bool nextReport(HidBytes& out);
    size_t pendingReports() const;

    // --- fault switches (for the next answer)
    void foreignReportsFirst(unsigned n, uint8_t foreignId);
    void emptyReportsFirst(unsigned n);
    void wrongHeaderOnce();
    void busyTimes(unsigned k);
    void announceLengthOnce(uint16_t total);
    void silenceOnce();
    // CTAPHID keep-alive packets (header, 0xBB, BE16 1, status) before the
    // next answer.
    void keepAlivesFirst(unsigned n, uint8_t status = 0x01);

    // --- observation
    std::vector<HidBytes> frames() const;          // complete command frames
    std::vector<HidBytes> commandReports() const;  // every command report
    std::vector<uint8_t> commandIds() const;       // id byte of each first command report
    unsigned badReports() const;                   // reports that fit no layout

private:
    void answerLocked(const HidBytes& frame);
    HidBytes blankReport() const;

    mutable std::mutex m_mutex;
    HidReportFormat m_fmt;
    Inner m_inner;
    IdInner m_idInner;
    std::deque<HidBytes> m_out;
    // A command being received.
    HidBytes m_frame;
    size_t m_expected = 0;
    bool m_receiving = false;
    uint8_t m_commandId = 0;
    // Faults.
    unsigned m_foreign = 0;
    uint8_t m_foreignId = 0;
    unsigned m_empty = 0;
    bool m_wrongHeader = false;
    unsigned m_busy = 0;
    bool m_announce = false;
    uint16_t m_announced = 0;
    bool m_silence = false;
    unsigned m_keepAlives = 0;
    uint8_t m_keepAliveStatus = 0;
    // Observation.
    std::vector<HidBytes> m_frames;
    std::vector<HidBytes> m_reports;
    std::vector<uint8_t> m_ids;
    unsigned m_bad = 0;
};

// The fingerprint-module emulator as an inner peer (bare module frames).
HidReportEmulator::Inner moduleInner(FpModuleEmulator& emu);

// An APDU device: every APDU is answered with CLA INS P1 P2, the APDU's data
// reversed, then 90 00. In e-wallet mode (key set) commands arrive enveloped
// and answers leave enveloped (AES-256-CBC, no cipher padding).
class ApduPeer {
public:
    HidBytes answer(const HidBytes& frame);
    void setKey(const HidBytes& key32, const HidBytes& iv16);
    // From now on APDUs with this INS get this answer (data, SW1 SW2) instead.
    void answerIns(uint8_t ins, const HidBytes& dataAndSw);
    std::vector<HidBytes> apdus() const;  // the plain APDUs received
    unsigned badEnvelopes() const;

    static HidBytes seal(const HidBytes& key, const HidBytes& iv, const HidBytes& plain);
    static bool open(const HidBytes& key, const HidBytes& iv, const HidBytes& sealed, HidBytes& plain);

private:
    mutable std::mutex m_mutex;
    HidBytes m_key;
    HidBytes m_iv;
    std::map<uint8_t, HidBytes> m_byIns;
    std::vector<HidBytes> m_apdus;
    unsigned m_bad = 0;
};

// A HID-class device for the umockdev harness: interface 0 of class 3 with a
// HID descriptor, interrupt IN 0x81 and (unless withoutOut) interrupt OUT
// 0x01, 64-byte packets, the kernel's HID driver bound.
usbemu::UsbDeviceDesc hidClassDevice(uint16_t vendorId, uint16_t productId, bool withOut = true);

// The report emulator behind the harness: OUT 0x01 reports go in, each IN
// 0x81 transfer takes one report.
class HidReportUsbPeer : public usbemu::UsbBytePeer {
public:
    explicit HidReportUsbPeer(HidReportEmulator& emu) : m_emu(emu) {}
    void hostWrote(uint8_t ep, const uint8_t* data, size_t n) override;
    size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) override;

private:
    HidReportEmulator& m_emu;
};

}  // namespace fpemu
