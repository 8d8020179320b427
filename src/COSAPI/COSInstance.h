// The bundle of one connection: its binding and one object per API kind the
// device kind offers (NULL where it offers none). It owns all of them; the API
// objects borrow the binding.
#pragma once

#include "CommonCore.h"

// The objects of one bundle, by name (so that no two can be swapped by
// argument position), in member order.
struct COSApiSet {
    BaseAPIEx* baseAPI = nullptr;
    EWalletAPI* ewalletAPI = nullptr;
    FPAPI* fpAPI = nullptr;
    AuthAPI* authAPI = nullptr;
    DevAPI* devAPI = nullptr;
    SKFAPI* skfAPI = nullptr;
    DiskAPI* diskAPI = nullptr;
    TestAPI* testAPI = nullptr;
    ReaderAPI* readerAPI = nullptr;
    RTQMAPI* rtqmAPI = nullptr;
    TaxAPI* taxAPI = nullptr;
    PrinterAPI* printerAPI = nullptr;
    HLNVAPI* hlnvAPI = nullptr;
    SPIAPI* spiAPI = nullptr;
};

// Deletes every object of the set and NULLs its pointer. The fingerprint
// object goes first (its destructor may join a worker that still sends through
// the binding), then the other API objects, then the device object (which owns
// the feature decoder the binding points at), and the binding last.
void COSApiSet_Delete(COSApiSet& set);

class COSInstance {
public:
    // Takes ownership of every object of the set.
    explicit COSInstance(const COSApiSet& set);
    ~COSInstance();
    COSInstance(const COSInstance&) = delete;
    COSInstance& operator=(const COSInstance&) = delete;

    BaseAPIEx* m_baseAPI;
    EWalletAPI* m_ewalletAPI;
    FPAPI* m_fpAPI;
    AuthAPI* m_authAPI;
    DevAPI* m_devAPI;
    SKFAPI* m_skfAPI;
    DiskAPI* m_diskAPI;
    TestAPI* m_testAPI;
    ReaderAPI* m_readerAPI;
    RTQMAPI* m_rtqmAPI;
    TaxAPI* m_taxAPI;
    PrinterAPI* m_printerAPI;
    HLNVAPI* m_hlnvAPI;
    SPIAPI* m_spiAPI;
};
