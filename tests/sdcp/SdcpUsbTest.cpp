// The SDCP operations through COSAPI_SDCP_* against the emulated
// secure-connection module (profile usb-moc-secure) behind the real libusb
// on a umockdev testbed: connect-answer bounds, the device record and its CA
// certificates, the calls that need a connection, the secure list, the
// scrambled connect answer, and the connect refused without CA certificates.
// The program carries the build tree's test CA (sdcp_test_ca); the expected
// certificates are read from its files.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "COSAPI.h"
#include "FPAPI_WBFMOCSecureFPModule.h"
#include "FpProfiles.h"
#include "SdcpCa.h"
#include "VendorConstants.h"
#include "emulator/FpModuleUsbAdapter.h"
#include "harness/RigChecks.h"
#include "harness/UsbEmulation.h"
#include "util/LogCapture.h"

namespace {

using fpemu::Bytes;

constexpr uint16_t kProductId = 0x8020;  // device type 106
// Written into the matching enumerated element's type before COSAPI_Connect, so the connection is
// made with this value rather than the one enumeration reported.
constexpr uint32_t kCos = 226;
// The seed the emulator scrambles the connect answer with in ScrambledConnectAnswer; the
// environment value set there is these same eight bytes written in hex.
const Bytes kTestSeed = {0x5E, 0xED, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, which the
// empty() assertions in the tests catch before any certificate is compared.
Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A null blob and a blob with null data both give an empty vector, so an expectation on an absent
// record field compares against empty instead of dereferencing null.
Bytes blobBytes(const _COSAPI_DATA_BLOB* b) {
    return b == nullptr || b->data == nullptr ? Bytes() : Bytes(b->data, b->data + b->len);
}

// Owns a library data blob set to the given bytes for one scope; code that hands p to a call that
// may replace or free it sets p to null first, so the destructor does not free it a second time.
struct Blob {
    _COSAPI_DATA_BLOB* p = nullptr;
    explicit Blob(const Bytes& b) {
        COSAPI_DataBlob_New(&p);
        COSAPI_DataBlob_Set(p, b.data(), b.size());
    }
    ~Blob() {
        if (p != nullptr) COSAPI_DataBlob_Free(&p);
    }
};

class SdcpUsb : public ::testing::Test {
protected:
    // Enumerates twice, first with a null array to learn the count and then into a vector of that
    // size. It connects only the element whose name equals the emulated device's path, stopping at
    // the first connection. Every test then starts from the default connect answer: field A and
    // the test CA's device certificate.
    void SetUp() override {
        SKIP_WITHOUT_UMOCKDEV();
        // Cleared here and in TearDown so a seed set by one test cannot carry into the next.
        unsetenv("COSAPI_SDCP_SEED");
        usb = std::make_unique<usbemu::UsbEmulation>();
        device = &usb->add(fpemu::fpModuleUsbDesc(kMakerUsbVendorId, kProductId), &peer);
        peer.attach(*device);
        size_t count = 0;
        ASSERT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &count), 0u);
        std::vector<_COSAPI_ENUM_ELEMENT> all(count);
        ASSERT_EQ(COSAPI_EnumDevice(nullptr, all.data(), &count), 0u);
        for (size_t i = 0; i < count && conn == nullptr; ++i) {
            if (device->path() != all[i].name) continue;
            _COSAPI_ENUM_ELEMENT e = all[i];
            e.type = kCos;
            ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
        }
        // Fails the test when no enumerated element matched the emulated device's path.
        ASSERT_NE(conn, nullptr);
        setConnectAnswer(fpemu::sdcpConnectAnswer(fieldA, deviceCert));
    }
    void TearDown() override {
        // Disconnects while the emulated device still exists, since usb.reset() right after tears
        // the device down.
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
        usb.reset();
        unsetenv("COSAPI_SDCP_SEED");
    }

