// Linked into every driver test program: each connection the driver opens
// gets exchange time-outs scaled to the emulated module, which answers at
// once or not at all. A lost answer then costs the test a second instead of
// the binding's 30 s default, and the driver's recovery paths (reconnect,
// restart, give up) run as they would on a real module, only sooner.
#include "BaseAPIEx_WBFKey.h"
#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSInstance.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "FingerDevice.h"

namespace {

// Long enough for a sanitized build on a loaded machine to answer, short
// enough that a test that loses a few answers stays quick.
constexpr uint64_t kExchangeTimeoutMs = 1000;
constexpr uint64_t kStateTimeoutMs = 500;

void shortenExchanges(_COSAPIContext* connection) {
    if (connection == nullptr || connection->instance == nullptr) return;
    if (auto* binding = dynamic_cast<BaseAPIEx_WBFKey*>(connection->instance->m_baseAPI))
        binding->set_default_timeout(kExchangeTimeoutMs);
    if (auto* fp = dynamic_cast<FPAPI_WBFMOCFPModule*>(connection->instance->m_fpAPI))
        fp->setExchangeTimeouts(kStateTimeoutMs, FPAPI_WBFMOCFPModule::CANCEL_TIMEOUT_MS);
}

const bool g_installed = [] {
    FingerDevice::setConnectionHook(shortenExchanges);
    return true;
}();

}  // namespace
