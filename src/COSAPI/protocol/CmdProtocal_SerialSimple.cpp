/*
 * Registers a single route with RoutedCodec, so BINSTREAM is the only set this codec takes, and
 * BareFrame's shared functions handle both directions.
 */
#include "CmdProtocal_SerialSimple.h"

#include "BareFrameRules.h"

namespace {
const BareFrame::FrameRoute kRoutes[] = {
    {CMDSET_NAME_BINSTREAM, BareFrame::wrapBinStream, BareFrame::unwrapBinStream},
};
}  // namespace

CmdProtocal_SerialSimple::CmdProtocal_SerialSimple() : RoutedCodec("CmdProtocal_SerialSimple", kRoutes) {}
CmdProtocal_SerialSimple::~CmdProtocal_SerialSimple() = default;

