#include "COSInstance.h"

#include "BaseAPIEx.h"

namespace {
template <class T>
void deleteAndClear(T*& p) {
    delete p;
    p = nullptr;
}
}  // namespace

void COSApiSet_Delete(COSApiSet& s) {
    deleteAndClear(s.fpAPI);
    deleteAndClear(s.ewalletAPI);
    deleteAndClear(s.authAPI);
    deleteAndClear(s.skfAPI);
    deleteAndClear(s.diskAPI);
    deleteAndClear(s.testAPI);
    deleteAndClear(s.readerAPI);
    deleteAndClear(s.rtqmAPI);
    deleteAndClear(s.taxAPI);
    deleteAndClear(s.printerAPI);
    deleteAndClear(s.hlnvAPI);
    deleteAndClear(s.spiAPI);
    deleteAndClear(s.devAPI);
    deleteAndClear(s.baseAPI);
}

COSInstance::COSInstance(const COSApiSet& s)
    : m_baseAPI(s.baseAPI),
      m_ewalletAPI(s.ewalletAPI),
      m_fpAPI(s.fpAPI),
      m_authAPI(s.authAPI),
      m_devAPI(s.devAPI),
      m_skfAPI(s.skfAPI),
      m_diskAPI(s.diskAPI),
      m_testAPI(s.testAPI),
      m_readerAPI(s.readerAPI),
      m_rtqmAPI(s.rtqmAPI),
      m_taxAPI(s.taxAPI),
      m_printerAPI(s.printerAPI),
      m_hlnvAPI(s.hlnvAPI),
      m_spiAPI(s.spiAPI) {}

COSInstance::~COSInstance() {
    COSApiSet s;
    s.baseAPI = m_baseAPI;
    s.ewalletAPI = m_ewalletAPI;
    s.fpAPI = m_fpAPI;
    s.authAPI = m_authAPI;
    s.devAPI = m_devAPI;
    s.skfAPI = m_skfAPI;
    s.diskAPI = m_diskAPI;
    s.testAPI = m_testAPI;
    s.readerAPI = m_readerAPI;
    s.rtqmAPI = m_rtqmAPI;
    s.taxAPI = m_taxAPI;
    s.printerAPI = m_printerAPI;
    s.hlnvAPI = m_hlnvAPI;
    s.spiAPI = m_spiAPI;
    // Clear the members first: a destructor that looks back into the bundle
    // never finds an object that is already gone.
    m_baseAPI = nullptr;
    m_ewalletAPI = nullptr;
    m_fpAPI = nullptr;
    m_authAPI = nullptr;
    m_devAPI = nullptr;
    m_skfAPI = nullptr;
    m_diskAPI = nullptr;
    m_testAPI = nullptr;
    m_readerAPI = nullptr;
    m_rtqmAPI = nullptr;
    m_taxAPI = nullptr;
    m_printerAPI = nullptr;
    m_hlnvAPI = nullptr;
    m_spiAPI = nullptr;
    COSApiSet_Delete(s);
}
