// Codec of the simple serial module: commands and answers are raw bytes
// (CMDSET_BINSTREAM only).
#pragma once

#include "BareFrameRules.h"

class CmdProtocal_SerialSimple : public BareFrame::RoutedCodec {
public:
    CmdProtocal_SerialSimple();
    ~CmdProtocal_SerialSimple() override;
};
