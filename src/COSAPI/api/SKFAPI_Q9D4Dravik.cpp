// SKFAPI_Q9D4Dravik: the SKF commands over its family row (SKFAPI_Family.h).
#include "SKFAPI_Crypto.inl"
#include "SKFAPI_KeyMgmt.inl"

template class SKFAPI_Family<SKFQ9D4Family>;
