// The HID key and HID e-wallet bindings (report layer and codec unwraps) and
// the Bluetooth codec's unwraps, fed by the scripted transport.
//
// Input:
//   byte 0  binding and answer kind (see kKinds); bit 7: e-wallet binding
//   byte 1  bit0 key record, bit1 legacy HID parameters, bit2 no report id,
//           bit3 ack off, bit4 Bluetooth codec unwrap of the rest instead
//   then    reports: one length byte (0 = empty read, 0xFF = a read error
//           picked by the next byte), then that many bytes (a report); the
//           first two reports get the parameters' header put in front
#include <cstdint>
#include <memory>
#include <vector>

#include "BaseAPIEx_HIDEWallet.h"
#include "BaseAPIEx_HIDKey.h"
#include "COSCommon.h"
#include "CmdProtocal_Bluetooth.h"
#include "CmdSet.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

template <class S>
std::unique_ptr<CmdSet> make() { return std::make_unique<S>(); }

std::unique_ptr<CmdSet> (*const kKinds[])() = {
    make<CmdSet_UKey>,      make<CmdSet_UKeyEx>,          make<CmdSet_UKeyEx_LittleEndian>, make<CmdSet_SModule>,
    make<CmdSet_Reader>,    make<CmdSet_BinStream>,       make<CmdSet_SModuleBin>,          make<CmdSet_LockModuleBin>,
};
constexpr size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

void loadReports(fuzz::Reader& r, const Bytes& header)
{
    fuzz::Script& s = fuzz::script();
    for (size_t k = 0; r.left() > 0 && k < 4096; ++k) {
        const uint8_t n = r.u8();
        fuzz::ReadItem item;
        if (n == 0xFF) {
            item.code = fuzz::deviceIoCode(r.u8());
        } else {
            if (k < 2 && n > 0) item.bytes = header;
            fuzz::append(item.bytes, r.bytes(n));
        }
        s.reads.push_back(std::move(item));
    }
}

// Any command of the answer's kind that wraps (the exchange needs one).
void composeCommand(CmdSet& c)
{
    static const uint8_t kFrame[12] = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04};
    if (auto* a = CmdSet_APDU::asAPDU(&c)) a->compose(0x00, 0x84, 0x00, 0x00, size_t(8));
    if (auto* m = dynamic_cast<CmdSet_SModule*>(&c)) m->compose(0xA1, nullptr, 0);
    if (auto* rd = dynamic_cast<CmdSet_Reader*>(&c)) rd->compose(0x10, 0, 0, nullptr, 0);
    if (auto* st = dynamic_cast<CmdSet_Stream*>(&c)) st->compose(kFrame, sizeof kFrame);
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    // HID key: a 2-byte APDU answer then the ack.
    out.push_back({0x00, 0x00, 0x3C, 0xC0, 0x00, 0x02, 0x90, 0x00, 0x3C});
    // E-wallet, busy twice.
    out.push_back({0x80, 0x00, 0x01, 0xBF, 0x01, 0xBF});
    // Module answer over two reports.
    Bytes m = {0x03, 0x00, 0x3C, 0xC0, 0x00, 0x50};
    m.resize(m.size() + 0x3C - 3, 0x11);
    m.push_back(0x10);
    m.resize(m.size() + 0x10, 0x22);
    out.push_back(m);
    // Bluetooth module-bin answer.
    out.push_back({0x06, 0x10, 0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xAB, 0x00, 0x00});
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader r(data, size);
    const uint8_t sel = r.u8();
    const uint8_t flags = r.u8();
    std::unique_ptr<CmdSet> command = kKinds[(sel & 0x7F) % kKindCount]();
    std::unique_ptr<CmdSet> answer = kKinds[(sel & 0x7F) % kKindCount]();
    composeCommand(*command);
    answer->resetInData();
    CmdCryptParam crypt;
    for (size_t i = 0; i < 32; ++i) crypt.m_key[i] = static_cast<uint8_t>(i);
    const CmdCryptParam* key = (flags & 1) ? &crypt : nullptr;

    if (flags & 0x10) {
        CmdProtocal_Bluetooth bt;
        const Bytes rest = r.bytes(r.left());
        fuzz::trace("bluetooth unwrap", bt.unwrapCmd(key, nullptr, rest.data(), rest.size(), answer.get()));
        return 0;
    }
    fuzz::script().clear();
    if (sel & 0x80) {
        ProtocalParam_HIDEWallet p;
        p.ackReport = (flags & 8) ? 0 : 1;
        loadReports(r, Bytes(p.recvHeader, p.recvHeader + p.recvHeaderLen));
        BaseAPIEx_HIDEWallet binding;
        binding.setMaxSkippedReports(16);
        fuzz::trace("ewallet", binding.sendCommand(fuzz::device(), nullptr, key, nullptr, &p, command.get(),
                                                   answer.get()));
    } else {
        ProtocalParam_HIDKey plain;
        ProtocalParam_HIDLegacyKey legacy;
        ProtocalParam_HIDKey& p = (flags & 2) ? legacy : plain;
        if (flags & 4) p.hasReportId = 0;
        p.ackReport = (flags & 8) ? 0 : 1;
        loadReports(r, Bytes(p.recvHeader, p.recvHeader + p.recvHeaderLen));
        BaseAPIEx_HIDKey binding;
        binding.setMaxSkippedReports(16);
        fuzz::trace("hidkey", binding.sendCommand(fuzz::device(), nullptr, key, nullptr, &p, command.get(),
                                                  answer.get()));
    }
    return 0;
}
