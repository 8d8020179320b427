/*
 * Sends service commands to the Q9D4Dravik module through the borrowed binding's sendCommand.
 * writeIndexFile cuts each caller record into the three slices of kParts. Each slice gets a
 * five-byte header and goes out as its own raw stream frame, and the first failure ends the call.
 * getQuantumKeyUsage sends one extended APDU and passes the answer data to Q9D4_QuantumKeyValue.
 * Both refuse to run without a binding or a parser, though the parser is only tested for presence.
 */
#include "TestAPI_Q9D4Dravik.h"

#include <vector>

#include "CmdSet.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

namespace Q9D4IndexFile {
// The slices cover a record end to end: 0 + 3072 = 3072, 3072 + 3072 = 6144, 6144 + 2050 = 8194 =
// RECORD_LEN.
const Part kParts[3] = {
    {0, 3072, 0x0C00},
    {3072, 3072, 0x0C00},
    {6144, 2050, 0x0800},
};
}  // namespace Q9D4IndexFile

namespace {
constexpr uint8_t kQuantumCla = 0x80;
constexpr uint8_t kQuantumIns = 0xEB;
constexpr size_t kQuantumAnswerLen = 8;
}  // namespace

TestAPI_Q9D4Dravik::TestAPI_Q9D4Dravik(BaseAPIEx_Q9D4Dravik* binding)
    : m_baseAPI(binding), m_recvParser(new StatusParser()) {}

TestAPI_Q9D4Dravik::~TestAPI_Q9D4Dravik() = default;

uint32_t TestAPI_Q9D4Dravik::writeIndexFile(void* handle, _cosDeviceContext* ctx, uint8_t file, uint16_t count,
                                            uint8_t* records) {
    using namespace Q9D4IndexFile;
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (records == nullptr || file > MAX_FILE) return COSRet::ARGUMENTBAD;
    // This comes after the argument checks, so a null record pointer is ARGUMENTBAD even with a
    // count of 0.
    if (count == 0) return COSRet::OK;

    ProtocalParam_Q9D4DravikCustom param;  // one tag for every frame of the call
    // Record numbers continue from file * count and wrap at 16 bits: file 2, count 3 numbers the
    // records 6, 7 and 8, while file 127, count 600 starts at 76200 & 0xFFFF = 10664.
    const uint16_t first = static_cast<uint16_t>(static_cast<uint32_t>(file) * count);
    WipedBuffer frame;  // the records' bytes
    for (uint32_t j = 0; j < count; ++j) {
        const uint16_t number = static_cast<uint16_t>(first + j);
        const uint8_t* record = records + RECORD_LEN * j;
        for (uint8_t part = 0; part < 3; ++part) {
            const Part& p = kParts[part];
            // assign empties the buffer for each part, so every frame starts with its own header
            // and none of the previous part's bytes are left before append.
            frame.assign({static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number), part,
                          static_cast<uint8_t>(p.lenField >> 8), static_cast<uint8_t>(p.lenField)});
            frame.append(record + p.offset, p.len);
            // Command and answer sets are made fresh for each frame, so no answer data carries
            // over from one part to the next.
            CmdSet_BinStream command;
            CmdSet_BinStream answer;
            uint32_t rv = command.compose(frame.data(), frame.size());
            if (rv != COSRet::OK) return rv;
            rv = answer.resetInData();
            if (rv != COSRet::OK) return rv;
            // Only the code returned here decides success; the answer's data and status word are
            // not looked at.
            rv = m_baseAPI->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
            if (rv != COSRet::OK) return rv;
        }
    }
    return COSRet::OK;
}

uint32_t TestAPI_Q9D4Dravik::getQuantumKeyUsage(void* handle, _cosDeviceContext* ctx, uint8_t index,
                                                uint32_t* value) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    if (value == nullptr) return COSRet::ARGUMENTBAD;

    ProtocalParam_Q9D4Dravik param;
    CmdSet_UKeyEx command;
    CmdSet_UKeyEx answer;
    uint32_t rv = command.compose(kQuantumCla, kQuantumIns, 0x00, 0x00, &index, 1);
    if (rv != COSRet::OK) return rv;
    rv = answer.resetInData();
    if (rv != COSRet::OK) return rv;
    rv = m_baseAPI->sendCommand(handle, ctx, nullptr, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    // The status word is checked before the data, so an error status returns its mapped code and
    // leaves *value untouched.
    rv = RecvParser_SKF::receiveData2COSRet(answer.m_sw);
    if (rv != COSRet::OK) return rv;
    return Q9D4_QuantumKeyValue(answer.m_inData, answer.m_inLen, value);
}

uint32_t Q9D4_QuantumKeyValue(const uint8_t* answer, size_t len, uint32_t* value) {
    // With answer bytes 11 22 33 44 55 66 77 88 the value is 0x88223344; bytes 4 to 6 and any past
    // the eighth are ignored.
    if (answer == nullptr || len < kQuantumAnswerLen) return COSRet::RECEIVE_DATA_INVALID;
    *value = static_cast<uint32_t>(answer[7]) << 24 | static_cast<uint32_t>(answer[1]) << 16 |
             static_cast<uint32_t>(answer[2]) << 8 | answer[3];
    return COSRet::OK;
}
