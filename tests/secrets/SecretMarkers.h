// The secrets the freed-memory tests send through the library: fresh random
// bytes for each run, kept by the test on the stack only, and the check of a
// watch (FreedMemoryScan.h).
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FreedMemoryScan.h"

namespace secretstest {

template <size_t N>
using Secret = std::array<uint8_t, N>;

template <size_t N>
Secret<N> fresh() {
    Secret<N> s{};
    EXPECT_EQ(RAND_bytes(s.data(), static_cast<int>(N)), 1);
    return s;
}

// A PIN as people type them: letters and digits (the disks' change command
// separates the old PIN from the new one with an FF byte).
template <size_t N>
Secret<N> freshPin() {
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    Secret<N> s = fresh<N>();
    for (uint8_t& c : s) c = static_cast<uint8_t>(kChars[c % (sizeof kChars - 1)]);
    return s;
}

// The bytes in reverse order: how a big-endian number sits in a BIGNUM's
// words and in libcrypto's native-order integer parameters on this
// little-endian machine.
template <size_t N>
Secret<N> reversed(const Secret<N>& s) {
    Secret<N> r{};
    for (size_t i = 0; i < N; ++i) r[i] = s[N - 1 - i];
    return r;
}

// N bytes of a longer secret from `offset` on.
template <size_t N, size_t M>
Secret<N> window(const Secret<M>& s, size_t offset) {
    static_assert(N <= M, "a window of the secret");
    Secret<N> w{};
    if (offset + N <= M) std::memcpy(w.data(), s.data() + offset, N);
    return w;
}

template <size_t N>
freedscan::Marker marker(const char* name, const Secret<N>& s) {
    return {name, s.data(), N};
}

// Fails with where each hit was freed; also fails when nothing was searched
// or when libcrypto's frees escape the search.
inline void expectNoHits(const freedscan::Watch& w) {
    EXPECT_TRUE(freedscan::libcryptoSearched()) << "libcrypto had allocated before the search could take its frees";
    EXPECT_GT(w.blocksSearched(), 0u) << "the search saw no freed block of the library";
    const auto hits = w.hits();
    EXPECT_TRUE(hits.empty()) << hits.size() << " secret(s) found in freed memory:\n" << freedscan::describe(hits);
}

// The same for the library's blocks still alive.
inline void expectNothingLive(const freedscan::Watch& w) {
    size_t searched = 0;
    const auto hits = w.liveHits(&searched);
    EXPECT_GT(searched, 0u) << "the search saw no live block of the library";
    EXPECT_TRUE(hits.empty()) << hits.size() << " secret(s) found in the library's live memory:\n"
                              << freedscan::describe(hits);
}

}  // namespace secretstest
