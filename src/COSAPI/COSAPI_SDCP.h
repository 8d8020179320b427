// Secure-connection (SDCP) records and their builders. Every member is an
// owned _COSAPI_DATA_BLOB; a record made by a builder holds all its blobs,
// each with at least one byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "COSAPI_Records.h"

// The host's connect request: two items, sent first then second.
struct _COSAPI_SDCP_Handshake_Host {
    _COSAPI_DATA_BLOB* hostItem1;
    _COSAPI_DATA_BLOB* hostItem2;
};

// The module's connect answer with the certificate-authority certificates
// the library carries, in the order the secure family fills them.
struct _COSAPI_SDCP_Handshake_Device {
    _COSAPI_DATA_BLOB* deviceItem1;  // variable length
    _COSAPI_DATA_BLOB* deviceItem2;  // variable length
    _COSAPI_DATA_BLOB* caCert1;
    _COSAPI_DATA_BLOB* caCert2;
    _COSAPI_DATA_BLOB* publicKey1;  // 65 bytes
    _COSAPI_DATA_BLOB* publicKey2;  // 65 bytes
    _COSAPI_DATA_BLOB* hash;        // 32 bytes
    _COSAPI_DATA_BLOB* signature1;  // 64 bytes
    _COSAPI_DATA_BLOB* signature2;  // 64 bytes
    _COSAPI_DATA_BLOB* finalItem;   // 32 bytes
};

struct _COSAPI_SDCP_Reconnect_Host {
    _COSAPI_DATA_BLOB* hostItem;
};

// The device's 32-byte reconnect answer.
struct _COSAPI_SDCP_Reconnect_Device {
    _COSAPI_DATA_BLOB* deviceItem;
};

extern "C" {
// Builders: every data pointer non-NULL and every length non-zero (and out
// non-NULL), else ARGUMENTBAD with nothing made and *out unchanged. A failure
// while building releases what was made; *out is written only on success.
uint32_t COSAPI_SDCP_Handshake_Host_New(const uint8_t* item1, size_t len1, const uint8_t* item2, size_t len2,
                                        _COSAPI_SDCP_Handshake_Host** out);
uint32_t COSAPI_SDCP_Handshake_Device_New(const uint8_t* item1, size_t len1, const uint8_t* item2, size_t len2,
                                          const uint8_t* caCert1, size_t caLen1, const uint8_t* caCert2,
                                          size_t caLen2, const uint8_t* publicKey1, size_t keyLen1,
                                          const uint8_t* publicKey2, size_t keyLen2, const uint8_t* hash,
                                          size_t hashLen, const uint8_t* signature1, size_t sigLen1,
                                          const uint8_t* signature2, size_t sigLen2, const uint8_t* finalItem,
                                          size_t finalLen, _COSAPI_SDCP_Handshake_Device** out);
uint32_t COSAPI_SDCP_Reconnect_Host_New(const uint8_t* item, size_t len, _COSAPI_SDCP_Reconnect_Host** out);
uint32_t COSAPI_SDCP_Reconnect_Device_New(const uint8_t* item, size_t len, _COSAPI_SDCP_Reconnect_Device** out);

// Release a record: NULL or *NULL gives ARGUMENTBAD. Otherwise every member
// that is set is released (members left NULL by a partial build are
// skipped), the record is deleted and the caller's pointer set to NULL.
uint32_t COSAPI_SDCP_Handshake_Host_Free(_COSAPI_SDCP_Handshake_Host** record);
uint32_t COSAPI_SDCP_Handshake_Device_Free(_COSAPI_SDCP_Handshake_Device** record);
uint32_t COSAPI_SDCP_Reconnect_Host_Free(_COSAPI_SDCP_Reconnect_Host** record);
uint32_t COSAPI_SDCP_Reconnect_Device_Free(_COSAPI_SDCP_Reconnect_Device** record);
}
