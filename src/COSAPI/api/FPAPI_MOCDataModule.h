// Match-on-chip modules with an identity table: beside its template slots the
// module keeps one 64-byte entry per slot, and every completed enrolment
// gives its slot a fresh random identity. Fingers can then be named by DATA
// records (kind 2): BE16 slot followed by the slot's identity, so a record
// of an earlier enrolment into the same slot no longer matches.
//
// Entry of slot i (_UUIDRecord) at table byte 64*i:
//   0     flag, written 0
//   1-2   slot index, little-endian
//   3     identity length (32 in every entry made here; at most 60)
//   4-63  identity, then zeros
// Commands: 0xA6 read (BE16 offset, BE16 length; answer: the bytes) and 0xA5
// write (BE16 offset, BE16 length, the bytes). A module without a table
// answers FC (COMMAND_INVALID): reads then report the made-up identity of
// 32 bytes 0x33 and writes succeed without writing.
//
// Bounds: offsets and lengths are 16-bit, so only slots 0-1023 are in the
// table and one read or write covers at most TABLE_SPAN_MAX bytes (which
// also keeps the 0xA5 frame within its 16-bit body length); anything else
// is refused with ARGUMENTBAD before anything is sent. DATA records from a
// caller must hold 2-62 bytes (ARGUMENTBAD otherwise); a table entry whose
// identity length exceeds 60 gives RECEIVE_DATA_INVALID.
//
// Identities are 32 bytes from the library's cryptographic generator.
//
// FPAPI_WBFMOCDataFPModule runs on the vendor-class row;
// FPAPI_SerialMOCDataFPModule on the serial row with the plain exchange (no
// busy repetition) and the cancel on the caller's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FPAPI_MOCModule.h"
#include "MocLinks.h"

struct _UUIDRecord {
    uint8_t flag;
    uint8_t index[2];  // little-endian
    uint8_t idLen;
    uint8_t id[60];
};
static_assert(sizeof(_UUIDRecord) == 64, "one table entry is 64 bytes");

template <class Link>
class FPAPI_MOCDataModule : public FPAPI_MOCModule<Link> {
public:
    using Base = FPAPI_MOCModule<Link>;
    using Binding = typename Base::Binding;

    static constexpr uint8_t CMD_TABLE_WRITE = 0xA5;
    static constexpr uint8_t CMD_TABLE_READ = 0xA6;
    static constexpr size_t ENTRY_LEN = 64;
    static constexpr size_t ID_MAX = 60;
    static constexpr size_t ID_LEN = 32;
    static constexpr uint8_t MADE_UP_BYTE = 0x33;
    static constexpr size_t TABLE_SLOT_MAX = 1023;
    static constexpr size_t TABLE_SPAN_MAX = 0xFF80;  // 1022 entries

    FPAPI_MOCDataModule(Binding* baseAPI, const MocFamilyRow& row);

    uint32_t enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) override;
    uint32_t getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) override;
    uint32_t isFPRecordsEqual(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* a,
                              const _COSAPI_FPRecord* b) override;

    // The entries of the given slots in ascending slot order (one 0xA6 over
    // the smallest to the largest); `indexes` is sorted in place. An entry
    // whose slot field does not match its slot reports the made-up identity.
    uint32_t readUUIDRecords(void* handle, _cosDeviceContext* ctx, std::vector<size_t>& indexes,
                             std::vector<_UUIDRecord>& out);
    // Stores the entries at their slots (0xA6 of the covering block, the
    // entries copied in, 0xA5 of the block). `entries` is sorted in place;
    // on a module without a table their identities become the made-up one.
    uint32_t writeUUIDRecords(void* handle, _cosDeviceContext* ctx, std::vector<_UUIDRecord>& entries);

    static void quickSort(std::vector<size_t>& indexes);
    static void quickSort(std::vector<_UUIDRecord>& entries);
    // DATA record -> entry (ARGUMENTBAD: not a DATA record, or not 2-62 bytes).
    static uint32_t fpRecord2UUID(const _COSAPI_FPRecord* record, _UUIDRecord& entry);
    // Slot and identity -> DATA record.
    static uint32_t uuid2FPRecord(size_t index, const uint8_t* id, size_t len, _COSAPI_FPRecord* record);
    static size_t entrySlot(const _UUIDRecord& e) { return static_cast<size_t>(e.index[0]) | (e.index[1] << 8); }
    // A cleared entry of `slot` with the identity length set.
    static _UUIDRecord makeEntry(size_t slot, size_t idLen);

protected:
    uint32_t recordSlot(const _COSAPI_FPRecord& record, size_t* slot) const override;
    // Completion writes the pending entry first; a DATA result record is
    // filled from the module's table.
    uint32_t completeEnroll(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out) override;
    uint32_t completeVerify(void* handle, _cosDeviceContext* ctx, size_t slot, uint32_t score,
                            _COSAPI_VerifyFPResult* result, size_t* count) override;

private:
    // The DATA form of an INDEX or DATA record (the INDEX form from the table).
    uint32_t toDataRecord(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord& in, _COSAPI_FPRecord* out);
    uint32_t tableExchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, size_t offset, size_t length,
                           const uint8_t* block, CmdSet_SModule& answer);

    _UUIDRecord m_pending;  // entry of the last accepted enrolment, written on its completion
    bool m_hasPending = false;
};

class FPAPI_WBFMOCDataFPModule : public FPAPI_MOCDataModule<MocWbfLink> {
public:
    explicit FPAPI_WBFMOCDataFPModule(BaseAPIEx_WBFKey* baseAPI) : FPAPI_MOCDataModule(baseAPI, kMocRowWbfData) {}
};

class FPAPI_SerialMOCDataFPModule : public FPAPI_MOCDataModule<MocSerialPlainLink> {
public:
    explicit FPAPI_SerialMOCDataFPModule(BaseAPIEx_SerialFPModule* baseAPI)
        : FPAPI_MOCDataModule(baseAPI, kMocRowSerialData) {}
};
