// The two halves of an exchange that the simpler bindings share: a write of
// one wrapped command in mode 1, and a read in mode 2 unwrapped into the
// answer set. Transport codes are converted to COS codes. The frames and the
// bytes read are wiped before their buffers are freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CmdProtocal.h"
#include "DeviceIo.h"

namespace BindingIo {
constexpr size_t FRAME_CAPACITY = 102400;

// Wraps `command` and writes it in mode 1, offering a discarded answer
// buffer of FRAME_CAPACITY bytes.
uint32_t write(CmdProtocal* codec, void* device, void* cosCtx, const CmdCryptParam* crypt, ProtocalParam* param,
               const CmdSet* command);
// Reads up to `readLen` bytes (at most FRAME_CAPACITY, else DATA_LEN_ERROR)
// in mode 2 and unwraps them into `answer`. With `withRequest` the answer
// set is first wrapped into the request that goes with the read (a read
// command block); without it the read carries no data.
uint32_t read(CmdProtocal* codec, void* device, void* cosCtx, const CmdCryptParam* crypt, ProtocalParam* param,
              uint64_t readLen, CmdSet* answer, bool withRequest);
}  // namespace BindingIo
