// The table-driven registry engine. The Cores differ only in data: which
// binding they make (with its constructor argument and setter), which API
// kinds they offer with which constructor arguments, and a few own fields.
// FamilyCore<B> implements the getter contract once for a binding type B;
// each named Core is a FamilyCore with its family's descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "BaseAPIEx.h"
#include "CommonCore.h"

// Every own field of the Cores, with the values of the one-argument
// constructor. Each Core reads the fields its family uses.
struct CoreArgs {
    uint64_t m_sleepAfterMs = 0;       // binding's pause after each transfer
    uint8_t m_waitToLoaderAnswer = 1;  // device API waits for the to-loader answer
    uint8_t m_waitInterrupt = 0;       // binding reads the interrupt pipe before an answer
    uint8_t m_fpApiFlag = 0;           // handed to some fingerprint APIs
    uint8_t m_forceAckReport = 0;      // HID: use the one-byte binding constructor
    uint8_t m_ackReport = 0;           // HID: acknowledgement report forced on every command
    uint8_t m_lowPowerPrefix = 0;      // serial: wake-up prefix
    uint8_t m_useCrypt = 0;            // disk APIs send through the binding's channel key
};

// Makes an API object of interface I over binding B.
template <class B, class I>
using ApiMaker = I* (*)(B* binding, uint32_t cosType, const CoreArgs& args);

// Descriptor of one Core family. A null maker means the kind is absent.
template <class B>
struct FamilyTraits {
    const char* name;
    CoreArgs oneArgDefaults;
    // Fills the fields of the positional constructor from a factory row's
    // arguments; false when the count does not fit. Null: one-argument form only.
    bool (*applyPositional)(CoreArgs& args, size_t n, const uint64_t* values);
    B* (*makeBinding)(const CoreArgs& args);  // constructor plus setter
    ApiMaker<B, FPAPI> makeFP;
    ApiMaker<B, AuthAPI> makeAuth;
    ApiMaker<B, DevAPI> makeDev;  // every Core offers a device API
    ApiMaker<B, SKFAPI> makeSKF;
    ApiMaker<B, DiskAPI> makeDisk;
    ApiMaker<B, TestAPI> makeTest;
    ApiMaker<B, ReaderAPI> makeReader;
    ApiMaker<B, RTQMAPI> makeRTQM;
    ApiMaker<B, TaxAPI> makeTax;
    ApiMaker<B, PrinterAPI> makePrinter;
    ApiMaker<B, HLNVAPI> makeHLNV;
    ApiMaker<B, SPIAPI> makeSPI;
    // The family has no one-argument constructor: a row must give the fields.
    bool positionalOnly = false;
};

// Constructor shapes of the API classes (arguments after the binding).
template <class B>
struct ApiShape {
    template <class I, class T>
    static I* plain(B* b, uint32_t, const CoreArgs&) {
        return new T(b);
    }
    template <class I, class T>
    static I* cos(B* b, uint32_t cosType, const CoreArgs&) {
        return new T(b, cosType);
    }
    template <class I, class T>
    static I* cosWait(B* b, uint32_t cosType, const CoreArgs& a) {
        return new T(b, cosType, a.m_waitToLoaderAnswer);
    }
    template <class I, class T>
    static I* fpApiFlag(B* b, uint32_t, const CoreArgs& a) {
        return new T(b, a.m_fpApiFlag);
    }
    template <class I, class T>
    static I* useCrypt(B* b, uint32_t, const CoreArgs& a) {
        return new T(b, a.m_useCrypt != 0);
    }
};

// A binding made with its plain constructor (no Core argument reaches it).
template <class B>
B* makePlainBinding(const CoreArgs&) {
    return new B();
}

// A family with the one-argument constructor only and the plain binding;
// the caller adds the API makers.
template <class B>
constexpr FamilyTraits<B> plainBindingTraits(const char* name) {
    FamilyTraits<B> s{};
    s.name = name;
    s.oneArgDefaults = CoreArgs{};
    s.applyPositional = nullptr;
    s.makeBinding = &makePlainBinding<B>;
    return s;
}

// The same, offering the device API `Dev` alone.
template <class B, class Dev>
constexpr FamilyTraits<B> devOnlyTraits(const char* name) {
    FamilyTraits<B> s = plainBindingTraits<B>(name);
    s.makeDev = &ApiShape<B>::template plain<DevAPI, Dev>;
    return s;
}

template <class B>
class FamilyCore : public CommonCore {
public:
    FamilyCore(const FamilyTraits<B>& desc, _COSAPI_COSTYPE cosType, const CoreArgs& args)
        : CommonCore(cosType), m_traits(desc), m_args(args) {}

    const FamilyTraits<B>& desc() const { return m_traits; }
    const CoreArgs& args() const { return m_args; }

