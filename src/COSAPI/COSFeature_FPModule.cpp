/*
 * Decodes a fingerprint module's firmware-version bytes and module id into the capability flags
 * and customer code of COSFeature_FPModule. setFeatures picks the family from the low nibble of
 * ver[0] and runs that family's feature step. Only when that step succeeds and pidFromModule is
 * still clear does it run the family's customer step. Feature steps only ever set flags, while
 * customer steps overwrite customerCode; version thresholds compare the big-endian number in
 * ver[2..3].
 */
#include "COSFeature_FPModule.h"

#include "COSCommon.h"

namespace {
// versionNumber reads ver[2] and ver[3], so version data shorter than 4 bytes is refused with
// ARGUMENTBAD before any flag is touched.
constexpr size_t kMinVersionLen = 4;
// Only byte 6 of the id is read, but the Y7 steps demand all 16 bytes.
constexpr size_t kMinIdLen = 16;
constexpr size_t kEditionIndex = 6;

// Big-endian: ver[2]=0x01, ver[3]=0x02 gives 258.
unsigned versionNumber(const uint8_t* ver) { return ver[2] * 256u + ver[3]; }
}  // namespace

uint32_t COSFeature_FPModule::isSerialCOSType(_COSAPI_COSTYPE cosType) {
    switch (cosType) {
        case 18:
        case 20:
        case 32:
        case 34:
        case 52:
            return COSRet::OK;
        default:
            return COSRet::IN_DATA_INVALID;
    }
}

uint32_t COSFeature_FPModule::setFeatures(_COSAPI_COSTYPE cosType, const uint8_t* ver, size_t verLen,
                                          const uint8_t* id, size_t idLen) {
    // Only emptiness is checked here; each family step checks the 4-byte minimum itself.
    if (ver == nullptr || verLen == 0) return COSRet::ARGUMENTBAD;
    uint32_t rv;
    switch (ver[0] & 0x0F) {
        case 1:
            rv = setY7Features(ver, verLen, id, idLen);
            // When the module reports its own product id, customerCode keeps its earlier value,
            // which is 0xFFFF on a fresh decoder.
            if (rv != COSRet::OK || pidFromModule) return rv;
            return setY7Customers(cosType, id, idLen);
        case 2:
        case 3:
        case 4:
            rv = setTarnFeatures(ver, verLen);
            if (rv != COSRet::OK || pidFromModule) return rv;
            return setTarnCustomers(cosType, ver, verLen);
        case 5:
            // WQN always sets pidFromModule, so it has no customer step.
            return setWQNFeatures(ver, verLen);
        default:
            // Unknown families, e.g. ver[0]=0x16 with nibble 6, succeed without changing anything.
            return COSRet::OK;
    }
}

uint32_t COSFeature_FPModule::setY7Features(const uint8_t* ver, size_t verLen, const uint8_t* id, size_t idLen) {
    if (ver == nullptr || verLen < kMinVersionLen || id == nullptr || idLen < kMinIdLen) return COSRet::ARGUMENTBAD;
    const unsigned v = versionNumber(ver);
    const uint8_t edition = id[kEditionIndex];
    // Editions '0' to '3' are known, and '4' has its own thresholds; any other byte counts as
    // unknown.
    const bool known = edition >= '0' && edition <= '3';
    const bool four = edition == '4';

    if (!known && !four) {
        // Unknown editions get S, L, D, 2 at every version.
        setSLD();
        levelTwoFeature = 1;
    } else if (v >= 2) {
        setSLD();
        // Known editions get S, L and D from version 2, and level two from version 8; e.g. edition
        // '2' at version 5 gets S, L and D only.
        if (v >= 8) levelTwoFeature = 1;
    }
    // Product id from the module: from v 12, or from v 10 for edition '4'.
    if (v >= 12 || (four && v >= 10)) pidFromModule = 1;
    // Level four holds for every edition from version 14, unknown ones included.
    if (v >= 14) setLevelFour();
    return COSRet::OK;
}

uint32_t COSFeature_FPModule::setY7Customers(_COSAPI_COSTYPE cosType, const uint8_t* id, size_t idLen) {
    if (id == nullptr || idLen < kMinIdLen) return COSRet::ARGUMENTBAD;
    switch (id[kEditionIndex]) {
        case '0':
            customerCode = 0;
            break;
        case '1':
            // Edition '1' depends on the connection: serial types give 1, COS type 51 gives 14,
            // and any other type gives 0xFFFF.
            if (isSerialCOSType(cosType) == COSRet::OK)
                customerCode = 1;
            else if (cosType == 51)
                customerCode = 14;
            else
                customerCode = 0xFFFF;
            break;
        case '2':
            customerCode = 3;
            break;
        case '3':
            customerCode = 2;
            break;
        case '4':
            customerCode = 4;
            break;
        default:
            customerCode = 0xFFFF;
            break;
    }
    return COSRet::OK;
}

uint32_t COSFeature_FPModule::setTarnFeatures(const uint8_t* ver, size_t verLen) {
    // Tarn reads no edition and never sets the level-four flags.
    if (ver == nullptr || verLen < kMinVersionLen) return COSRet::ARGUMENTBAD;
    const unsigned v = versionNumber(ver);
    if (v >= 2) setSLD();
    if (v >= 7) levelTwoFeature = 1;
    if (v >= 11) pidFromModule = 1;
    return COSRet::OK;
}

uint32_t COSFeature_FPModule::setTarnCustomers(_COSAPI_COSTYPE cosType, const uint8_t* ver, size_t verLen) {
    if (ver == nullptr || verLen < kMinVersionLen) return COSRet::ARGUMENTBAD;
    // These COS types get a fixed code whatever the firmware version says.
    switch (cosType) {
        case 33:
            customerCode = 12;
            return COSRet::OK;
        case 24:
            customerCode = 5;
            return COSRet::OK;
        case 53:
        case 61:
        case 63:
            customerCode = 4;
            return COSRet::OK;
        case 66:
        case 150:
        case 151:
            customerCode = 16;
            return COSRet::OK;
        case 75:
            customerCode = 32;
            return COSRet::OK;
        default:
            break;
    }
    // Past the fixed table, only serial types are mapped further; e.g. COS type 20 with
    // ver[0]=0x02, ver[1]=3 ends at 4.
    if (isSerialCOSType(cosType) != COSRet::OK) {
        customerCode = 0xFFFF;
        return COSRet::OK;
    }
    switch (ver[0] & 0x0F) {
        case 3:
            customerCode = 5;
            break;
        case 4:
            customerCode = 6;
            break;
        case 2:
            customerCode = (ver[1] == 0 || ver[1] == 2) ? 13 : (ver[1] == 3 ? 4 : 0xFFFF);
            break;
        default:
            customerCode = 0xFFFF;
            break;
    }
    return COSRet::OK;
}

uint32_t COSFeature_FPModule::setWQNFeatures(const uint8_t* ver, size_t verLen) {
    // The version number is not read; only the length is checked before all three flag groups are
    // set.
    if (ver == nullptr || verLen < kMinVersionLen) return COSRet::ARGUMENTBAD;
    setSLD();
    levelTwoFeature = 1;
    pidFromModule = 1;
    return COSRet::OK;
}
