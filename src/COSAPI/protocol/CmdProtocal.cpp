/*
 * Default sync-byte hooks: each returns NOT_SUPPORTED, so only codecs that override them take part
 * in sync checks.
 */
#include "CmdProtocal.h"

#include "COSCommon.h"

uint32_t CmdProtocal::getSyncByteLen(size_t* /*n*/) { return COSRet::NOT_SUPPORTED; }

uint32_t CmdProtocal::checkSyncBytes(const uint8_t* /*bytes*/, size_t /*len*/) { return COSRet::NOT_SUPPORTED; }

uint32_t CmdProtocal::checkSyncByte(uint8_t /*b*/, size_t /*index*/) { return COSRet::NOT_SUPPORTED; }