    // Replaces the bytes the emulated module answers the SDCP connect with; every later connect
    // sees the new answer.
    void setConnectAnswer(const Bytes& answer) {
        mod.sdcp->with([&](fpemu::SdcpAnswers& a) { a.connect = answer; });
    }
    // One secure connect with the fixed host1 and host2 values; the host object is freed whatever
    // the result, and the caller owns any device record left in out.
    uint32_t connect(_COSAPI_SDCP_Handshake_Device** out) {
        _COSAPI_SDCP_Handshake_Host* host = nullptr;
        EXPECT_EQ(COSAPI_SDCP_Handshake_Host_New(host1.data(), host1.size(), host2.data(), host2.size(), &host), 0u);
        const uint32_t rv = COSAPI_SDCP_ConnectSecure(conn, nullptr, host, out);
        COSAPI_SDCP_Handshake_Host_Free(&host);
        return rv;
    }
    uint32_t connectAndFree() {
        _COSAPI_SDCP_Handshake_Device* d = nullptr;
        const uint32_t rv = connect(&d);
        if (d != nullptr) COSAPI_SDCP_Handshake_Device_Free(&d);
        return rv;
    }
    // Serves as the probe for whether a secure connect has succeeded: before one, or after a
    // refused one, it returns DEV_STATE_INVALID. When a record comes back, its item must be 32
    // bytes of 0x52, the answer the emulated module gives to a reconnect.
    uint32_t reconnect() {
        _COSAPI_SDCP_Reconnect_Host* h = nullptr;
        const Bytes r(32, 0x72);
        EXPECT_EQ(COSAPI_SDCP_Reconnect_Host_New(r.data(), r.size(), &h), 0u);
        _COSAPI_SDCP_Reconnect_Device* d = nullptr;
        const uint32_t rv = COSAPI_SDCP_ReonnectSecure(conn, nullptr, h, &d);
        if (d != nullptr) {
            EXPECT_EQ(blobBytes(d->deviceItem), Bytes(32, 0x52));
            COSAPI_SDCP_Reconnect_Device_Free(&d);
        }
        COSAPI_SDCP_Reconnect_Host_Free(&h);
        return rv;
    }
    // Checks a whole record: the two variable fields against a and b, the CA certificates against
    // the test CA's intermediate and root files, and the six other fields against the emulator's
    // fixed fields 0 to 5 in the order listed. The empty() assertions stop the test when a CA file
    // was unreadable, where two empty vectors would otherwise compare equal.
    void expectRecord(const _COSAPI_SDCP_Handshake_Device* d, const Bytes& a, const Bytes& b) {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(blobBytes(d->deviceItem1), a);
        EXPECT_EQ(blobBytes(d->deviceItem2), b);
        ASSERT_FALSE(caIntermediate.empty());
        ASSERT_FALSE(caRoot.empty());
        EXPECT_EQ(blobBytes(d->caCert1), caIntermediate);
        EXPECT_EQ(blobBytes(d->caCert2), caRoot);
        const _COSAPI_DATA_BLOB* fixed[] = {d->publicKey1, d->publicKey2, d->hash,
                                            d->signature1, d->signature2, d->finalItem};
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(blobBytes(fixed[i]), fpemu::sdcpFixedField(i)) << i;
    }
    // Number of SDCP commands the emulated module has received so far; a count that does not
    // change shows that a refused call sent nothing.
    size_t sdcpRequests() { return mod.sdcp->requests().size(); }

    // The connect request carries host1 followed directly by host2, 97 bytes, as checked at the
    // end of ConnectAnswerLengthBounds.
    const Bytes host1 = Bytes(32, 0x11);
    const Bytes host2 = Bytes(65, 0x22);
    const Bytes fieldA = Bytes(32, 0x41);
    // Read when the fixture is constructed, before SetUp; empty if the file is missing.
    const Bytes deviceCert = readFile(std::string(SDCP_TEST_CA_DIR) + "/device.der");
    const Bytes caIntermediate = readFile(std::string(SDCP_TEST_CA_DIR) + "/inter.der");
    const Bytes caRoot = readFile(std::string(SDCP_TEST_CA_DIR) + "/root.der");
    fpemu::FamilyModule mod{fpemu::ModuleFamily::UsbMocSecure};
    fpemu::FpModuleUsbPeer peer{mod.emu};
    std::unique_ptr<usbemu::UsbEmulation> usb;
    usbemu::EmulatedUsbDevice* device = nullptr;
    // Null until SetUp connects; TearDown disconnects only a non-null one.
    _COSAPIContext* conn = nullptr;
};

