// What an SM2 ciphertext C1 | C3 | C2 hides besides its plaintext: C1 and C2
// travel in the open and C2 = plaintext xor KDF(x2|y2), so the shared point
// x2|y2 = [d]C1 and the key stream are as secret as the plaintext. The test
// works them out itself (crypto/Sm2Oracle.h, in a peer scope) from the
// recipient's private key, checks them against C3 and C2, and searches what
// a quarantine kept for them and for the plaintext.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FreedMemoryScan.h"
#include "SecretMarkers.h"
#include "crypto/Sm2Oracle.h"

namespace secretstest {

// Adds the hits to *hits; a failure when the worked-out values are not those
// of the ciphertext (the search would then prove nothing).
template <size_t N>
void searchSm2Secrets(freedscan::Quarantine& quarantine, const Secret<32>& d, const uint8_t* cipher,
                      const Secret<N>& plain, std::vector<freedscan::Hit>* hits) {
    Secret<64> shared{};
    Secret<N> stream{};
    Secret<32> c3{};
    {
        freedscan::PeerScope test;
        ASSERT_TRUE(sm2oracle::sharedPoint(d.data(), cipher, shared.data()));
        ASSERT_TRUE(sm2oracle::keyStream(shared.data(), stream.data(), N));
        ASSERT_TRUE(sm2oracle::hashC3(shared.data(), plain.data(), N, c3.data()));
    }
    ASSERT_EQ(std::memcmp(c3.data(), cipher + 64, 32), 0) << "C3 is not SM3(x2 | plaintext | y2)";
    for (size_t i = 0; i < N; ++i) ASSERT_EQ(cipher[96 + i], plain[i] ^ stream[i]) << "C2 is not plaintext xor KDF";
    const Secret<32> x2 = window<32>(shared, 0), y2 = window<32>(shared, 32);
    const Secret<32> x2Reversed = reversed(x2), y2Reversed = reversed(y2);
    const auto found = quarantine.search({marker("x2|y2", shared), marker("x2", x2), marker("y2", y2),
                                          marker("x2, native order", x2Reversed),
                                          marker("y2, native order", y2Reversed),
                                          marker("key stream KDF(x2|y2)", stream), marker("SM2 plaintext", plain)});
    hits->insert(hits->end(), found.begin(), found.end());
    shared.fill(0);
    stream.fill(0);
}

}  // namespace secretstest
