// The serial loaders of the connect sweep: the loader device behind bare
// module frames, and behind module-command packets of the lock link.
#include "SerialLinePeers.h"
#include "SerialLoaderDevice.h"
#include "core/ConnectSweep.h"

namespace sweep {

bool serialModuleLoader(Bench& b, const Plug& at) {
    if (at.wire != Wire::Serial) return false;
    auto& emu = b.own<fpemu::FpModuleEmulator>();
    emu.withState([](fpemu::ModuleState& st) { st.wire.tagFraming = false; });
    b.own<fpemu::SerialLoaderDevice>().install(emu);
    b.plugLine(std::make_unique<ptyharness::DevicePeer<fpemu::FpModuleEmulator>>(emu));
    return true;
}

bool serialLockLoader(Bench& b, const Plug& at) {
    if (at.wire != Wire::Serial) return false;
    auto& device = b.own<fpemu::SerialLoaderDevice>();
    auto& lock = b.own<fpemu::LockModulePeer>();
    lock.moduleHandler = [&device](const fpemu::Bytes& body) { return device.lockModuleBody(body); };
    b.plugLine(std::make_unique<ptyharness::DevicePeer<fpemu::LockModulePeer>>(lock));
    return true;
}

}  // namespace sweep
