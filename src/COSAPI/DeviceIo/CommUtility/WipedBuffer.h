// The owning byte buffer of every command, frame and answer the library
// handles: PINs, session keys, private keys and plaintext travel in them, so
// their bytes are wiped before the memory is given back or used again.
//
// - Every byte a buffer ever held is zeroed with a wipe the compiler cannot
//   drop (explicit_bzero) when the buffer shrinks (resize, assign, clear),
//   when it grows into a new block (the old block is wiped before it is
//   freed), and when it is destroyed. A moved-from buffer is empty.
// - clear() keeps the capacity: a buffer kept by a binding or a class is
//   reused exchange after exchange without allocating again.
// - The bytes past size() are always zero (blocks are allocated zeroed, and
//   what a buffer drops is wiped), so growing within the capacity costs
//   nothing and a wipe covers exactly the bytes that were in use.
//
// The interface is the part of std::vector<uint8_t> the library uses; an
// allocation failure throws std::bad_alloc like the vector does.
#pragma once

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

// Zeroes n bytes in a way the compiler keeps even when the memory is freed
// or goes out of scope right after.
inline void WipeBytes(void* p, size_t n) {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

class WipedBuffer {
public:
    using value_type = uint8_t;
    using size_type = size_t;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;
    using reference = uint8_t&;
    using const_reference = const uint8_t&;

    WipedBuffer() noexcept = default;
    // n zero bytes.
    explicit WipedBuffer(size_t n) { resize(n); }
    WipedBuffer(size_t n, uint8_t v) { assign(n, v); }
    WipedBuffer(const uint8_t* first, const uint8_t* last) { assign(first, last); }
    WipedBuffer(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    WipedBuffer(const WipedBuffer& other) { assign(other.begin(), other.end()); }
    WipedBuffer(WipedBuffer&& other) noexcept { swap(other); }
    WipedBuffer& operator=(const WipedBuffer& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    WipedBuffer& operator=(WipedBuffer&& other) noexcept {
        if (this != &other) {
            release();
            swap(other);
        }
        return *this;
    }
    ~WipedBuffer() { release(); }

    uint8_t* data() noexcept { return m_data; }
    const uint8_t* data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    size_t capacity() const noexcept { return m_capacity; }
    uint8_t& operator[](size_t i) noexcept { return m_data[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return m_data[i]; }
    uint8_t* begin() noexcept { return m_data; }
    uint8_t* end() noexcept { return m_data + m_size; }
    const uint8_t* begin() const noexcept { return m_data; }
    const uint8_t* end() const noexcept { return m_data + m_size; }

    // Room for n bytes; the bytes held move to a new block when it grows and
    // the old block is wiped before it is freed.
    void reserve(size_t n) {
        if (n <= m_capacity) return;
        uint8_t* block = new uint8_t[n]();
        if (m_size != 0) std::memcpy(block, m_data, m_size);
        replaceBlock(block, n);
    }
    // Zero bytes are added; the bytes dropped are wiped.
    void resize(size_t n) {
        if (n < m_size)
            WipeBytes(m_data + n, m_size - n);
        else if (n > m_capacity)
            reserve(grownCapacity(n));
        m_size = n;
    }
    void resize(size_t n, uint8_t v) {
        const size_t old = m_size;
        resize(n);
        if (n > old && v != 0) std::memset(m_data + old, v, n - old);
    }
    void assign(size_t n, uint8_t v) {
        clear();
        resize(n, v);
    }
    // The bytes may lie in this buffer's own storage.
    void assign(const uint8_t* first, const uint8_t* last) {
        const size_t n = static_cast<size_t>(last - first);
        if (n > m_capacity) {
            uint8_t* block = new uint8_t[n]();
            if (n != 0) std::memcpy(block, first, n);
            replaceBlock(block, n);
        } else {
            if (n != 0 && first != m_data) std::memmove(m_data, first, n);
            if (n < m_size) WipeBytes(m_data + n, m_size - n);
        }
        m_size = n;
    }
    void assign(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    void append(const uint8_t* p, size_t n) {
        if (n == 0) return;
        if (m_size + n > m_capacity) {
            // `p` may lie in the block being replaced: copy it first.
            const size_t cap = grownCapacity(m_size + n);
            uint8_t* block = new uint8_t[cap]();
            if (m_size != 0) std::memcpy(block, m_data, m_size);
            std::memcpy(block + m_size, p, n);
            replaceBlock(block, cap);
        } else {
            std::memmove(m_data + m_size, p, n);
        }
        m_size += n;
    }
    void append(const WipedBuffer& other) { append(other.data(), other.size()); }
    void push_back(uint8_t v) { append(&v, 1); }
    // For a writer that learns the length only once it has written (a
    // transport's read, a frame built in place): wipes what the buffer held,
    // makes room for at least n bytes and returns where to write. The writer
    // then calls written(), so that a wipe covers what it wrote and no more.
    uint8_t* room(size_t n) {
        clear();
        reserve(n);
        return m_data;
    }
    // After room(): the buffer holds the first `len` bytes; the bytes the
    // writer may have changed past them, up to `touched`, are wiped.
    void written(size_t len, size_t touched) noexcept {
        len = std::min(len, m_capacity);
        touched = std::min(touched, m_capacity);
        if (touched > len) WipeBytes(m_data + len, touched - len);
        m_size = len;
    }
    // Wipes the bytes held; the capacity stays for the next use.
    void clear() noexcept {
        WipeBytes(m_data, m_size);
        m_size = 0;
    }
    // Wipes the bytes held and gives the block back.
    void release() noexcept {
        clear();
        delete[] m_data;
        m_data = nullptr;
        m_capacity = 0;
    }
    void swap(WipedBuffer& other) noexcept {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
    }

private:
    size_t grownCapacity(size_t n) const { return std::max(n, m_capacity * 2); }
    // Takes `block` (capacity `cap`) in place of the current block, which is
    // wiped and freed. m_size is left to the caller.
    void replaceBlock(uint8_t* block, size_t cap) noexcept {
        WipeBytes(m_data, m_size);
        delete[] m_data;
        m_data = block;
        m_capacity = cap;
    }

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

inline void swap(WipedBuffer& a, WipedBuffer& b) noexcept { a.swap(b); }

// Clears (wipes) buffers kept between exchanges when the scope that used them
// ends, however it ends: their bytes do not outlive the exchange, and their
// capacity stays for the next one. WipeAtExit wipe{&frame, &answer};
template <size_t N>
class WipeAtExit {
public:
    template <class... B>
    explicit WipeAtExit(B*... buffers) noexcept : m_buffers{buffers...} {}
    ~WipeAtExit() {
        for (WipedBuffer* b : m_buffers) b->clear();
    }
    WipeAtExit(const WipeAtExit&) = delete;
    WipeAtExit& operator=(const WipeAtExit&) = delete;

private:
    WipedBuffer* m_buffers[N];
};
template <class... B>
WipeAtExit(B*...) -> WipeAtExit<sizeof...(B)>;

inline bool operator==(const WipedBuffer& a, const WipedBuffer& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool operator==(const WipedBuffer& a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool operator==(const std::vector<uint8_t>& a, const WipedBuffer& b) { return b == a; }
inline bool operator!=(const WipedBuffer& a, const WipedBuffer& b) { return !(a == b); }
inline bool operator!=(const WipedBuffer& a, const std::vector<uint8_t>& b) { return !(a == b); }
inline bool operator!=(const std::vector<uint8_t>& a, const WipedBuffer& b) { return !(b == a); }
