// The two constant maps between COS types and device types. They are kept as
// written rather than derived from each other: the lists have their own order,
// and COS types 76 and 78 have a device type but stand in no list (never
// enumerated, but they can be connected). A key without a row, in either
// map, gives DEV_TYPE_UNSUPPORT.
#include "COSFactory.h"

namespace {

// Device type of each COS type; 0: none (COS types 2, 28 and 49).
const uint8_t kCosToDev[COSAPI_COSTYPE_MAX + 1] = {
    5,   6,   0,   7,   8,   9,   10,  11,  12,  21,   // 0-9
    14,  15,  16,  17,  18,  19,  22,  23,  20,  24,   // 10-19
    20,  26,  27,  28,  29,  30,  31,  13,  0,   32,   // 20-29
    33,  6,   20,  34,  20,  36,  35,  35,  37,  38,   // 30-39
    11,  11,  39,  40,  41,  35,  34,  20,  42,  0,    // 40-49
    43,  44,  20,  46,  47,  48,  48,  49,  49,  50,   // 50-59
    52,  53,  54,  54,  55,  56,  57,  58,  59,  60,   // 60-69
    45,  61,  62,  63,  64,  65,  65,  66,  66,  67,   // 70-79
    68,  68,  69,  69,  66,  70,  70,  71,  71,  72,   // 80-89
    72,  20,  73,  73,  73,  67,  67,  71,  74,  74,   // 90-99
    75,  75,  20,  76,  77,  77,  78,  70,  77,  79,   // 100-109
    79,  80,  81,  82,  82,  82,  83,  84,  84,  84,   // 110-119
    85,  85,  85,  64,  86,  86,  86,  87,  87,  88,   // 120-129
    88,  81,  89,  89,  89,  90,  91,  64,  92,  92,   // 130-139
    21,  93,  20,  94,  20,  96,  97,  97,  98,  98,   // 140-149
    99,  99,  100, 100, 101, 101, 20,  20,  94,  20,   // 150-159
    95,  66,  87,  103, 104, 104, 104, 101, 101, 105,  // 160-169
    105, 105, 106, 106, 106, 107, 105, 108, 109, 109,  // 170-179
    109, 110, 110, 111, 112, 106, 113, 113, 114, 113,  // 180-189
    115, 115, 115, 115, 106, 20,  113, 116, 116, 116,  // 190-199
    116, 117, 117, 117, 117, 116, 117, 118, 54,  106,  // 200-209
    119, 20,  20,  20,  20,  115, 20,  105, 115, 20,   // 210-219
    113, 120, 121, 113, 91,  106, 106, 20,             // 220-227
};

// One enumeration row: the device type, how many leading entries of cos are used, and the COS
// types in offer order. Entries past count are zero from aggregate initialization and never read.
struct DevList {
    uint8_t devType;
    uint8_t count;
    uint8_t cos[COSFactory::kMaxCOSTypesPerDevType];
};

// COS types of each device type, in the order enumeration offers them.
// Device types 25, 51 and 102 have no list.
const DevList kDevLists[] = {
    {5, 1, {0}},
    {6, 2, {1, 31}},
    {7, 1, {3}},
    {8, 1, {4}},
    {9, 1, {5}},
    {10, 1, {6}},
    {11, 3, {7, 40, 41}},
    {12, 1, {8}},
    {13, 1, {27}},
    {14, 1, {10}},
    {15, 1, {11}},
    {16, 1, {12}},
    {17, 1, {13}},
    {18, 1, {14}},
    {19, 1, {15}},
    {20, 21, {20, 18, 32, 34, 47, 52, 91, 102, 142, 144, 156, 157, 159, 195, 211, 212, 213, 214, 216, 219, 227}},
    {21, 2, {9, 140}},
    {22, 1, {16}},
    {23, 1, {17}},
    {24, 1, {19}},
    {26, 1, {21}},
    {27, 1, {22}},
    {28, 1, {23}},
    {29, 1, {24}},
    {30, 1, {25}},
    {31, 1, {26}},
    {32, 1, {29}},
    {33, 1, {30}},
    {34, 2, {33, 46}},
    {35, 3, {36, 45, 37}},
    {36, 1, {35}},
    {37, 1, {38}},
    {38, 1, {39}},
    {39, 1, {42}},
    {40, 1, {43}},
    {41, 1, {44}},
    {42, 1, {48}},
    {43, 1, {50}},
    {44, 1, {51}},
    {45, 1, {70}},
    {46, 1, {53}},
    {47, 1, {54}},
    {48, 2, {55, 56}},
    {49, 2, {57, 58}},
    {50, 1, {59}},
    {52, 1, {60}},
    {53, 1, {61}},
    {54, 3, {63, 62, 208}},
    {55, 1, {64}},
    {56, 1, {65}},
    {57, 1, {66}},
    {58, 1, {67}},
    {59, 1, {68}},
    {60, 1, {69}},
    {61, 1, {71}},
    {62, 1, {72}},
    {63, 1, {73}},
    {64, 3, {74, 123, 137}},
    {65, 1, {75}},
    {66, 3, {77, 84, 161}},
    {67, 3, {79, 95, 96}},
    {68, 2, {80, 81}},
    {69, 2, {82, 83}},
    {70, 3, {85, 86, 107}},
    {71, 3, {87, 88, 97}},
    {72, 2, {89, 90}},
    {73, 3, {92, 93, 94}},
    {74, 2, {99, 98}},
    {75, 2, {101, 100}},
    {76, 1, {103}},
    {77, 3, {104, 105, 108}},
    {78, 1, {106}},
    {79, 2, {109, 110}},
    {80, 1, {111}},
    {81, 2, {112, 131}},
    {82, 3, {113, 114, 115}},
    {83, 1, {116}},
    {84, 3, {117, 118, 119}},
    {85, 3, {120, 121, 122}},
    {86, 3, {124, 125, 126}},
    {87, 3, {127, 128, 162}},
    {88, 2, {129, 130}},
    {89, 3, {132, 133, 134}},
    {90, 1, {135}},
    {91, 2, {136, 224}},
    {92, 2, {138, 139}},
    {93, 1, {141}},
    {94, 2, {143, 158}},
    {95, 1, {160}},
    {96, 1, {145}},
    {97, 2, {146, 147}},
    {98, 2, {149, 148}},
    {99, 2, {150, 151}},
    {100, 2, {152, 153}},
    {101, 4, {154, 155, 167, 168}},
    {103, 1, {163}},
    {104, 3, {164, 165, 166}},
    {105, 5, {169, 170, 171, 176, 217}},
    {106, 8, {172, 173, 174, 185, 194, 209, 225, 226}},
    {107, 1, {175}},
    {108, 1, {177}},
    {109, 3, {178, 179, 180}},
    {110, 2, {181, 182}},
    {111, 1, {183}},
    {112, 1, {184}},
    {113, 6, {186, 187, 189, 196, 220, 223}},
    {114, 1, {188}},
    {115, 6, {190, 191, 192, 193, 215, 218}},
    {116, 5, {198, 197, 199, 200, 205}},
    {117, 5, {202, 201, 203, 204, 206}},
    {118, 1, {207}},
    {119, 1, {210}},
    {120, 1, {221}},
    {121, 1, {222}},
};

// Linear search that returns the first row whose devType matches, or nullptr for a device type
// without a row, such as 25, 51, 102 or anything above 121.
const DevList* findDevList(_DEV_DEVTYPE devType) {
    for (const DevList& d : kDevLists)
        if (d.devType == devType) return &d;
    return nullptr;
}

}  // namespace

