// Service operations of the Q9D4Dravik radio-terminal security module: index
// files written record by record, and the quantum-key usage counters.
//
// writeIndexFile(file, count, records): `count` records of 8194 bytes each,
// record j numbered (file * count + j) & 0xFFFF, every record in three raw
// frames (frame type 70 05, one tag for all frames of the call):
//
//   BE16 record number | part 0..2 | BE16 length field | the part's bytes
//   part 0: bytes    0-3071, field 0x0C00 (frame 3077 bytes)
//   part 1: bytes 3072-6143, field 0x0C00 (frame 3077 bytes)
//   part 2: bytes 6144-8193, field 0x0800 (frame 2055 bytes: the module's
//           format gives the last part 2050 bytes under a 2048 field)
//
// The module's answer data is not examined; the first failing frame ends the
// call (records already sent stay written). A file number of 128 or more, or
// no records, is ARGUMENTBAD; a count of 0 sends nothing.
//
// getQuantumKeyUsage(index, value): APDU 80 EB 00 00 [index] (extended form,
// frame type 70 04); the status word mapped as the key's; of the first eight
// answer bytes b0..b7, value = b7 << 24 | b1 << 16 | b2 << 8 | b3 (the module
// puts the counter's top byte last). Fewer than eight bytes:
// RECEIVE_DATA_INVALID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "BaseAPIEx_Q9D4Dravik.h"
#include "TestAPI.h"

namespace Q9D4IndexFile {
constexpr size_t RECORD_LEN = 8194;
constexpr uint8_t MAX_FILE = 0x7F;
constexpr size_t HEADER_LEN = 5;

struct Part {
    size_t offset;       // within the record
    size_t len;          // bytes carried
    uint16_t lenField;   // what the frame's length field says
};
extern const Part kParts[3];
}  // namespace Q9D4IndexFile

class TestAPI_Q9D4Dravik : public TestAPI {
public:
    explicit TestAPI_Q9D4Dravik(BaseAPIEx_Q9D4Dravik* binding);  // binding borrowed
    ~TestAPI_Q9D4Dravik() override;

    uint32_t writeIndexFile(void* handle, _cosDeviceContext* ctx, uint8_t file, uint16_t count,
                            uint8_t* records) override;
    uint32_t getQuantumKeyUsage(void* handle, _cosDeviceContext* ctx, uint8_t index, uint32_t* value) override;

    BaseAPIEx_Q9D4Dravik* binding() const { return m_baseAPI; }

private:
    struct StatusParser {};
    BaseAPIEx_Q9D4Dravik* m_baseAPI;
    std::unique_ptr<StatusParser> m_recvParser;  // absent: RECVPARSER_INVALID
};

// The counter value of a quantum-key usage answer (the data before the status
// word); fewer than eight bytes: RECEIVE_DATA_INVALID, *value unchanged.
uint32_t Q9D4_QuantumKeyValue(const uint8_t* answer, size_t len, uint32_t* value);
