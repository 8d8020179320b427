// The SKF command classes reading device answers: every key-management
// command that parses an answer (device and PIN information, application,
// file and container records, lists, chunked file reads, certificates, the
// challenge of the secured commands, the raw pass-through), over the scripted
// card of the SKF tests.
//
// Input:
//   byte 0   the operation (see Op)
//   byte 1   a size parameter (caller capacity / read size / random length)
//   then     answers, one per exchange: BE16 SW, BE16 length, the data
#include <cstdint>
#include <cstring>
#include <vector>

#include "SkfFuzzCard.h"

// Explicitly instantiating the family over the script row compiles every member of the template,
// including those the switch below never calls.
template class SKFAPI_Family<skftest::ScriptRow>;

using fuzz::Bytes;

namespace {

using skffuzz::answer;
using skffuzz::seed;

// Byte 0 of an input selects one of these values, so reordering them changes which operation each
// stored seed drives; OpCount must stay last because it is the count handed to Run.
enum Op : uint8_t {
    DevInfo,
    Random,
    PinInfo,
    Apps,
    OpenApp,
    Files,
    FileInfo,
    Read,
    Container,
    Containers,
    ContainerInfo,
    Certificate,
    Raw,
    Verify,
    Change,
    OpCount
};

// One seed per operation, each holding the operation, its size parameter and the answers scripted
// for it.
std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    out.push_back(seed(DevInfo, 0, {answer(0x9000, Bytes(234, 0x11))}));
    out.push_back(seed(Random, 16, {answer(0x9000, Bytes(16, 0x22))}));
    out.push_back(seed(PinInfo, 0, {answer(0x9000, {5, 3, 1})}));
    out.push_back(seed(Apps, 8, {answer(0x9000, {'A', 'P', 'P', 0})}));
    out.push_back(seed(OpenApp, 0, {answer(0x9000, {0, 0, 1, 0xFF, 8, 0x10, 0, 0x40, 0, 1})}));
    out.push_back(seed(Files, 0, {answer(0x9000, {})}));
    out.push_back(seed(FileInfo, 0, {answer(0x9000, {0, 0, 0x10, 0, 0, 0, 0, 0xFF, 0, 0, 0, 1})}));
    // A full 4096-byte chunk followed by a shorter one, so the chunked read takes more than one
    // exchange.
    out.push_back(seed(Read, 20, {answer(0x9000, Bytes(4096, 0x33)), answer(0x9000, Bytes(904, 0x44))}));
    out.push_back(seed(Container, 0, {answer(0x9000, {0, 7})}));
    out.push_back(seed(Containers, 4, {answer(0x9000, {'C', 0})}));
    out.push_back(seed(ContainerInfo, 0, {answer(0x9000, {1, 0, 0, 1, 0, 0, 0, 0, 0x80, 1, 0})}));
    out.push_back(seed(Certificate, 8, {answer(0x9000, {0, 0, 0, 3, 0x30, 1, 0})}));
    out.push_back(seed(Raw, 4, {answer(0x6A82, {})}));
    // Verify and Change each take two answers: an 8-byte answer for the challenge the secured
    // commands fetch, then the status of the command itself.
    out.push_back(seed(Verify, 0, {answer(0x9000, Bytes(8, 0x55)), answer(0x63C2, {})}));
    out.push_back(seed(Change, 0, {answer(0x9000, Bytes(8, 0x66)), answer(0x9000, {})}));
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // OpCount goes to Run with the raw input, and the switch's default case absorbs any operation
    // outside the enum.
    skffuzz::Run run(data, size, OpCount);
    const uint8_t op = run.op;
    const size_t param = run.param;
    skftest::ScriptedSkf& skf = run.skf;
    // Handle and context stay null for every call; only the scripted card answers.
    void* h = nullptr;
    _cosDeviceContext* ctx = nullptr;
    const Bytes name = {'A', 'B'};
    // Exactly sized outputs: a write one byte past the capacity is caught.
    std::vector<uint8_t> out(param);
    size_t n = param;
    // Return codes are discarded, so an input fails only when a call touches memory outside the
    // buffers it was given.
    switch (op) {
        case DevInfo: {
            _COSAPI_SKF_DevInfo info{};
            skf.getDevInfo(h, ctx, &info);
            break;
        }
        case Random: skf.genRandom(h, ctx, out.data(), param); break;
        case PinInfo: {
            _COSAPI_SKF_PinInfo info{};
            skf.getPinInfo(h, ctx, 1, 1, &info);
            break;
        }
        case Apps:
            // This is the size query of the two-call pattern: with a null buffer, n comes back as
            // the size the list needs.
            skf.enumApplication(h, ctx, nullptr, &n);
            // The query overwrote n, so it is set back to the real capacity; otherwise the second
            // call would be told the buffer holds the queried size. For example, with param 8 and
            // a 12-byte list, the second call sees 8 and not 12.
            n = param;
            skf.enumApplication(h, ctx, out.data(), &n);
            break;
        case OpenApp: {
            _COSAPI_SKF_AppOpenInfo info{};
            skf.openApplication(h, ctx, name.data(), name.size(), &info);
            break;
        }
        case Files: skf.enumFiles(h, ctx, 1, out.data(), &n); break;
        case FileInfo: {
            _COSAPI_SKF_FileInfo info{};
            skf.getFileInfo(h, ctx, 1, name.data(), name.size(), &info);
            break;
        }
        // This uses its own buffer of want bytes rather than out, so the read spans several chunks
        // of answers.
        case Read: {
            const size_t want = param * 400;  // up to 102000 bytes: several chunks
            std::vector<uint8_t> buf(want);
            size_t len = want;
            skf.readFile(h, ctx, 1, 0, want, name.data(), name.size(), buf.data(), &len);
            break;
        }
        case Container: {
            uint16_t id = 0;
            skf.openContainer(h, ctx, 1, name.data(), name.size(), &id);
            break;
        }
        case Containers: skf.enumContainer(h, ctx, 1, out.data(), &n); break;
        case ContainerInfo: {
            _COSAPI_SKF_ContainerInfo info{};
            skf.getContainerInfo(h, ctx, 1, name.data(), name.size(), &info);
            break;
        }
        case Certificate:
            skf.exportCertificate(h, ctx, 1, 7, 1, nullptr, &n);
            // The same reset as for Apps, so the certificate copy is checked against the real
            // capacity.
            n = param;
            skf.exportCertificate(h, ctx, 1, 7, 1, out.data(), &n);
            break;
        case Raw: {
            const Bytes cmd = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
            skf.sendCommand(h, ctx, cmd.data(), cmd.size(), out.data(), &n);
            break;
        }
        case Verify: {
            const Bytes pin = {'1', '2', '3', '4'};
            skf.verifyPin(h, ctx, 1, 1, pin.data(), pin.size());
            break;
        }
        case Change: {
            const Bytes pin = {'1', '2', '3', '4'};
            const Bytes key(16, 0x31);
            // Each exchange takes the next scripted answer, so changeDevAuthKey runs on whatever
            // answers changePin left over.
            skf.changePin(h, ctx, 0, 1, pin.data(), pin.size(), pin.data(), pin.size());
            skf.changeDevAuthKey(h, ctx, 0x401, key.data(), 16, key.data(), 16);
            break;
        }
        default: break;
    }
    return 0;
}
