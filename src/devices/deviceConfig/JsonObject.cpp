/*
 * Base defaults: parsing is unsupported, and getJSON yields text only after setParsed records a
 * success.
 */
#include "JsonObject.h"

#include "COSCommon.h"

unsigned int JsonObject::parseJson(const char*)
{
    return COSRet::NOT_SUPPORTED;
}

std::string JsonObject::getJSON() const
{
    return m_parsed ? m_json : std::string();
}

void JsonObject::setParsed(const char* text)
{
    m_json = text;
    m_parsed = 1;
    // Success clears the last fault, so getParseFault returns "".
    m_fault.clear();
}

void JsonObject::resetParsed()
{
    m_json.clear();
    m_parsed = 0;
}
