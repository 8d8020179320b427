/*
 * Plays the device end of two serial-line protocols for tests. The host pushes raw bytes in with
 * hostWrite and pulls whole answers out with hostRead. Each peer collects the bytes in its own
 * input buffer, cuts out every complete packet or line, and logs it. It then queues at most one
 * answer per unit in the shared answer queue. A single mutex per peer guards the buffer, the log
 * and the queue, so tests can read packets(), badPackets() or lines() while the line thread is
 * writing.
 */
#include "SerialLinePeers.h"

#include "FpModuleFrame.h"

namespace fpemu {

namespace {
// Fixed head before the content: EF 01, four address bytes, the id and the BE16 length field, nine
// bytes in all.
constexpr size_t kLockHead = 9;
const uint8_t kModuleAddress[4] = {0xFF, 0xFF, 0x00, 0x00};

// A packet closed by the CRC-16 of its content (module commands) or by the
// sum of its bytes from the id on (lock packets).
Bytes lockPacket(const uint8_t address[4], uint8_t id, const Bytes& content, bool withCrc)
{
    // The length field counts the content plus the two check bytes. One content byte gives L = 3
    // and a 12-byte packet.
    Bytes p = {0xEF, 0x01, address[0], address[1], address[2], address[3], id};
    putBe16(p, content.size() + 2);
    p.insert(p.end(), content.begin(), content.end());
    // The lock-packet sum starts at the id (offset 6) and runs to the end of the content, length
    // field included. This is the same range hostWrite checks with sum16(p + 6, 1 + L).
    putBe16(p, withCrc ? crc16(content) : LockModulePeer::sum16(p.data() + 6, p.size() - 6));
    return p;
}
}  // namespace

// Hands out one queued answer, oldest first, and returns false at once when nothing is queued.
bool AnswerQueue::hostRead(Bytes& out, std::chrono::milliseconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_out.empty()) return false;
    out = std::move(m_out.front());
    m_out.pop_front();
    return true;
}

LockModulePeer::LockModulePeer() = default;

// Plain byte sum kept to its low 16 bits. For example, 0xFF added 300 times is 76500, which gives
// 0x2AD4.
uint16_t LockModulePeer::sum16(const uint8_t* data, size_t len)
{
    unsigned s = 0;
    for (size_t i = 0; i < len; ++i) s += data[i];
    return static_cast<uint16_t>(s & 0xFFFF);
}

// Appends the bytes, then loops until no complete packet is left. Partial packets stay in m_in for
// the next call, so a packet may arrive split across any number of writes.
void LockModulePeer::hostWrite(const uint8_t* data, size_t len)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_in.insert(m_in.end(), data, data + len);
    for (;;) {
        while (!m_in.empty() && m_in[0] != 0xEF) m_in.erase(m_in.begin());
        if (m_in.size() < kLockHead) return;
        const size_t l = (static_cast<size_t>(m_in[7]) << 8) | m_in[8];
        // A false start drops only the leading 0xEF, so the scan resumes at the next 0xEF, which
        // may lie inside the rejected bytes.
        if (m_in[1] != 0x01 || l < 2) {
            ++m_bad;
            m_in.erase(m_in.begin());
            continue;
        }
        // Waits for the whole packet: 9 head bytes plus L, where L already includes the two check
        // bytes.
        if (m_in.size() < kLockHead + l) return;
        Bytes p(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(kLockHead + l));
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(kLockHead + l));
        const uint8_t* content = p.data() + kLockHead;
        const size_t contentLen = l - 2;
        // The check is the last two bytes, at offsets 7 + L and 8 + L, high byte first.
        const uint16_t check = static_cast<uint16_t>((p[7 + l] << 8) | p[8 + l]);
        const uint8_t id = p[6];
        // Id 00 is a module command, checked by CRC-16 over the content alone. Every other id is
        // checked by the byte sum.
        if (id == 0x00) {
            if (contentLen < 1 || check != crc16(content, contentLen)) {
                ++m_bad;
                continue;
            }
            // The packet is logged before its answer is built, so the log also holds packets whose
            // command has no table entry.
            m_packets.push_back(p);
            auto it = statuses.find(content[0]);
            // moduleHandler wins over `statuses` when set. With neither, the answer body is the
            // single byte 00.
            const Bytes body = moduleHandler ? moduleHandler(Bytes(content, content + contentLen))
                               : it != statuses.end() ? it->second
                                                      : Bytes{0x00};
            m_out.push_back(lockPacket(kModuleAddress, 0x00, body, true));
            continue;
        }
        // L + 1 bytes from offset 6 cover the id, the two length bytes and the L - 2 content
        // bytes.
        if (check != sum16(p.data() + 6, 1 + l)) {
            ++m_bad;
            continue;
        }
        m_packets.push_back(p);
        // Only id 01 with at least one content byte gets an acknowledgement. Other well-formed
        // packets are logged but not answered.
        if (id != 0x01 || contentLen < 1) continue;  // data packets are not answered
        auto it = acks.find(content[0]);
        const Bytes ack = it != acks.end() ? it->second : Bytes{0x00};
        // The acknowledgement reuses the address of the received packet (bytes 2..5) and carries
        // id 07.
        m_out.push_back(lockPacket(p.data() + 2, 0x07, ack, false));
    }
}

std::vector<Bytes> LockModulePeer::packets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
}

unsigned LockModulePeer::badPackets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bad;
}

// Splits the input on LF and keeps any unterminated tail for later writes. The line text is
// everything between the leading 'U' and the LF, so a CR before the LF becomes part of the lookup
// key.
void WdlLinePeer::hostWrite(const uint8_t* data, size_t len)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_in.insert(m_in.end(), data, data + len);
    for (;;) {
        size_t end = 0;
        while (end < m_in.size() && m_in[end] != 0x0A) ++end;
        // No LF yet: the partial line waits in m_in.
        if (end == m_in.size()) return;
        Bytes line(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(end));
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(end + 1));
        // Empty lines and lines without the leading 'U' are dropped without being logged or
        // answered.
        if (line.empty() || line[0] != 'U') continue;
        const std::string text(line.begin() + 1, line.end());
        m_lines.push_back(text);
        auto it = answers.find(text);
        // Unknown command texts get "9000" back.
        const std::string answer = it != answers.end() ? it->second : std::string("9000");
        Bytes out = {'U'};
        out.insert(out.end(), answer.begin(), answer.end());
        out.push_back(0x0A);
        m_out.push_back(out);
    }
}

std::vector<std::string> WdlLinePeer::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

}  // namespace fpemu
