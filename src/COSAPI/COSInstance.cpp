/*
 * Holds one connection's objects and destroys them. The constructor copies the pointers out of a
 * COSApiSet. The destructor moves them back into a set and hands that set to COSApiSet_Delete,
 * which fixes the deletion order.
 */
#include "COSInstance.h"

#include <utility>

#include "BaseAPIEx.h"

namespace {
// Deleting NULL does nothing, so absent kinds are skipped, and the clearing makes a repeated call
// on the same set harmless.
template <class T>
void deleteAndClear(T*& p) {
    delete p;
    p = nullptr;
}
}  // namespace

// An API kind added to COSApiSet must be added here too, or its object is never deleted.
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

// The set is left unchanged, so the caller must not delete through it afterwards, or each object
// is deleted twice.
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
    // Clear the members first: a destructor that looks back into the bundle
    // never finds an object that is already gone.
    COSApiSet s;
    s.baseAPI = std::exchange(m_baseAPI, nullptr);
    s.ewalletAPI = std::exchange(m_ewalletAPI, nullptr);
    s.fpAPI = std::exchange(m_fpAPI, nullptr);
    s.authAPI = std::exchange(m_authAPI, nullptr);
    s.devAPI = std::exchange(m_devAPI, nullptr);
    s.skfAPI = std::exchange(m_skfAPI, nullptr);
    s.diskAPI = std::exchange(m_diskAPI, nullptr);
    s.testAPI = std::exchange(m_testAPI, nullptr);
    s.readerAPI = std::exchange(m_readerAPI, nullptr);
    s.rtqmAPI = std::exchange(m_rtqmAPI, nullptr);
    s.taxAPI = std::exchange(m_taxAPI, nullptr);
    s.printerAPI = std::exchange(m_printerAPI, nullptr);
    s.hlnvAPI = std::exchange(m_hlnvAPI, nullptr);
    s.spiAPI = std::exchange(m_spiAPI, nullptr);
    // The order of the exchanges above does not matter; only COSApiSet_Delete sets the deletion
    // order.
    COSApiSet_Delete(s);
}
