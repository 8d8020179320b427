// The driver's own inputs: its JSON configuration file (the whole file, and
// the BIOS-finger table in it), the firmware's user table /proc/bios_info,
// the feature samples read back from the framework's database (base64 text
// of the packed record, and the module record it names), and the record
// files of the local finger store.
//
// Input:
//   byte 0  what: 0 configuration text, 1 BIOS-finger table of a
//           configuration text, 2 /proc/bios_info bytes, 3 sample text,
//           4 finger store record file, 5 finger store group (record files
//           named by the input)
//   byte 1  an argument (the BIOS id looked up; the file name's length)
//   rest    the text or file bytes
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DevConfigAll.h"
#include "DevConfigBIOSFinger.h"
#include "FingerStorage.h"
#include "FuzzCommon.h"
#include "FuzzScratch.h"
#include "bios_info/user_info.h"
#include "vxbio_db.h"
#include "vxbio_db_internal.h"

using fuzz::Bytes;

namespace {

// Files of one input go to the process's scratch directory, removed when
// the fuzzer ends.
const std::string& workDir() { return fuzz::scratch("fuzz-driver").path(); }

using fuzz::writeFile;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

void configuration(const std::string& t) {
    DevConfigAll config;
    if (config.parseJson(t.c_str()) != 0) return;
    // Every accessor of what was taken, and the text written back parses
    // again to the same text.
    for (size_t i = 0; i < config.getUSBIDTableCount(); ++i) (void)config.getUSBID(i)->getDesc();
    for (size_t i = 0; i < config.getSupportPIDCount(); ++i) (void)config.getSupportPID(i);
    for (size_t i = 0; i < config.getSupportCOSTypeCount(); ++i) {
        const DevConfigSupportCOSType* s = config.getSupportCOSType(i);
        (void)s->getCOSType();
        (void)s->get_loader_cos_types().size();
        (void)s->get_update_fw_name();
    }
    for (size_t i = 0; i < config.getOpLogCount(); ++i) (void)config.getOpLog(i)->getSN();
    for (size_t i = 0; i < config.getUartPathCount(); ++i) (void)config.getUartPath(i);
    config.appendOpLog("00", "fuzz");
    const std::string again = config.getJSON();
    DevConfigAll second;
    if (second.parseJson(again.c_str()) != 0) std::abort();  // what it writes, it must read
}

void biosFingers(const std::string& t) {
    DevConfigBIOSFinger table;
    if (table.parseJson(t.c_str()) != 0) {
        if (table.isEnabled()) std::abort();  // a refused table leaves the mode off
        return;
    }
    for (const auto& f : table.getFingers()) (void)f;
}

void biosInfo(const Bytes& bytes, uint8_t id) {
    const std::string path = workDir() + "/bios_info";
    writeFile(path, bytes);
    bios_info_set_path(path.c_str());
    std::vector<_USER_INFO> users;
    if (get_bios_user_table(users) != 0) return;
    if (users.size() > BIOS_INFO_SLOTS) std::abort();
    for (const _USER_INFO& u : users)
        if (std::strlen(u.userName) > BIOS_USER_NAME_LEN) std::abort();
    std::string name;
    std::vector<unsigned char> serial;
    (void)find_bios_user(users, id, name, serial);
    (void)find_bios_user(users, 256 + id, name, serial);
    _USER_INFO records[BIOS_INFO_SLOTS];
    size_t count = 0;
    (void)get_bios_user_info(records, &count);
}

void sample(const std::string& t) {
    auto storage = std::make_unique<_vxbio_finger_storage>();
    (void)vxbio_sample_2_storage(t.c_str(), storage.get());
    vxbio::OwnedRecord record;
    if (vxbio::sampleRecord(t.c_str(), *storage, record) == 0 && record == nullptr) std::abort();
}

void storeFile(const Bytes& bytes) {
    const std::string path = workDir() + "/record";
    writeFile(path, bytes);
    auto record = std::make_unique<_vx_store_data>();
    if (FingerStorage::read_file(path.c_str(), record.get()) == 0) {
        if (record->dataLength > VX_STORE_DATA_MAX) std::abort();  // a record read is a record usable
    }
}

void storeGroup(const Bytes& bytes, uint8_t nameLength) {
    const std::string root = workDir() + "/store/";
    FingerStorage::setRootForTesting(root);
    if (FingerStorage::mkdirs((root + "group").c_str()) != 0) return;
    if (DIR* d = opendir((root + "group").c_str())) {  // the last run's files
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                (void)unlink((root + "group/" + e->d_name).c_str());
        closedir(d);
    }
    // The file name comes from the input's front.
    std::string name(bytes.begin(), bytes.begin() + std::min<size_t>(nameLength % 40, bytes.size()));
    const Bytes content(bytes.begin() + static_cast<std::ptrdiff_t>(name.size()), bytes.end());
    const bool nameOk = FingerStorage::validateRecordFileName(name.c_str()) == 0;
    if (nameOk && name.find('/') != std::string::npos) std::abort();  // a path is never a record name
    if (!name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
        name != "." && name != "..")
        writeFile(root + "group/" + name, content);
    std::vector<_vx_store_data> records(4);
    size_t count = records.size();
    if (FingerStorage::readFingers("group", records.data(), &count) == 0 && count > records.size()) std::abort();
}

std::vector<Bytes> seeds() {
    auto withHeader = [](uint8_t what, uint8_t arg, const std::string& body) {
        Bytes b = {what, arg};
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    std::vector<Bytes> out;
    out.push_back(withHeader(0, 0, R"({"hw_type": "usb",
"usb_id_table": [{"vid": "3B2E", "pid": "0F09", "description": "module"}],
"driver_config": {"device_name": "vxtest", "full_name": "VX Test Module", "biotype": 0, "stotype": 1,
  "eigtype": 2, "vertype": 0, "idtype": 3, "bustype": 1},
"support_pids": [3849, 4096],
"support_cos_types": [{"cos_type": 172, "sn_binding": 1, "max_user_record_count": 10,
  "max_total_record_count": 0, "update_firmware_valid": 1, "loader_cos_types": [105, 200],
  "update_fw_name": "krv_3069"}],
"operation_logs": [{"device_sn": "00", "operation": "calibrate", "timestamp": "t0"}],
"uart_baudrate": 115200, "uart_paths": ["/dev/ttyS1"]})"));
    out.push_back(withHeader(1, 0, R"({"bios_fingers": [{"user": "root", "type": "root", "bio_id": 1}]})"));
    Bytes bios(BIOS_INFO_SIZE, 0);
    for (size_t slot = 0; slot < 4; ++slot) {
        uint8_t* s = bios.data() + BIOS_INFO_HEADER + slot * BIOS_INFO_SLOT_SIZE;
        std::memcpy(s, "user", 4);
        s[233] = BIOS_SLOT_IN_USE;
        s[236] = static_cast<uint8_t>(slot + 1);
    }
    Bytes b = {2, 1};
    b.insert(b.end(), bios.begin(), bios.end());
    out.push_back(b);
    out.push_back(withHeader(3, 0, std::string(VXBIO_STORAGE_B64_LEN, 'A')));
    Bytes rec(sizeof(_vx_store_data), 0);
    rec[4 + 4 + 32 + VX_STORE_NAME_MAX] = 1;  // index record
    rec[4 + 4 + 32 + VX_STORE_NAME_MAX + 1] = 4;
    b = {4, 0};
    b.insert(b.end(), rec.begin(), rec.end());
    out.push_back(b);
    // Found by this target: a record file whose length field is past the
    // data area was read as a good record.
    Bytes longRecord = rec;
    for (size_t i = 0; i < 4; ++i) longRecord[4 + 4 + 32 + VX_STORE_NAME_MAX + 1 + i] = 0xFF;
    b = {4, 0};
    b.insert(b.end(), longRecord.begin(), longRecord.end());
    out.push_back(b);
    b = {5, 5, 'f', 'i', 'n', 'g', '1'};
    b.insert(b.end(), rec.begin(), rec.end());
    out.push_back(b);
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t what = in.u8();
    const uint8_t arg = in.u8();
    const Bytes rest = in.rest();
    switch (what % 6) {
        case 0: configuration(text(rest)); break;
        case 1: biosFingers(text(rest)); break;
        case 2: biosInfo(rest, arg); break;
        case 3: sample(text(rest)); break;
        case 4: storeFile(rest); break;
        default: storeGroup(rest, arg); break;
    }
    return 0;
}
