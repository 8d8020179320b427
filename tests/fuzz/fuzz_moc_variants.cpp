// Answer decoding of the match-on-chip variants and the identity table:
// index tables read as exactly 32 bytes, busy-repeated state polls, the
// chunked image (query, chunk count, chunks), identity-table blocks (A6
// answers, entries, DATA records built from them). The classes run over the
// vendor-class binding and the scripted transport with correctly framed
// answers around a fuzzed status byte and data (the other transports' frames
// have their own targets); the variant rows are reached through the template
// with a row that switches them on.
//
// Input:
//   then    operations until the end, each:
//           [op][arg byte][number of answers (low 3 bits)] then per answer
//           [kind][BE16 L][L bytes]; kind 0-0xBF: framed body (status +
//           data), 0xC0-0xDF: raw read bytes, 0xE0-: a DeviceIo failure
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "COSFeature_FPModule.h"
#include "FPAPI_MOCDataModule.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

constexpr uint8_t kOps = 10;

// The variant behaviours on the vendor-class link: 32-byte index table,
// eleven busy polls, the chunked image.
const MocFamilyRow kFuzzVariantRow = {
    "fuzz variant",
    {{MocCtx::Caller, 0, 0}, {MocCtx::Caller, 0, 0}, {MocCtx::Copy, 20, 0}, {MocCtx::Copy, 20, 0},
     {MocCtx::Copy, 20, 0}, {MocCtx::Copy, 20, 0}, {MocCtx::Caller, 0, 0}, {MocCtx::Caller, 0, 0},
     {MocCtx::Copy, 20, 0}, {MocCtx::CopyKeep, 0, 0}, {MocCtx::CopyKeep, 0, 0}, {MocCtx::Caller, 0, 0},
     {MocCtx::Caller, 0, 0}, {MocCtx::Caller, 0, 0}},
    false, false, true, false, false, true, 11, 3500,
};

void queueAnswers(fuzz::Reader& in) {
    fuzz::Script& s = fuzz::script();
    const uint8_t n = in.u8() & 0x07;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        Bytes bytes = in.bytes(in.be16());
        if (kind >= 0xE0)
            s.reads.push_back({fuzz::deviceIoCode(kind), {}});
        else if (kind >= 0xC0)
            s.reads.push_back({0, std::move(bytes)});
        else
            s.reads.push_back({0, fuzz::tagFrame(fuzz::moduleFrame(bytes, false))});
    }
}

void freeAll(std::vector<_COSAPI_FPRecord>& v) {
    for (auto& r : v) COSAPI_FreeFPRecord(&r);
}

uint32_t runOp(uint8_t op, uint8_t arg, FPAPI_WBFMOCDataFPModule& data, FPAPI_MOCModule<MocWbfLink>& variant) {
    void* h = fuzz::device();
    _cosDeviceContext ctx{};
    uint32_t ret = 0;
    switch (op % kOps) {
        case 0:
        case 7: {
            std::vector<_COSAPI_FPRecord> list(arg % 64 + 1);
            for (auto& r : list) COSAPI_InitFPRecord(&r);
            list[0].kind = (arg & 0x80) ? COSAPI_FPDATA_DATA : COSAPI_FPDATA_INDEX;
            size_t count = list.size();
            ret = op % kOps == 0 ? data.getFPList(h, &ctx, list.data(), &count)
                                 : variant.getFPList(h, &ctx, list.data(), &count);
            if (ret == COSRet::OK && count > list.size()) __builtin_trap();
            freeAll(list);
            break;
        }
        case 1: {
            std::vector<size_t> slots = {arg, static_cast<size_t>(arg / 3), static_cast<size_t>(arg * 4u)};
            std::vector<_UUIDRecord> entries;
            ret = data.readUUIDRecords(h, &ctx, slots, entries);
            if (ret == COSRet::OK) {
                if (entries.size() != slots.size()) __builtin_trap();
                for (const _UUIDRecord& e : entries)
                    if (e.idLen > 60) __builtin_trap();
            }
            break;
        }
        case 2: {
            std::vector<_UUIDRecord> entries = {FPAPI_WBFMOCDataFPModule::makeEntry(arg, 32),
                                                FPAPI_WBFMOCDataFPModule::makeEntry(arg % 7, 60)};
            ret = data.writeUUIDRecords(h, &ctx, entries);
            break;
        }
        case 3: {
            _COSAPI_FPRecord r{};
            COSAPI_InitFPRecord(&r);
            r.kind = (arg & 1) ? COSAPI_FPDATA_DATA : COSAPI_FPDATA_INDEX;
            ret = data.getEnrollFPState(h, &ctx, nullptr, &r);
            COSAPI_FreeFPRecord(&r);
            break;
        }
        case 4:
        case 8: {
            _COSAPI_VerifyFPResult r{};
            COSAPI_InitFPRecord(&r.record);
            r.record.kind = (arg & 1) ? COSAPI_FPDATA_DATA : COSAPI_FPDATA_INDEX;
            size_t count = 0;
            ret = op % kOps == 4 ? data.getVerifyFPState(h, &ctx, nullptr, &r, &count)
                                 : variant.getVerifyFPState(h, &ctx, nullptr, &r, &count);
            COSAPI_FreeFPRecord(&r.record);
            break;
        }
        case 5: {
            _COSAPI_FPRecord a{}, b{};
            COSAPI_InitFPRecord_Index(&a, arg);
            const uint8_t bytes[6] = {0x00, arg, 1, 2, 3, 4};
            COSAPI_InitFPRecord(&b);
            COSAPI_InitFPRecord_Data(&b, bytes, 2 + arg % 5);
            ret = data.isFPRecordsEqual(h, &ctx, &a, &b);
            COSAPI_FreeFPRecord(&b);
            break;
        }
        case 6: {
            std::vector<uint8_t> image(arg * 64u);
            size_t len = image.size();
            ret = variant.getSensorImage(h, &ctx, 3, (arg & 0x80) ? nullptr : image.data(), &len);
            if (ret == COSRet::OK && !(arg & 0x80) && len > image.size()) __builtin_trap();
            break;
        }
        default: {
            _COSAPI_EnrollFPMessage m{};
            m.record.kind = COSAPI_FPDATA_INDEX;
            m.record.value.index = arg;
            m.count = 3;
            ret = data.enrollFP(h, &ctx, &m);
            break;
        }
    }
    return ret;
}

