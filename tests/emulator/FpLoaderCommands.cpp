/*
 * Emulates the module's firmware loader on the payload path. installLoader wraps the
 * device-management group's onRestart so that an accepted restart first switches the loader on,
 * then sets the emulator's payload hook to LoaderHandlers::payload. While the loader is active,
 * payload takes the LoaderModule's mutex and hands each payload to scriptLine or apdu, chosen by
 * the loader kind; both record what arrived in LoaderState and build the answer. backToApp ends a
 * run by putting the image's first bytes into the module version. loaderLine and loaderScript
 * build the hex-text lines a test sends to the script loader.
 */
#include "FpLoaderCommands.h"

#include <cstdio>

namespace fpemu {

namespace {

// Appends the status word big-endian after the data: 0x6A80 adds the bytes 6A 80.
Bytes withSw(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw & 0xFF));
    return data;
}

// The script loader's answer is a module frame with flag 0x00 whose body is the status byte alone.
Bytes statusFrame(uint8_t status) { return buildModuleFrame(0x00, Bytes{status}); }

// Sums the bytes and keeps only the low 16 bits: 4096 bytes of 0xFF sum to 1044480 (0xFF000),
// which leaves 0xF000.
uint16_t wrappingSum(const uint8_t* p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<uint16_t>(sum & 0xFFFF);
}

}  // namespace

// The static members reach LoaderModule::m_state directly, with the loader mutex that payload took
// still held.
struct LoaderHandlers {
    using Ptr = std::shared_ptr<LoaderModule>;

    // The new firmware starts: the module is an application module again.
    static void backToApp(LoaderState& l, ModuleState& s, const std::shared_ptr<DeviceMgmtModule>& mgmt) {
        // Runs with the loader mutex held and also takes the group's lock through mgmt->with.
        // After this, the next payload is passed on to the module again.
        l.active = false;
        ++l.finishes;
        // An image shorter than four bytes leaves the module version as it was.
        if (l.image.size() >= 4) std::copy(l.image.begin(), l.image.begin() + 4, s.info.version.begin());
        s.channel.sessionKey.reset();
        mgmt->with([](DeviceMgmtState& d) { d.inLoader = false; });
        // onBackToApp runs while the non-recursive loader mutex is held, so it must not call
        // with() or snapshot() on this LoaderModule.
        if (l.onBackToApp) l.onBackToApp();
    }

    // The loader takes the wire while it runs; otherwise the module does.
    static PayloadOutcome payload(const Ptr& loader, const std::shared_ptr<DeviceMgmtModule>& mgmt, ModuleState& s,
                                  const Bytes& p) {
        PayloadOutcome out;
        // The group comes from a weak pointer. Once it is gone, the default outcome is returned,
        // the same as when the loader is not active.
        if (!mgmt) return out;
        std::lock_guard<std::mutex> lock(loader->m_mutex);
        LoaderState& l = loader->m_state;
        if (!l.active) return out;
        out.handled = true;
        out.answer = l.kind == LoaderKind::Script ? scriptLine(l, s, mgmt, p) : apdu(l, s, mgmt, p);
        return out;
    }

    static Bytes scriptLine(LoaderState& l, ModuleState& s, const std::shared_ptr<DeviceMgmtModule>& mgmt,
                            const Bytes& line) {
        // n is this line's 0-based index, taken before the line is stored, so failLine 0 refuses
        // the first line. Every line is recorded, refused or not.
        const unsigned n = static_cast<unsigned>(l.lines.size());
        l.lines.push_back(line);
        if (l.failLine && *l.failLine == n) return statusFrame(l.failLineStatus);
        // In non-strict mode every line is answered OK and nothing reaches the image.
        if (!l.strictLines) return statusFrame(kStatusOk);
        ModuleFrame f;
        // The whole line must parse as one module frame with flag 0. Any framing error or other
        // flag is refused.
        if (parseModuleFrame(line.data(), line.size(), &f) != FrameError::None || f.flag != 0)
            return statusFrame(kStatusRefused);
        if (f.body[0] == kLoaderLineData) {
            l.image.insert(l.image.end(), f.body.begin() + 1, f.body.end());
            return statusFrame(kStatusOk);
        }
        if (f.body[0] == kLoaderLineFinish) {
            // Finish answers OK and then leaves the loader.
            Bytes answer = statusFrame(kStatusOk);
            backToApp(l, s, mgmt);
            return answer;
        }
        return statusFrame(kStatusRefused);
    }

