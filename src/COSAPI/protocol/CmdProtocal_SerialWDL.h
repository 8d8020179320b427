// Codec of the WDL text link of a module loader: every command and answer
// is one line, 'U', text, line feed.
//   CMDSET_WDLTEXTCMD  the command text as given
//   CMDSET_WDLBINCMD   the command bytes as upper-case hexadecimal
// An answer's text is always hexadecimal: the data followed by a two-byte
// status word (first byte high) that goes to the set's m_sw. A malformed
// answer line (short, no 'U', no final line feed, odd or foreign hex,
// fewer than two bytes) gives ARGUMENTBAD.
#pragma once

#include "BareFrameRules.h"

class CmdProtocal_SerialWDL : public BareFrame::RoutedCodec {
public:
    static constexpr uint8_t LINE_START = 0x55;  // 'U'
    static constexpr uint8_t LINE_END = 0x0A;

    CmdProtocal_SerialWDL();
    ~CmdProtocal_SerialWDL() override;

    static uint32_t wrapCmd_WDLTextCmd(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out,
                                       size_t* ioLen);
    static uint32_t wrapCmd_WDLBinCmd(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out,
                                      size_t* ioLen);
    // One rule for both sets.
    static uint32_t unwrapCmd_WDLLine(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);
};
