// The secure TF card and the TF block disk, for tests. Written from the card's
// APDU layout with its own cipher calls (OpenSSL EVP, SM4 in counter mode for
// the work-key cipher).
//
// Card (extended APDUs, CLA 80; CLA INS P1 P2 [00 Lc-hi Lc-lo data]):
//   20 00 00 [PIN]        verify (63Cx wrong with x tries left, 6983 blocked);
//                         without data: the tries left, one byte
//   8A 00 00 0A L PIN     set the PIN;  8A 01 00 L old 0A L new: change it
//   8C / 8E               PIN-set state (one byte) / forget the verification
//   42 s / 46 s           key id of slot s / [loaded, kind]
//   48 P1 P2 [s]          new key pair in slot s: P1 1 RSA (P2 0/1/2: 128-,
//                         144-, 256-byte modulus), P1 2 EC (64 bytes)
//   4A s                  [kind][public key]
//   4C 00 t id13 10 key   main key;  4E 00 t id13 key16 x y: work key
//   50 / 52 00 00 id13 T  start encrypting / decrypting T bytes with the work key
//   50 / 52 01|02 00 data the next chunk (01: 4000 bytes, more follow; 02: the
//                         last, completing T); answer: the chunk's result
//   54 k 00               destroy key k (0 main and work keys, 1-3 the slots)
//   56 / 92               identity (16 bytes, digit values at 9-12) / flash id
//   82 00 id-lo T16 id32  start a certificate; 82 01|02 00 data: its chunks
//   84 00 00 id32         the certificate's length (BE16); 84 01|02 00 n16: its next n bytes
//   86 01 00 id32 / 86 00 00   delete one / all certificates
//   88                    free space, 3 bytes BE (capacity minus certificates)
// Key, cipher and certificate commands need a verified PIN (6982).
//
// Block disk: a store of 512-byte sectors taking the special operations of
// the transfer-control record (2 size, 3 write, 4 read) with their records;
// anything else is refused, and every operation seen is kept.
//
// TfCardTransports registers the card under device type 40 and the block
// store under 41 (user device types) and connects both, for its lifetime.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "DeviceIo.h"

namespace tfemu {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCardDeviceType = 40;
constexpr uint32_t kBlockDeviceType = 41;

class TfCardEmulator {
public:
    TfCardEmulator();
    ~TfCardEmulator();

    // One APDU in, answer data and status word out.
    Bytes process(const Bytes& apdu);

    // --- What the card holds.
    void setPin(const Bytes& pin, unsigned tries);
    void setCapacity(uint32_t bytes);
    void setCert(uint32_t id, const Bytes& cert);
    // The next answer to `ins` is `answer` (data and status word) as it stands.
    void answerNext(uint8_t ins, const Bytes& answer);
    void failDestroy(uint8_t k, uint16_t sw);

    // --- What the card saw.
    std::vector<Bytes> apdus() const;
    void clear();
    unsigned triesLeft() const;
    Bytes pin() const;
    Bytes cert(uint32_t id) const;
    bool hasCert(uint32_t id) const;
    Bytes publicKey(uint8_t slot) const;
    Bytes workKey(const Bytes& id) const;
    std::vector<uint8_t> destroyed() const;

    static Bytes sw(uint16_t value, const Bytes& data = {});

private:
    struct Slot {
        uint8_t kind = 0;
        Bytes pub;
    };
    struct CipherRun {
        bool on = false;
        uint8_t ins = 0;
        size_t total = 0;
        size_t done = 0;
        std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx{nullptr, EVP_CIPHER_CTX_free};
    };
    struct CertRun {
        bool on = false;
        bool write = false;
        uint32_t id = 0;
        size_t total = 0;
        Bytes data;
        size_t readAt = 0;
    };

    Bytes pinCommand(uint8_t ins, uint8_t p1, const Bytes& data);
    Bytes keyCommand(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data);
    Bytes cipherCommand(uint8_t ins, uint8_t p1, const Bytes& data);
    Bytes certCommand(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data);
    Bytes wrongPin();
    uint32_t freeSpace() const;

    mutable std::mutex m_mutex;
    std::vector<Bytes> m_apdus;
    std::map<uint8_t, Bytes> m_scripted;
    Bytes m_pin = {'1', '2', '3', '4', '5', '6'};
    unsigned m_maxTries = 3;
    unsigned m_tries = 3;
    bool m_verified = false;
    uint8_t m_pinSet = 1;
    Slot m_slots[4];
    std::map<Bytes, Bytes> m_mainKeys;
    std::map<Bytes, Bytes> m_workKeys;
    std::map<uint32_t, Bytes> m_certs;
    uint32_t m_capacity = 0x010000;
    std::map<uint8_t, uint16_t> m_destroyFail;
    std::vector<uint8_t> m_destroyed;
    CipherRun m_cipher;
    CertRun m_certRun;
};

class TfBlockStore {
public:
    struct Seen {
        uint32_t op;
        uint64_t block;
        uint64_t len;
        bool hasData;
    };
    // A DeviceIo transfer: only the special operation and its record.
    uint32_t transfer(const _deviceContext* control, const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen);
    std::vector<Seen> seen() const;
    Bytes sector(uint64_t block) const;

private:
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
    std::map<uint64_t, Bytes> m_sectors;
};

class TfCardTransports {
public:
    TfCardTransports(TfCardEmulator& card, TfBlockStore& store);
    ~TfCardTransports();
    _deviceIoHandle* card = nullptr;
    _deviceIoHandle* blocks = nullptr;
};

}  // namespace tfemu