    static Bytes apdu(LoaderState& l, ModuleState& s, const std::shared_ptr<DeviceMgmtModule>& mgmt,
                      const Bytes& p) {
        // Fewer than four header bytes is bad data, and such an APDU is not recorded in apdus.
        if (p.size() < 4) return withSw({}, kSwBadData);
        LoaderApdu a;
        a.ins = p[1];
        a.p1 = p[2];
        const uint8_t* data = nullptr;
        // Only an APDU longer than six bytes carries Lc and data. A block APDU is 4 header bytes,
        // then Lc 10 02 (4098), then 4098 data bytes: at least 4104 bytes.
        if (p.size() > 6) {  // H Lc2 data [Le2]
            a.dataLen = (static_cast<size_t>(p[4]) << 8) | p[5];
            // An Lc larger than what arrived is bad data. Bytes after the data, such as Le, are
            // ignored.
            if (p.size() < 6 + a.dataLen) return withSw({}, kSwBadData);
            data = p.data() + 6;
        }
        // Recorded before dispatch, so unknown instructions and refused commands appear in apdus
        // too.
        l.apdus.push_back(a);
        switch (a.ins) {
            case 0x30:
                return withSw(l.serial, kSwOk);
            case 0x31:
                return withSw(l.version, kSwOk);
            case 0x4F:
                ++l.clears;
                l.image.clear();
                return withSw({}, kSwOk);
            case 0x33:
                // Finish needs an upload that was ended with 32 02. Otherwise it is out of order
                // and the loader stays active.
                if (!l.ended) return withSw({}, kSwOrder);
                backToApp(l, s, mgmt);
                return withSw({}, kSwOk);
            case 0x32:
                break;
            default:
                return withSw({}, kSwUnknownIns);
        }
        switch (a.p1) {
            case 0x00:
                // Begin needs no earlier state. It clears the count and the image, so a second
                // begin starts the upload over.
                l.begun = true;
                l.ended = false;
                l.blocks = 0;
                l.image.clear();
                return withSw({}, kSwOk);
            case 0x01: {
                if (!l.begun || l.ended) return withSw({}, kSwOrder);
                // Lc must be exactly 4098: the 4096 block bytes plus the two sum bytes.
                if (data == nullptr || a.dataLen != kLoaderBlockSize + 2) return withSw({}, kSwBadData);
                const unsigned n = l.blocks;
                // The index is the count of accepted blocks, and a refused block does not raise
                // it, so every retry of that block is refused too.
                if (l.failBlock && *l.failBlock == n) return withSw({}, l.failBlockSw);
                // The sum is big-endian in the last two bytes: F0 00 matches a block of 0xFF
                // bytes.
                const uint16_t sum = static_cast<uint16_t>((data[kLoaderBlockSize] << 8) | data[kLoaderBlockSize + 1]);
                if (sum != wrappingSum(data, kLoaderBlockSize)) {
                    // A block with a wrong sum is counted but not taken, and the block count stays
                    // the same.
                    ++l.badSums;
                    return withSw({}, kSwBadData);
                }
                l.image.insert(l.image.end(), data, data + kLoaderBlockSize);
                ++l.blocks;
                return withSw({}, kSwOk);
            }
            case 0x02:
                // End needs only a begin. An end after zero blocks, or a repeated end, is
                // accepted.
                if (!l.begun) return withSw({}, kSwOrder);
                l.ended = true;
                return withSw({}, kSwOk);
            default:
                return withSw({}, kSwBadData);
        }
    }
};

std::shared_ptr<LoaderModule> installLoader(FpModuleEmulator& emu, const std::shared_ptr<DeviceMgmtModule>& mgmt,
                                            LoaderKind kind) {
    auto loader = std::make_shared<LoaderModule>();
    loader->with([kind](LoaderState& l) { l.kind = kind; });
    // The FD handler calls the group's onRestart: chain in front of the test's.
    mgmt->with([loader](DeviceMgmtState& d) {
        std::function<void()> previous = d.onRestart;
        // The loader is switched on before the previous handler runs, so that handler already sees
        // the loader active.
        d.onRestart = [loader, previous] {
            loader->with([](LoaderState& l) {
                l.active = true;
                l.begun = l.ended = false;
            });
            if (previous) previous();
        };
    });
    // The hook holds the group weakly, so the emulator's hook does not keep the group alive.
    std::weak_ptr<DeviceMgmtModule> weakMgmt = mgmt;
    emu.setPayloadHook([loader, weakMgmt](ModuleState& s, const Bytes& payload) {
        return LoaderHandlers::payload(loader, weakMgmt.lock(), s, payload);
    });
    return loader;
}

std::string loaderLine(uint8_t cmd, const Bytes& data) {
    Bytes body(data.size() + 1);
    body[0] = cmd;
    std::copy(data.begin(), data.end(), body.begin() + 1);
    const Bytes frame = buildModuleFrame(0x00, body);
    std::string text;
    char hex[3];
    // Each frame byte becomes two uppercase hex digits. The buffer holds the two digits and the
    // terminator.
    for (uint8_t b : frame) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    return text;
}

Bytes loaderScript(const Bytes& image, size_t chunk, bool crlf) {
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string text;
    // With chunk 256, a 600-byte image gives data lines of 256, 256 and 88 bytes, then the finish
    // line. An empty image gives only the finish line.
    for (size_t off = 0; off < image.size(); off += chunk) {
        const size_t n = std::min(chunk, image.size() - off);
        text += loaderLine(kLoaderLineData, Bytes(image.begin() + static_cast<std::ptrdiff_t>(off),
                                                   image.begin() + static_cast<std::ptrdiff_t>(off + n)));
        text += eol;
    }
    text += loaderLine(kLoaderLineFinish, {});
    text += eol;
    // The text's characters are returned as bytes, with no terminator.
    return Bytes(text.begin(), text.end());
}

}  // namespace fpemu