// The bound check comes before the index, so a cosType past COSAPI_COSTYPE_MAX never reads outside
// kCosToDev. Both failure paths leave *out untouched. Example: cosType 31 reads kCosToDev[31] = 6
// and returns OK; cosType 2 reads 0 and gives DEV_TYPE_UNSUPPORT.
uint32_t COSFactory::devTypeFromCOSType(_COSAPI_COSTYPE cosType, _DEV_DEVTYPE* out) {
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    if (cosType > COSAPI_COSTYPE_MAX || kCosToDev[cosType] == 0) return COSRet::DEV_TYPE_UNSUPPORT;
    *out = kCosToDev[cosType];
    return COSRet::OK;
}

// Passes kMaxCOSTypesPerDevType as the capacity, so a non-null list must really hold that many
// entries. Because no row can exceed that size, this form never returns BUFFER_TOO_SMALL.
uint32_t COSFactory::cosTypesFromDevType(_DEV_DEVTYPE devType, _COSAPI_COSTYPE* list, size_t* count) {
    return cosTypesFromDevTypeEx(devType, list, kMaxCOSTypesPerDevType, count);
}

// Follows a two-call pattern: once the device type is known, *count is written before list is
// looked at, so a size query or a too-small buffer still reports how many entries are needed.
// Example: device type 20 with capacity 8 sets *count to 21 and returns BUFFER_TOO_SMALL.
uint32_t COSFactory::cosTypesFromDevTypeEx(_DEV_DEVTYPE devType, _COSAPI_COSTYPE* list, size_t capacity,
                                           size_t* count) {
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    const DevList* d = findDevList(devType);
    if (d == nullptr) return COSRet::DEV_TYPE_UNSUPPORT;
    *count = d->count;
    // A null list is a size query: the count is the whole answer.
    if (list == nullptr) return COSRet::OK;
    if (capacity < d->count) return COSRet::BUFFER_TOO_SMALL;
    // Copies in table order, which is not always ascending. Device type 74, for example, yields 99
    // and then 98.
    for (size_t i = 0; i < d->count; ++i) list[i] = d->cos[i];
    return COSRet::OK;
}
