/*
 * Builds a COSInstance for a COS type in two steps: getCommonCore looks up the type's registry row
 * and the maker for that row's core and constructs the core, then buildCOSInstance asks the core
 * for each API object in turn and moves the whole set into a new COSInstance. buildCOSInstance
 * deletes the core on every path, success or failure. On failure it releases the collected set and
 * leaves *out NULL. releaseCOSInstance is the matching delete.
 */
#include "COSFactory.h"

#include <new>

#include "BaseAPIEx.h"
#include "COSRegistry.h"

uint32_t COSFactory::getCommonCore(_COSAPI_COSTYPE cosType, CommonCore** out) {
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    const CosRow* row = COSRegistry::findRow(cosType);
    if (row == nullptr) return COSRet::NOT_SUPPORTED;
    const CoreMaker* maker = COSRegistry::findMaker(row->core);
    if (maker == nullptr) return COSRet::NOT_SUPPORTED;  // classes of the row not built
    CommonCore* core = nullptr;
    try {
        // A bad_alloc from the maker and a NULL result both become HOST_MEMORY, and *out is left
        // untouched.
        core = maker->make(cosType, row->nargs, row->args);
    } catch (const std::bad_alloc&) {
        return COSRet::HOST_MEMORY;
    }
    if (core == nullptr) return COSRet::HOST_MEMORY;
    *out = core;
    return COSRet::OK;
}

uint32_t COSFactory::getCOSInstance(void* /*devHandle*/, _COSAPI_COSTYPE cosType, COSInstance** out) {
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    *out = nullptr;
    CommonCore* core = nullptr;
    uint32_t rv = getCommonCore(cosType, &core);
    if (rv != COSRet::OK) return rv;
    return buildCOSInstance(core, out);
}

uint32_t COSFactory::buildCOSInstance(CommonCore* core, COSInstance** out) {
    // The core is deleted even on bad arguments. Once a caller hands a core in, it never keeps
    // ownership of it.
    if (out == nullptr || core == nullptr) {
        delete core;
        return COSRet::ARGUMENTBAD;
    }
    *out = nullptr;
    COSApiSet set;
    uint32_t rv = COSRet::OK;
    try {
        // The getters run in a fixed order and stop at the first failure, so members of set after
        // that point keep their default values.
        rv = core->getBaseAPI(&set.baseAPI);
        if (rv == COSRet::OK) rv = core->getEWalletAPI(&set.ewalletAPI);
        if (rv == COSRet::OK) rv = core->getFPAPI(&set.fpAPI);
        if (rv == COSRet::OK) rv = core->getAuthAPI(&set.authAPI);
        if (rv == COSRet::OK) rv = core->getDevAPI(&set.devAPI);
        if (rv == COSRet::OK) rv = core->getSKFAPI(&set.skfAPI);
        if (rv == COSRet::OK) rv = core->getDiskAPI(&set.diskAPI);
        if (rv == COSRet::OK) rv = core->getTestAPI(&set.testAPI);
        if (rv == COSRet::OK) rv = core->getReaderAPI(&set.readerAPI);
        if (rv == COSRet::OK) rv = core->getRTQMAPI(&set.rtqmAPI);
        if (rv == COSRet::OK) rv = core->getTaxAPI(&set.taxAPI);
        if (rv == COSRet::OK) rv = core->getPrinterAPI(&set.printerAPI);
        if (rv == COSRet::OK) rv = core->getHLNVAPI(&set.hlnvAPI);
        if (rv == COSRet::OK) rv = core->getSPIAPI(&set.spiAPI);
        if (rv == COSRet::OK) {
            *out = new COSInstance(set);
            // Reset so the failure path below cannot release objects the instance now holds. If
            // the new throws, set still owns everything and is released there.
            set = COSApiSet();  // owned by the bundle now
        }
    } catch (const std::bad_alloc&) {
        rv = COSRet::HOST_MEMORY;
    }
    // The Core never deletes the binding, so it can go first.
    delete core;
    if (rv != COSRet::OK) {
        COSApiSet_Delete(set);
        *out = nullptr;
    }
    return rv;
}

uint32_t COSFactory::releaseCOSInstance(COSInstance* instance) {
    // Deleting NULL does nothing, so the result is always OK.
    delete instance;
    return COSRet::OK;
}
