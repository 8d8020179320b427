// The two certificate-authority certificates (DER) that the secure-connection
// module's device record carries: the intermediate CA for secure biometric
// devices and the root CA that issued it. Their bytes come from the files
// the build is configured with (COS_SDCP_CA_INTERMEDIATE, COS_SDCP_CA_ROOT;
// cmake/SdcpCa.cmake). A build configured without them carries none, and
// the operations that need them are refused.
#pragma once

#include <cstddef>
#include <cstdint>

struct SdcpCaCertificates {
    const uint8_t* intermediate;
    size_t intermediateLen;
    const uint8_t* root;
    size_t rootLen;
};

namespace sdcpca {

// The certificates built in (generated at configure time); both empty in a
// build configured without them.
extern const SdcpCaCertificates kBuiltIn;

// The certificates in force: the test seam's while one is set, else the
// built-in ones.
SdcpCaCertificates inForce();

// The certificates in force into *out and 0; CERT_NOT_FOUND, with an error
// record that names the operation and the two settings the build lacked,
// when there are none.
uint32_t require(const char* operation, SdcpCaCertificates* out);

// Test seam: the test programs hand in their own CA (the tests' sdcp_test_ca
// object); null goes back to the built-in certificates. Returns the
// certificates it replaces (null: the built-in ones). Nothing in the shipped
// code calls it.
const SdcpCaCertificates* setForTesting(const SdcpCaCertificates* certs);

}  // namespace sdcpca
