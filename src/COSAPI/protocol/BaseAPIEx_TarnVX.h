// Binding of the fingerprint disks and the tax disk: a Tarn binding that
// carries the secure disks' (first) communication key.
#pragma once

#include "BaseAPIEx_Tarn.h"

class BaseAPIEx_TarnVX : public BaseAPIEx_Tarn {
public:
    BaseAPIEx_TarnVX() { setDefaultKey(vendorDiskSettings().key1); }
};
