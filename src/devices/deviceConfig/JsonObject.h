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
    // Why the last parse failed, for a log line: where in the text (a JSON
    // syntax error) or which key and what was wrong with it ("driver_config.
    // biotype: expected number, found string"); never a value from the text.
    // "" after a success.
    const std::string& getParseFault() const { return m_fault; }

protected:
    // Records a successful parse of `text`.
    void setParsed(const char* text);
    // Forgets the text and the parsed flag.
    void resetParsed();

    std::string m_json;
    unsigned char m_parsed = 0;
    std::string m_fault;  // kept by clear(): it tells why the parse cleared
};