TEST_F(SdcpUsb, ConnectAnswerLengthBounds) {
    const Bytes b(500, 0x42);
    // The third argument of sdcpConnectAnswer lengthens the answer; with a 500-byte field B it
    // comes to 900 bytes, which the assertion confirms.
    const Bytes full = fpemu::sdcpConnectAnswer(fieldA, b, 43);  // 900 bytes
    ASSERT_EQ(full.size(), 900u);
    struct Case {
        size_t len;
        uint32_t want;
    };
    // 856 bytes is one short of the 857 the parse needs for a 32-byte field A and a 500-byte field
    // B, so it is refused. 857 and the full 900 both give a complete record, so bytes past 857 are
    // accepted.
    for (const Case c : {Case{856, COSRet::RECEIVE_DATA_INVALID}, Case{857, 0u}, Case{900, 0u}}) {
        SCOPED_TRACE(c.len);
        setConnectAnswer(Bytes(full.begin(), full.begin() + c.len));
        _COSAPI_SDCP_Handshake_Device* d = nullptr;
        ASSERT_EQ(connect(&d), c.want);
        if (c.want != 0) {
            EXPECT_EQ(d, nullptr);
            // A refused answer leaves no secure connection behind, so the reconnect is still
            // refused.
            EXPECT_EQ(reconnect(), COSRet::DEV_STATE_INVALID);
            continue;
        }
        expectRecord(d, fieldA, b);
        COSAPI_SDCP_Handshake_Device_Free(&d);
    }
    // Every connect here sends the same host values, so the first request stands for all of them.
    const auto reqs = mod.sdcp->requests();
    ASSERT_FALSE(reqs.empty());
    Bytes sent = host1;
    sent.insert(sent.end(), host2.begin(), host2.end());
    EXPECT_EQ(reqs.front().cmd, fpemu::kCmdSdcpConnect);
    EXPECT_EQ(reqs.front().data, sent);
}

// Field B is the device certificate of the test CA: it verifies against the
// two certificates of the record, checked here with OpenSSL directly.
TEST_F(SdcpUsb, FieldBVerifiesAgainstTheEmbeddedCertificates) {
    // Without device.der there would be no certificate for the chain check below.
    ASSERT_FALSE(deviceCert.empty());
    _COSAPI_SDCP_Handshake_Device* d = nullptr;
    ASSERT_EQ(connect(&d), 0u);
    expectRecord(d, fieldA, deviceCert);
    // Parses a blob's DER bytes into a new X509 that the caller frees, or null if they are not a
    // certificate. p is a local copy, so d2i_X509 advancing it leaves the blob's pointer
    // untouched.
    auto der = [](const _COSAPI_DATA_BLOB* b) {
        const unsigned char* p = b->data;
        return d2i_X509(nullptr, &p, static_cast<long>(b->len));
    };
    X509* leaf = der(d->deviceItem2);
    X509* inter = der(d->caCert1);
    X509* root = der(d->caCert2);
    ASSERT_TRUE(leaf && inter && root);
    // Only the root is trusted, and the intermediate is supplied as untrusted chain material.
    // Success therefore shows field B chains to the record's root through the record's
    // intermediate.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, inter);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(ctx, store, leaf, chain), 1);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    // sk_X509_free frees only the stack and not the certificates pushed onto it, so inter is freed
    // on its own below.
    sk_X509_free(chain);
    X509_STORE_free(store);
    X509_free(leaf);
    X509_free(inter);
    X509_free(root);
    COSAPI_SDCP_Handshake_Device_Free(&d);
}

