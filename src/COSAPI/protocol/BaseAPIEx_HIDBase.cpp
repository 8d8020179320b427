/*
 * Sets up the state the HID bindings share: the codec goes to m_protocol, and initCommunicateMutex
 * builds the per-device lock that exchange holds.
 */
#include "BaseAPIEx_HIDBase.h"

BaseAPIEx_HIDBase::BaseAPIEx_HIDBase(CmdProtocal* codec)
    : m_forceAckReport(false),
      m_ackReport(0),
      m_cryptInUse(nullptr),
      m_feature(nullptr),
      m_maxSkipped(HidReports::DEFAULT_MAX_SKIPPED_REPORTS)
{
    m_protocol.reset(codec);
}

BaseAPIEx_HIDBase::BaseAPIEx_HIDBase(CmdProtocal* codec, uint8_t ackReport) : BaseAPIEx_HIDBase(codec)
{
    // A forced value overwrites the record's ackReport in every exchange.
    m_forceAckReport = true;
    m_ackReport = ackReport;
}

BaseAPIEx_HIDBase::~BaseAPIEx_HIDBase() = default;

uint32_t BaseAPIEx_HIDBase::initCommunicateMutex(const uint8_t* devPath, size_t len)
{
    return m_communicateMutex.init(devPath, len);
}
