// The firmware images embedded in the driver at build time (generated source,
// see firmware.cmake): one row per built-in table entry, in table order; an
// entry without an image has null data and size 0.
#pragma once

#include <cstddef>

struct vxbio_builtin_image {
    const char* name;
    const unsigned char* data;
    size_t size;
};

// The rows (their number in *count); the array ends with an all-null row.
const vxbio_builtin_image* vxbio_builtin_firmware_images(size_t* count);
