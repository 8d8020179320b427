// Base of the configuration classes: an object parsed from one JSON text,
// remembering the text it was last parsed from.
#pragma once

#include <string>

class JsonObject {
public:
    JsonObject() = default;
    virtual ~JsonObject() = default;
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;

    // Drops everything parsed (the base has nothing to drop).
    virtual void clear() {}
    // Parses the text into the object; 0 or a COS code. After a failure the
    // object is cleared. The base supports no text (NOT_SUPPORTED).
    virtual unsigned int parseJson(const char* text);
    // The text last parsed successfully, or "" when not parsed.
    virtual std::string getJSON() const;

    bool isParsed() const { return m_parsed != 0; }

protected:
    // Records a successful parse of `text`.
    void setParsed(const char* text);
    // Forgets the text and the parsed flag.
    void resetParsed();

    std::string m_json;
    unsigned char m_parsed = 0;
};
