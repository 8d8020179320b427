/*
 * Builds the two descriptors of the match-on-chip fingerprint module family and the constructors
 * that pass them to DevAPI_FPModuleFamily, along with two free exchange helpers used by the
 * module's other classes. The Pure descriptor offers device info, clear, loader switch,
 * pass-through and USB suspend with no start-up step. The full descriptor adds format, sign, set
 * key and import key, and runs the full start-up. Constructors delegate down to one protected
 * constructor: the wait flag defaults to 1, and the Pure class fixes the COS type at 0.
 */
#include "DevAPI_WBFMOCFPModule.h"

#include "BaseAPIEx_WBFKey.h"
#include "CmdSet.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

namespace {
using namespace FPModuleSlot;

// The two descriptors differ only in name, slot mask and start-up. The device-info mask, the
// wait-flag loader switch, the feature-gated session key and the timed rule table are shared and
// set here once.
FPModuleFamilyDesc mocFamily(const char* name, uint32_t slots, FPModuleStartUp startUp) {
    FPModuleFamilyDesc d{};
    d.name = name;
    d.mask = DevAPI_WBFMOCFPModulePure::SUPPORTED_DEVINFO;
    d.slots = slots;
    d.startUp = startUp;
    d.toLoaderModes = 1 | 2;
    d.toLoader = FPModuleToLoader::ByWaitFlag;
    d.sessionKey = FPModuleSessionKey::FeatureGated;
    d.rules = kFPModuleRulesTimedInfo;
    d.ruleCount = kFPModuleRuleCount;
    return d;
}
constexpr uint32_t kPureSlots = DEVICE_INFO | CLEAR_COS | TO_LOADER | PASS_THROUGH | PASS_THROUGH_EX | USB_SUSPEND;
}  // namespace

const FPModuleFamilyDesc kWBFMOCFPModulePureFamily =
    mocFamily("WBFMOCFPModulePure", kPureSlots, FPModuleStartUp::None);
const FPModuleFamilyDesc kWBFMOCFPModuleFamily =
    mocFamily("WBFMOCFPModule", kPureSlots | FORMAT | SIGN | SET_KEY | IMPORT_KEY, FPModuleStartUp::Full);

uint32_t SModule_Exchange(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx,
                          const CmdCryptParam* crypt, uint8_t cmd, const uint8_t* data, size_t len,
                          CmdSet_SModule& answer, bool resetAnswer) {
    ProtocalParam_WBFKey param;
    CmdSet_SModule command;
    // Composing comes first, so a command that cannot be built returns before the answer buffer is
    // touched.
    uint32_t rv = command.compose(cmd, data, len);
    if (rv != COSRet::OK) return rv;
    if (resetAnswer) {
        rv = answer.resetInData();
        if (rv != COSRet::OK) return rv;
    }
    // A transport failure returns the binding's own code. Only a completed exchange reaches the
    // status-byte mapping below.
    rv = binding->sendCommand(handle, ctx, crypt, nullptr, &param, &command, &answer);
    if (rv != COSRet::OK) return rv;
    return RecvParser_SModule::receiveData2COSRet(answer.m_status);
}

uint32_t SModule_PassThrough(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx,
                             _COSAPI_CMDSET_TYPE type, const uint8_t* in, size_t inLen, uint8_t* out,
                             size_t* ioOutLen) {
    return FPModule_PassThrough(binding, handle, ctx, type, in, inLen, out, ioOutLen);
}

DevAPI_WBFMOCFPModulePure::DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey* binding)
    : DevAPI_WBFMOCFPModulePure(binding, 1) {}

// The public Pure constructors always pass COS type 0 with the Pure descriptor.
DevAPI_WBFMOCFPModulePure::DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey* binding, unsigned char waitToLoaderAnswer)
    : DevAPI_WBFMOCFPModulePure(binding, kWBFMOCFPModulePureFamily, 0, waitToLoaderAnswer) {}

DevAPI_WBFMOCFPModulePure::DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey* binding, const FPModuleFamilyDesc& desc,
                                                     _COSAPI_COSTYPE cosType, unsigned char waitToLoaderAnswer)
    : DevAPI_FPModuleFamily<BaseAPIEx_WBFKey>(binding, desc, cosType, waitToLoaderAnswer) {}

DevAPI_WBFMOCFPModule::DevAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* binding, _COSAPI_COSTYPE cosType)
    : DevAPI_WBFMOCFPModule(binding, cosType, 1) {}

// The full class keeps the caller's COS type and swaps in the full descriptor.
DevAPI_WBFMOCFPModule::DevAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* binding, _COSAPI_COSTYPE cosType,
                                             unsigned char waitToLoaderAnswer)
    : DevAPI_WBFMOCFPModulePure(binding, kWBFMOCFPModuleFamily, cosType, waitToLoaderAnswer) {}
