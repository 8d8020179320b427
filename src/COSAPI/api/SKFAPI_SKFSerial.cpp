// SKFAPI_SKFSerial: the SKF commands over its family row (SKFAPI_Family.h).
#include "SKFAPI_Crypto.inl"
#include "SKFAPI_KeyMgmt.inl"

template class SKFAPI_Family<SKFSerialFamily>;
