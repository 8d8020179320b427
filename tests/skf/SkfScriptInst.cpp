// The skeleton over the scripted binding, built once for the scripted tests.
#include "SkfScript.h"

template class SKFAPI_Family<skftest::ScriptRow>;