// A library without CA certificates (a build configured without them; here
// the test seam stands for one) refuses the connect before anything is sent,
// with an error record that names the two settings, and stays unconnected.
TEST_F(SdcpUsb, ConnectWithoutCaCertificatesIsRefusedBeforeAnythingIsSent) {
    logcapture::LogCapture log;
    ASSERT_TRUE(log.ok());
    // Discards the records captured before the connect, so the next take() holds only those of the
    // refused connect.
    log.take();
    const SdcpCaCertificates none{nullptr, 0, nullptr, 0};
    // setForTesting returns the set it replaces. That set is restored right after the connect,
    // before the expectations, so the later connect uses the test CA again.
    const SdcpCaCertificates* testCa = sdcpca::setForTesting(&none);
    ASSERT_NE(testCa, nullptr) << "the program does not carry the test CA";
    _COSAPI_SDCP_Handshake_Device* d = nullptr;
    const uint32_t rv = connect(&d);
    const auto records = log.take();
    sdcpca::setForTesting(testCa);
    EXPECT_EQ(rv, COSRet::CERT_NOT_FOUND);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(sdcpRequests(), 0u);
    EXPECT_EQ(reconnect(), COSRet::DEV_STATE_INVALID);
    size_t errors = 0;
    for (const std::string& raw : records) {
        const logcapture::Record r = logcapture::Parse(raw);
        // The low three bits of the priority are the syslog severity. Records that fail to parse
        // or have any other severity are not counted.
        if (!r.ok || (r.priority & 7) != 3) continue;  // LOG_ERR
        ++errors;
        EXPECT_NE(r.message.find("COS_SDCP_CA_INTERMEDIATE"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("COS_SDCP_CA_ROOT"), std::string::npos) << r.message;
    }
    EXPECT_EQ(errors, 1u) << "error records of the refused connect";

    // With the certificates back, the same module connects.
    EXPECT_EQ(connectAndFree(), 0u);
    // Exactly one request: the refused connect sent none, so this count is the successful connect
    // alone.
    EXPECT_EQ(sdcpRequests(), 1u);
}

// Each pair leaves one field empty. Either way the connect is refused with ARGUMENTBAD, no record
// is returned, and the module stays unconnected.
TEST_F(SdcpUsb, EmptyFieldAOrBIsRefusedAndLeavesItUnconnected) {
    for (const auto& ab : {std::make_pair(Bytes(), deviceCert), std::make_pair(fieldA, Bytes())}) {
        setConnectAnswer(fpemu::sdcpConnectAnswer(ab.first, ab.second));
        _COSAPI_SDCP_Handshake_Device* d = nullptr;
        EXPECT_EQ(connect(&d), COSRet::ARGUMENTBAD);
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(reconnect(), COSRet::DEV_STATE_INVALID);
    }
}

TEST_F(SdcpUsb, CallsThatNeedAConnectionSendNothingBeforeIt) {
    Blob in(Bytes(16, 0x33));
    _COSAPI_DATA_BLOB* out = nullptr;
    _COSAPI_DATA_BLOB* out2 = nullptr;
    EXPECT_EQ(reconnect(), COSRet::DEV_STATE_INVALID);
    EXPECT_EQ(COSAPI_SDCP_EnrollBegin(conn, nullptr, &out), COSRet::DEV_STATE_INVALID);
    EXPECT_EQ(COSAPI_SDCP_EnrollCommit(conn, nullptr, in.p), COSRet::DEV_STATE_INVALID);
    EXPECT_EQ(COSAPI_SDCP_IdentifyConfirm(conn, nullptr, in.p, &out, &out2), COSRet::DEV_STATE_INVALID);
    // Discarding an enrollment needs no connection and succeeds without sending anything, as the
    // zero request count below shows.
    EXPECT_EQ(COSAPI_SDCP_EnrollDiscard(conn, nullptr), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out2, nullptr);
    EXPECT_EQ(sdcpRequests(), 0u);
    size_t s1 = 0, s2 = 0, s3 = 0;
    // GetCertSizes also works before a connect and reports 3072 for each size; a null size pointer
    // is refused with ARGUMENTBAD.
    ASSERT_EQ(COSAPI_SDCP_GetCertSizes(conn, nullptr, &s1, &s2, &s3), 0u);
    EXPECT_EQ(s1, 3072u);
    EXPECT_EQ(s2, 3072u);
    EXPECT_EQ(s3, 3072u);
    EXPECT_EQ(COSAPI_SDCP_GetCertSizes(conn, nullptr, &s1, nullptr, &s3), COSRet::ARGUMENTBAD);
}

TEST_F(SdcpUsb, SecureStepsAfterAConnect) {
    ASSERT_EQ(connectAndFree(), 0u);
    EXPECT_EQ(reconnect(), 0u);

    // A blob left in the out pointer is released, not leaked.
    Blob stale(Bytes(5, 0x01));
    // The stale blob's pointer moves into begun and Blob lets go of it, so only EnrollBegin
    // decides what happens to it.
    _COSAPI_DATA_BLOB* begun = stale.p;
    stale.p = nullptr;
    ASSERT_EQ(COSAPI_SDCP_EnrollBegin(conn, nullptr, &begun), 0u);
    EXPECT_EQ(blobBytes(begun), Bytes(32, 0x53));
    ASSERT_EQ(COSAPI_SDCP_EnrollCommit(conn, nullptr, begun), 0u);
    // A discard after a commit sends no command, so the request count stays the same.
    const size_t before = sdcpRequests();
    EXPECT_EQ(COSAPI_SDCP_EnrollDiscard(conn, nullptr), 0u);
    EXPECT_EQ(sdcpRequests(), before);

    Blob nonce(Bytes(32, 0x6E));
    _COSAPI_DATA_BLOB* id = nullptr;
    _COSAPI_DATA_BLOB* mac = nullptr;
    // Bytes 0 to 63: the first 32 come back as the id and the last 32 as the mac.
    Bytes identify(64);
    for (size_t i = 0; i < 64; ++i) identify[i] = static_cast<uint8_t>(i);
    mod.sdcp->with([&](fpemu::SdcpAnswers& a) { a.identify = identify; });
    ASSERT_EQ(COSAPI_SDCP_IdentifyConfirm(conn, nullptr, nonce.p, &id, &mac), 0u);
    EXPECT_EQ(blobBytes(id), Bytes(identify.begin(), identify.begin() + 32));
    EXPECT_EQ(blobBytes(mac), Bytes(identify.begin() + 32, identify.end()));

    // A 63-byte answer: refused, the out pointers as they were.
    mod.sdcp->with([&](fpemu::SdcpAnswers& a) { a.identify.resize(63); });
    // A refused call must leave the out pointers on the same blobs; those blobs are freed at the
    // end of the test.
    _COSAPI_DATA_BLOB* id2 = id;
    _COSAPI_DATA_BLOB* mac2 = mac;
    EXPECT_EQ(COSAPI_SDCP_IdentifyConfirm(conn, nullptr, nonce.p, &id2, &mac2), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(id2, id);
    EXPECT_EQ(mac2, mac);

    const auto reqs = mod.sdcp->requests();
    std::vector<uint8_t> cmds;
    for (const auto& r : reqs) cmds.push_back(r.cmd);
    // Commands in the order the calls were made: connect, reconnect, enroll begin, enroll commit,
    // then one per identify. The second identify's request was sent even though its 63-byte answer
    // was refused. Commit sent the 32 bytes begin returned, and identify sent the nonce.
    EXPECT_EQ(cmds, (std::vector<uint8_t>{0xD1, 0xD2, 0xD3, 0xD4, 0xD6, 0xD6}));
    EXPECT_EQ(reqs[3].data, Bytes(32, 0x53));
    EXPECT_EQ(reqs[4].data, Bytes(32, 0x6E));
    COSAPI_DataBlob_Free(&begun);
    COSAPI_DataBlob_Free(&id);
    COSAPI_DataBlob_Free(&mac);
}

TEST_F(SdcpUsb, SecureFingerList) {
    // Slot kinds 0 to 4. TYPE1 lists slot 0 (kind 1), TYPE2 lists slots 2 and 3 (kind 2), and
    // TYPE3 lists both sets. Slot 1 (0) and slot 4 (5) are listed by none of them.
    mod.sdcp->with([](fpemu::SdcpAnswers& a) { a.kinds = {0x01, 0x00, 0x02, 0x02, 0x05}; });
    struct Case {
        _COSAPI_SDCP_SecureFingerType type;
        std::vector<size_t> slots;
    };
    for (const Case& c : {Case{COSAPI_SDCP_SECURE_FINGER_TYPE3, {0, 2, 3}}, Case{COSAPI_SDCP_SECURE_FINGER_TYPE1, {0}},
                          Case{COSAPI_SDCP_SECURE_FINGER_TYPE2, {2, 3}}}) {
        SCOPED_TRACE(c.type);
        _COSAPI_FPRecord recs[4]{};
        // Index 99 marks a record the call did not write.
        for (auto& r : recs) COSAPI_InitFPRecord_Index(&r, 99);
        size_t n = 4;
        ASSERT_EQ(COSAPI_SDCP_GetSecureFPList(conn, nullptr, c.type, recs, &n), 0u);
        ASSERT_EQ(n, c.slots.size());
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(recs[i].kind, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
            EXPECT_EQ(recs[i].value.index, c.slots[i]);
        }
        size_t only = 0;
        // A null array asks for the count alone.
        ASSERT_EQ(COSAPI_SDCP_GetSecureFPList(conn, nullptr, c.type, nullptr, &only), 0u);
        EXPECT_EQ(only, c.slots.size());
    }
    _COSAPI_FPRecord two[2]{};
    for (auto& r : two) COSAPI_InitFPRecord_Index(&r, 99);
    size_t n = 2;
    // Two records for three TYPE3 slots: n becomes the 3 needed and no record is written, so index
    // 99 remains.
    EXPECT_EQ(COSAPI_SDCP_GetSecureFPList(conn, nullptr, COSAPI_SDCP_SECURE_FINGER_TYPE3, two, &n),
              COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(two[0].value.index, 99u);
    EXPECT_EQ(COSAPI_SDCP_GetSecureFPList(conn, nullptr, static_cast<_COSAPI_SDCP_SecureFingerType>(4), two, &n),
              COSRet::ARGUMENTBAD);

    // DATA records: slot (BE16) and the slot's identity from the table.
    const Bytes id2(32, 0xC2), id3(32, 0xC3);
    mod.table->setEntry(2, fpemu::IdentityTable::makeEntry(2, id2));
    mod.table->setEntry(3, fpemu::IdentityTable::makeEntry(3, id3));
    _COSAPI_FPRecord data[2]{};
    for (auto& r : data) COSAPI_InitFPRecord(&r);
    // Only the first record is marked DATA, yet both come back as DATA records.
    data[0].kind = COSAPI_FPDATA_DATA;
    n = 2;
    ASSERT_EQ(COSAPI_SDCP_GetSecureFPList(conn, nullptr, COSAPI_SDCP_SECURE_FINGER_TYPE2, data, &n), 0u);
    ASSERT_EQ(n, 2u);
    const Bytes* ids[] = {&id2, &id3};
    for (size_t i = 0; i < 2; ++i) {
        // For slot 2: bytes 00 02 and then 32 bytes of 0xC2, 34 in all; slot 3 gives 00 03 and
        // then 0xC3.
        Bytes want = {0x00, static_cast<uint8_t>(2 + i)};
        want.insert(want.end(), ids[i]->begin(), ids[i]->end());
        ASSERT_EQ(data[i].kind, static_cast<uint32_t>(COSAPI_FPDATA_DATA));
        EXPECT_EQ(Bytes(data[i].value.data, data[i].value.data + data[i].len), want);
        COSAPI_FreeFPRecord(&data[i]);
    }
}

TEST_F(SdcpUsb, ScrambledConnectAnswer) {
    const Bytes answer = fpemu::sdcpConnectAnswer(fieldA, deviceCert, 7);
    mod.sdcp->with([&](fpemu::SdcpAnswers& a) {
        a.connect = answer;
        a.seed = kTestSeed;
    });
    // With protection on, the connect needs a seed to unscramble the emulator's answer.
    ASSERT_EQ(COSAPI_SDCP_SetCertProtect(conn, nullptr, 1), 0u);
    // No seed configured: refused before anything is sent.
    EXPECT_EQ(connectAndFree(), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(sdcpRequests(), 0u);

    // The same eight bytes as kTestSeed; unscrambling yields the record an unscrambled connect
    // would give.
    ASSERT_EQ(setenv("COSAPI_SDCP_SEED", "5EED0123456789AB", 1), 0);
    _COSAPI_SDCP_Handshake_Device* d = nullptr;
    ASSERT_EQ(connect(&d), 0u);
    expectRecord(d, fieldA, deviceCert);
    COSAPI_SDCP_Handshake_Device_Free(&d);

    // 20 bytes: left as they are (the emulator's scrambler leaves them too)
    // and too short.
    Bytes shortAnswer(20, 0x01);
    mod.sdcp->with([&](fpemu::SdcpAnswers& a) { a.connect = shortAnswer; });
    // The seed is still set, so the 20 bytes pass through unchanged and the parse refuses them for
    // length, not for a missing seed.
    EXPECT_EQ(connectAndFree(), COSRet::RECEIVE_DATA_INVALID);
}

}  // namespace