    uint32_t getUserBaseAPI(BaseAPIEx** out) override {
        if (out == nullptr) return COSRet::ARGUMENTBAD;
        B* made = nullptr;
        try {
            made = m_traits.makeBinding(m_args);
        } catch (const std::bad_alloc&) {
            return COSRet::HOST_MEMORY;
        }
        if (made == nullptr) return COSRet::HOST_MEMORY;
        *out = made;
        return COSRet::OK;
    }

    uint32_t getFPAPI(FPAPI** out) override { return getApi(out, m_traits.makeFP); }
    uint32_t getAuthAPI(AuthAPI** out) override { return getApi(out, m_traits.makeAuth); }
    uint32_t getDevAPI(DevAPI** out) override { return getApi(out, m_traits.makeDev); }
    uint32_t getSKFAPI(SKFAPI** out) override { return getApi(out, m_traits.makeSKF); }
    uint32_t getDiskAPI(DiskAPI** out) override { return getApi(out, m_traits.makeDisk); }
    uint32_t getTestAPI(TestAPI** out) override { return getApi(out, m_traits.makeTest); }
    uint32_t getReaderAPI(ReaderAPI** out) override { return getApi(out, m_traits.makeReader); }
    uint32_t getRTQMAPI(RTQMAPI** out) override { return getApi(out, m_traits.makeRTQM); }
    uint32_t getTaxAPI(TaxAPI** out) override { return getApi(out, m_traits.makeTax); }
    uint32_t getPrinterAPI(PrinterAPI** out) override { return getApi(out, m_traits.makePrinter); }
    uint32_t getHLNVAPI(HLNVAPI** out) override { return getApi(out, m_traits.makeHLNV); }
    uint32_t getSPIAPI(SPIAPI** out) override { return getApi(out, m_traits.makeSPI); }

private:
    // The getter contract: NULL out gives ARGUMENTBAD before anything is made;
    // an absent kind gives NULL and success; when the binding cannot be had,
    // an object already in *out is deleted and *out NULLed.
    template <class I>
    uint32_t getApi(I** out, ApiMaker<B, I> make) {
        if (out == nullptr) return COSRet::ARGUMENTBAD;
        if (make == nullptr) return getNullAPI(out);
        BaseAPIEx* base = nullptr;
        uint32_t rv = getBaseAPI(&base);
        if (rv != COSRet::OK) {
            delete *out;
            *out = nullptr;
            return rv;
        }
        I* made = nullptr;
        try {
            made = make(static_cast<B*>(base), cosType, m_args);
        } catch (const std::bad_alloc&) {
            return COSRet::HOST_MEMORY;
        }
        if (made == nullptr) return COSRet::HOST_MEMORY;
        *out = made;
        return COSRet::OK;
    }

    const FamilyTraits<B>& m_traits;
    CoreArgs m_args;
};

// Declares a named Core of a family (TRAITS: its FamilyTraits). The one-argument
// constructor takes the family's defaults, the second form the fields a
// factory row gives.
#define VX_CORE(NAME, BINDING, TRAITS)                                                                        \
    class NAME final : public FamilyCore<BINDING> {                                                         \
    public:                                                                                                 \
        explicit NAME(_COSAPI_COSTYPE cosType) : FamilyCore<BINDING>(TRAITS, cosType, TRAITS.oneArgDefaults) {} \
        NAME(_COSAPI_COSTYPE cosType, const CoreArgs& args) : FamilyCore<BINDING>(TRAITS, cosType, args) {}   \
        static const FamilyTraits<BINDING>& familyTraits() { return TRAITS; }                                     \
    }

// One factory row: the Core class by name and the arguments its constructor
// takes after the COS type (none: the one-argument constructor).
struct CosRow {
    uint8_t cosType;
    const char* core;
    uint8_t nargs;
    uint64_t args[3];
};

// A Core class that is built: makes it for a row.
struct CoreMaker {
    const char* core;
    CommonCore* (*make)(_COSAPI_COSTYPE cosType, size_t nargs, const uint64_t* args);
};

// Makes Core C from a row's arguments (NULL when they do not fit its
// constructors, or when its family lacks the binding or the device API that
// every Core makes).
template <class C>
CommonCore* makeCore(_COSAPI_COSTYPE cosType, size_t nargs, const uint64_t* args) {
    const auto& desc = C::familyTraits();
    if (desc.makeBinding == nullptr || desc.makeDev == nullptr) return nullptr;
    if (nargs == 0 && desc.positionalOnly) return nullptr;
    CoreArgs a = desc.oneArgDefaults;
    if (nargs > 0 && (desc.applyPositional == nullptr || !desc.applyPositional(a, nargs, args))) return nullptr;
    return new (std::nothrow) C(cosType, a);
}

namespace COSRegistry {
// Every factory row, in COS-type order (built or not).
const CosRow* rows(size_t* count);
// The row of a COS type, or NULL.
const CosRow* findRow(_COSAPI_COSTYPE cosType);
// The maker of a Core class that is built, or NULL while its classes are not.
const CoreMaker* findMaker(const char* core);
}  // namespace COSRegistry
