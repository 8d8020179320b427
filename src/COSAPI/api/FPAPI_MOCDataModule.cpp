/*
 * Gives each match-on-chip slot a stored identity and lets callers name fingers by DATA records
 * built from it. enrollFP draws a random identity and keeps it as the pending entry once the base
 * class accepts the start; completeEnroll then writes that entry into the table. completeVerify,
 * getFPList and isFPRecordsEqual go the other way: they read the slots' entries back and turn them
 * into DATA records. Every table access goes through tableExchange. A write is always a read of
 * the whole covering block, the new entries patched in, and one write of that block.
 */
#include "FPAPI_MOCDataModule.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "COSCommon.h"
#include "crypto/CommUtil_Crypto.h"

namespace {
// Frees the DATA copies on every return path of isFPRecordsEqual, including the early returns
// after a failed conversion.
struct RecordGuard {
    _COSAPI_FPRecord r;
    RecordGuard() { COSAPI_InitFPRecord(&r); }
    ~RecordGuard() { COSAPI_FreeFPRecord(&r); }
    RecordGuard(const RecordGuard&) = delete;
    RecordGuard& operator=(const RecordGuard&) = delete;
};

// A null answer buffer counts as empty, so the length checks fail with IN_DATA_INVALID instead of
// the copy reading through a null pointer.
inline size_t answerLen(const CmdSet_SModule& a) { return a.m_inData != nullptr ? a.m_inLen : 0; }
}  // namespace

template <class Link>
FPAPI_MOCDataModule<Link>::FPAPI_MOCDataModule(Binding* baseAPI, const MocFamilyRow& row) : Base(baseAPI, row) {
    // Zeroed so that completeEnroll, which copies m_pending before it tests m_hasPending, copies
    // defined bytes.
    std::memset(&m_pending, 0, sizeof(m_pending));
}

template <class Link>
_UUIDRecord FPAPI_MOCDataModule<Link>::makeEntry(size_t slot, size_t idLen) {
    _UUIDRecord e;
    std::memset(&e, 0, sizeof(e));
    // The slot is stored low byte first: slot 0x0102 gives index[0]=0x02 and index[1]=0x01. idLen
    // is cut to 8 bits, and the callers pass at most 60.
    e.index[0] = static_cast<uint8_t>(slot & 0xFF);
    e.index[1] = static_cast<uint8_t>((slot >> 8) & 0xFF);
    e.idLen = static_cast<uint8_t>(idLen);
    return e;
}

template <class Link>
void FPAPI_MOCDataModule<Link>::quickSort(std::vector<size_t>& indexes) {
    std::sort(indexes.begin(), indexes.end());
}

template <class Link>
void FPAPI_MOCDataModule<Link>::quickSort(std::vector<_UUIDRecord>& entries) {
    // Stable: of two entries of one slot, the later one is written.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const _UUIDRecord& a, const _UUIDRecord& b) { return entrySlot(a) < entrySlot(b); });
}

template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::fpRecord2UUID(const _COSAPI_FPRecord* record, _UUIDRecord& entry) {
    if (record == nullptr || record->kind != COSAPI_FPDATA_DATA) return COSRet::ARGUMENTBAD;
    // Two slot bytes and at most 60 identity bytes fit an entry.
    if (record->len < 2 || record->len > 2 + ID_MAX || record->value.data == nullptr) return COSRet::ARGUMENTBAD;
    const uint8_t* d = record->value.data;
    // The record carries its slot high byte first: bytes 01 02 give slot 258. The 2-62 length
    // check above keeps the copy within the 60-byte id.
    entry = makeEntry((static_cast<size_t>(d[0]) << 8) | d[1], record->len - 2);
    std::memcpy(entry.id, d + 2, record->len - 2);
    return COSRet::OK;
}

template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::uuid2FPRecord(size_t index, const uint8_t* id, size_t len,
                                                  _COSAPI_FPRecord* record) {
    // The slot must fit two bytes and the identity must fit the 62-byte buffer. For example, slot
    // 5 with a 32-byte identity gives a 34-byte record starting 00 05.
    if (record == nullptr || id == nullptr || len > ID_MAX || index > 0xFFFF) return COSRet::ARGUMENTBAD;
    uint8_t bytes[2 + ID_MAX];
    bytes[0] = static_cast<uint8_t>(index >> 8);
    bytes[1] = static_cast<uint8_t>(index & 0xFF);
    std::memcpy(bytes + 2, id, len);
    return COSAPI_InitFPRecord_Data(record, bytes, 2 + len);
}