Bytes answer(uint8_t kind, const Bytes& body) {
    Bytes a = {kind};
    fuzz::putBe16(a, body.size());
    fuzz::append(a, body);
    return a;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    Bytes s;
    // Listing as DATA records: table with slots 1 and 3, then their block.
    s.insert(s.end(), {0, 0x80 | 8, 2});
    fuzz::append(s, answer(0, {0x00, 0x0A}));
    Bytes block(1 + 192, 0x00);
    block[1 + 1] = 1;
    block[1 + 3] = 32;
    block[1 + 128 + 1] = 3;
    block[1 + 128 + 3] = 32;
    fuzz::append(s, answer(0, block));
    // Enrolment completes: F1, A6 of one entry, A5.
    s.insert(s.end(), {3, 1, 3});
    fuzz::append(s, answer(0, {0xE1}));
    fuzz::append(s, answer(0, Bytes(65, 0x00)));
    fuzz::append(s, answer(0, {0x00}));
    // Chunked image: 46, query waiting, query ready with 2 chunks, chunks, cancel.
    s.insert(s.end(), {6, 60, 6});
    fuzz::append(s, answer(0, {0x00}));
    fuzz::append(s, answer(0, {0xE0}));
    fuzz::append(s, answer(0, {0x00, 0x02}));
    fuzz::append(s, answer(0, Bytes(1001, 0x11)));
    fuzz::append(s, answer(0, Bytes(101, 0x22)));
    fuzz::append(s, answer(0, {0x00}));
    // 32-byte index table with a long tail; busy verification polls.
    s.insert(s.end(), {7, 4, 1});
    Bytes table(41, 0xFF);
    table[0] = 0x00;
    fuzz::append(s, answer(0, table));
    s.insert(s.end(), {8, 0, 3});
    fuzz::append(s, answer(0, {0xFF}));
    fuzz::append(s, answer(0, {0xFF}));
    fuzz::append(s, answer(0, {0xE1, 0x00, 0x05, 0x01, 0x2C}));
    out.push_back(s);
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    BaseAPIEx_WBFKey bind;
    COSFeature_FPModule feature;
    feature.listVerify = 1;
    bind.m_feature = &feature;
    FPAPI_WBFMOCDataFPModule dataFp(&bind);
    FPAPI_MOCModule<MocWbfLink> variant(&bind, kFuzzVariantRow);

    fuzz::Script& s = fuzz::script();
    for (int ops = 0; in.left() > 0 && ops < 16; ++ops) {
        s.clear();
        const uint8_t op = in.u8();
        const uint8_t arg = in.u8();
        queueAnswers(in);
        const uint32_t ret = runOp(op, arg, dataFp, variant);
        fuzz::trace(std::to_string(op % kOps).c_str(), ret);
    }
    s.clear();
    return 0;
}