template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::recordSlot(const _COSAPI_FPRecord& record, size_t* slot) const {
    // INDEX records keep the base rule; a DATA record's slot is its first two bytes.
    if (record.kind != COSAPI_FPDATA_DATA) return Base::recordSlot(record, slot);
    _UUIDRecord e;
    const uint32_t ret = fpRecord2UUID(&record, e);
    if (ret != COSRet::OK) return ret;
    *slot = entrySlot(e);
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::tableExchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, size_t offset,
                                                  size_t length, const uint8_t* block, CmdSet_SModule& answer) {
    std::vector<uint8_t> data;
    try {
        // A read sends only the 4-byte header; a write appends the block after it.
        data.resize(4 + (block != nullptr ? length : 0));
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    // Header is BE16 offset then BE16 length. Reading slots 3 to 5 sends offset 192 (00 C0) and
    // length 192 (00 C0).
    data[0] = static_cast<uint8_t>(offset >> 8);
    data[1] = static_cast<uint8_t>(offset & 0xFF);
    data[2] = static_cast<uint8_t>(length >> 8);
    data[3] = static_cast<uint8_t>(length & 0xFF);
    if (block != nullptr) std::memcpy(data.data() + 4, block, length);
    // A write's answer may only be a status; a read's answer must be allowed to carry the table
    // bytes.
    return this->exchange(handle, ctx, MocOp::IdentityTable, cmd, data.data(), data.size(), answer,
                          block != nullptr ? MocAnswerShape::StatusOnly : MocAnswerShape::Any);
}

template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::readUUIDRecords(void* handle, _cosDeviceContext* ctx,
                                                    std::vector<size_t>& indexes, std::vector<_UUIDRecord>& out) {
    uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    if (indexes.empty()) return COSRet::ARGUMENTBAD;
    out.clear();
    // Sorting makes front and back the bounds of the span. Duplicate slots stay, and each gets a
    // copy of the same entry.
    quickSort(indexes);
    const size_t first = indexes.front();
    const size_t last = indexes.back();
    // 16-bit offsets and lengths: refused rather than wrapped onto other slots.
    if (last > TABLE_SLOT_MAX || (last - first + 1) * ENTRY_LEN > TABLE_SPAN_MAX) return COSRet::ARGUMENTBAD;
    const size_t length = (last - first + 1) * ENTRY_LEN;
    try {
        out.reserve(indexes.size());
        CmdSet_SModule answer;
        // One read covers every slot from first to last, including slots not asked for; each asked
        // slot is found at (index-first)*64.
        ret = tableExchange(handle, ctx, CMD_TABLE_READ, first * ENTRY_LEN, length, nullptr, answer);
        if (ret == COSRet::COMMAND_INVALID) {
            // No table: the made-up identity for every slot asked for.
            for (size_t index : indexes) {
                _UUIDRecord e = makeEntry(index, ID_LEN);
                std::memset(e.id, MADE_UP_BYTE, ID_LEN);
                out.push_back(e);
            }
            return COSRet::OK;
        }
        if (ret != COSRet::OK) return ret;
        // The answer is checked before the loop, so every 64-byte copy stays inside it.
        if (answerLen(answer) < length) return COSRet::IN_DATA_INVALID;
        for (size_t index : indexes) {
            _UUIDRecord e;
            std::memcpy(&e, answer.m_inData + (index - first) * ENTRY_LEN, ENTRY_LEN);
            // The stored slot field must name the asked slot; an entry written for another slot is
            // not reported as this one.
            if (entrySlot(e) != index) {
                // Not this slot's entry: reported with the made-up identity.
                e.flag = 0;
                e.index[0] = static_cast<uint8_t>(index & 0xFF);
                e.index[1] = static_cast<uint8_t>(index >> 8);
                e.idLen = ID_LEN;
                std::memset(e.id, MADE_UP_BYTE, ID_LEN);
            } else if (e.idLen > ID_MAX) {
                out.clear();
                return COSRet::RECEIVE_DATA_INVALID;
            }
            out.push_back(e);
        }
    } catch (const std::bad_alloc&) {
        // out is cleared so a caller never keeps a partial list.
        out.clear();
        return COSRet::HOST_MEMORY;
    }
    return COSRet::OK;
}

template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::writeUUIDRecords(void* handle, _cosDeviceContext* ctx,
                                                     std::vector<_UUIDRecord>& entries) {
    uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    if (entries.empty()) return COSRet::ARGUMENTBAD;
    // After the stable sort, a later entry for the same slot is copied over an earlier one at the
    // block copy below.
    quickSort(entries);
    const size_t lowest = entrySlot(entries.front());
    const size_t highest = entrySlot(entries.back());
    if (highest > TABLE_SLOT_MAX || (highest - lowest + 1) * ENTRY_LEN > TABLE_SPAN_MAX) return COSRet::ARGUMENTBAD;
    const size_t offset = lowest * ENTRY_LEN;
    // For slots 2 and 4, offset is 128 and length is 192; slot 3 in between keeps the bytes the
    // module returned.
    const size_t length = (highest + 1) * ENTRY_LEN - offset;

    CmdSet_SModule answer;
    ret = tableExchange(handle, ctx, CMD_TABLE_READ, offset, length, nullptr, answer);
    if (ret == COSRet::COMMAND_INVALID) {
        // No table means nothing is written; the callers' identities are overwritten with 0x33,
        // capped at the 60-byte field.
        for (_UUIDRecord& e : entries) std::memset(e.id, MADE_UP_BYTE, std::min<size_t>(e.idLen, ID_MAX));
        return COSRet::OK;
    }
    if (ret != COSRet::OK) return ret;
    if (answerLen(answer) < length) return COSRet::IN_DATA_INVALID;
    std::vector<uint8_t> block;
    try {
        block.assign(answer.m_inData, answer.m_inData + length);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    for (const _UUIDRecord& e : entries)
        std::memcpy(block.data() + (entrySlot(e) - lowest) * ENTRY_LEN, &e, ENTRY_LEN);
    return tableExchange(handle, ctx, CMD_TABLE_WRITE, offset, length, block.data(), answer);
}

// ---------------------------------------------------------------------------
template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::enrollFP(void* handle, _cosDeviceContext* ctx,
                                             const _COSAPI_EnrollFPMessage* message) {
    uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    // The slot's entry must be addressable in the table.
    if (message != nullptr && message->record.kind == COSAPI_FPDATA_INDEX &&
        message->record.value.index > TABLE_SLOT_MAX)
        return COSRet::ARGUMENTBAD;
    // A null message gives a slot 0 entry. The identity is drawn before the start, so a failing
    // generator starts nothing.
    _UUIDRecord pending = makeEntry(message != nullptr ? message->record.value.index : 0, ID_LEN);
    ret = COSCommon_CommUtilRetConvert(CommUtil_RandomBytes(pending.id, ID_LEN));
    if (ret != COSRet::OK) return ret;
    ret = Base::enrollFP(handle, ctx, message);
    // Only an accepted start replaces the pending entry; a refused one leaves the previous entry
    // in place.
    if (ret == COSRet::OK) {
        m_pending = pending;
        m_hasPending = true;
    }
    return ret;
}

template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::completeEnroll(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out) {
    uint32_t ret = COSRet::OK;
    // Every poll that sees the enrolment complete writes the entry again;
    // before any accepted start there is no entry to write.
    std::vector<_UUIDRecord> one;
    try {
        one.assign(1, m_pending);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    if (m_hasPending) {
        ret = writeUUIDRecords(handle, ctx, one);
        if (ret != COSRet::OK) return ret;
    }
    if (out == nullptr) return COSRet::OK;
    // The DATA result is built from the pending identity and the base's enrolment slot, without
    // reading the table back.
    if (out->kind == COSAPI_FPDATA_DATA) return uuid2FPRecord(this->m_enrollIndex, one[0].id, one[0].idLen, out);
    return COSAPI_InitFPRecord_Index(out, this->m_enrollIndex);
}

template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::completeVerify(void* handle, _cosDeviceContext* ctx, size_t slot,
                                                   uint32_t score, _COSAPI_VerifyFPResult* result, size_t* count) {
    uint32_t ret = COSRet::OK;
    // A null result is a count query: one match.
    if (result == nullptr) {
        *count = 1;
        return COSRet::OK;
    }
    // The DATA form takes the slot's identity from the table; an entry that does not match its
    // slot yields the made-up identity.
    if (result->record.kind == COSAPI_FPDATA_DATA) {
        std::vector<size_t> indexes;
        std::vector<_UUIDRecord> entries;
        try {
            indexes.assign(1, slot);
        } catch (const std::bad_alloc&) {
            return COSRet::HOST_MEMORY;
        }
        ret = readUUIDRecords(handle, ctx, indexes, entries);
        if (ret != COSRet::OK) return ret;
        ret = uuid2FPRecord(entrySlot(entries[0]), entries[0].id, entries[0].idLen, &result->record);
        if (ret != COSRet::OK) return ret;
    } else {
        COSAPI_InitFPRecord_Index(&result->record, slot);
    }
    result->matchValue = score;
    *count = 1;
    return COSRet::OK;
}

template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::getFPList(void* handle, _cosDeviceContext* ctx, _COSAPI_FPRecord* out,
                                              size_t* count) {
    if (count == nullptr) return COSRet::BASEAPI_INVALID;
    // With no buffer, the count is asked of the base table read unchanged.
    if (out == nullptr) return this->readIndexTable(handle, ctx, 0, nullptr, count);
    // Only the first record's kind decides, and it is read before the base table read overwrites
    // the buffer.
    const bool wantData = out[0].kind == COSAPI_FPDATA_DATA;
    uint32_t ret = this->readIndexTable(handle, ctx, 0, out, count);
    if (ret != COSRet::OK || !wantData || *count == 0) return ret;

    const size_t n = *count;
    std::vector<size_t> indexes;
    std::vector<_UUIDRecord> entries;
    try {
        indexes.resize(n);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    // The slots are saved before the records are reset, because the records are refilled in DATA
    // form.
    for (size_t k = 0; k < n; ++k) {
        indexes[k] = out[k].value.index;
        COSAPI_InitFPRecord(&out[k]);
    }
    // readUUIDRecords sorts the slots, so out[k] receives the k-th slot in ascending order,
    // whatever order readIndexTable gave.
    ret = readUUIDRecords(handle, ctx, indexes, entries);
    if (ret != COSRet::OK) return ret;
    for (size_t k = 0; k < n && k < entries.size(); ++k) {
        ret = uuid2FPRecord(entrySlot(entries[k]), entries[k].id, entries[k].idLen, &out[k]);
        if (ret != COSRet::OK) return ret;
    }
    return COSRet::OK;
}

template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::toDataRecord(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord& in,
                                                 _COSAPI_FPRecord* out) {
    // A DATA record is copied as it is; an INDEX record is looked up in the table.
    if (in.kind == COSAPI_FPDATA_DATA) return COSAPI_CopyFPRecord(out, &in);
    if (in.kind != COSAPI_FPDATA_INDEX) return COSRet::ARGUMENTBAD;
    std::vector<size_t> indexes;
    std::vector<_UUIDRecord> entries;
    try {
        indexes.assign(1, in.value.index);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    const uint32_t ret = readUUIDRecords(handle, ctx, indexes, entries);
    if (ret != COSRet::OK) return ret;
    return uuid2FPRecord(entrySlot(entries[0]), entries[0].id, entries[0].idLen, out);
}

template <class Link>
uint32_t FPAPI_MOCDataModule<Link>::isFPRecordsEqual(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* a,
                                                     const _COSAPI_FPRecord* b) {
    uint32_t ret = this->checkObjects();
    if (ret != COSRet::OK) return ret;
    if (a == nullptr || b == nullptr) return COSRet::ARGUMENTBAD;
    RecordGuard da, db;
    ret = toDataRecord(handle, ctx, *a, &da.r);
    if (ret != COSRet::OK) return ret;
    ret = toDataRecord(handle, ctx, *b, &db.r);
    if (ret != COSRet::OK) return ret;
    // The slot is part of the DATA record: equal identities in two slots differ.
    const bool equal = da.r.len == db.r.len &&
                       (da.r.len == 0 || std::memcmp(da.r.value.data, db.r.value.data, da.r.len) == 0);
    // Unequal records give IN_DATA_INVALID; there is no separate false result.
    return equal ? COSRet::OK : COSRet::IN_DATA_INVALID;
}

// The members are defined in this source file, so only these two links are instantiated for the
// data classes to link against.
template class FPAPI_MOCDataModule<MocWbfLink>;
template class FPAPI_MOCDataModule<MocSerialPlainLink>;
