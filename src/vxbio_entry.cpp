// The driver's entry point and the operations that need no device: fills the
// framework's host device record from the configuration file, and releases
// what it allocated there.
#include <biometric_version.h>

#include <cstring>
#include <new>

#include "COSCommon.h"
#include "ConfigManager.h"
#include "vxbio_calls.h"
#include "vxbio_db_internal.h"
#include "vxbio_log.h"
#include "vxbio_messages.h"
#include "vxbio_ops.h"
#include "vxbio_record.h"

namespace {

char* copyString(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Releases an id table made by buildUsbIdTable (entries up to the zero one).
void freeUsbIdTable(const usb_id* table)
{
    if (table == nullptr) return;
    for (const usb_id* e = table; e->idVendor != 0 || e->idProduct != 0 || e->description != nullptr; ++e)
        delete[] e->description;
    delete[] table;
}

// One entry per configured USB id, then an all-zero entry that ends the table.
usb_id* buildUsbIdTable(const DevConfigAll& config)
{
    size_t n = config.getUSBIDTableCount();
    usb_id* table = new usb_id[n + 1]();
    try {
        for (size_t i = 0; i < n; ++i) {
            const DevConfigUSBID* id = config.getUSBID(i);
            table[i].idVendor = id->getVID();
            table[i].idProduct = id->getPID();
            table[i].description = copyString(id->getDesc());
        }
    } catch (...) {
        freeUsbIdTable(table);
        throw;
    }
    return table;
}

void fillOperationTable(bio_dev* dev)
{
    dev->ops_configure = ops_configure;
    dev->ops_driver_init = ops_driver_init;
    dev->ops_free = ops_free;
    // The calls run on the driver's call threads (see vxbio_calls.h), but
    // for the texts, which are kept per calling thread and touch little.
    using vxbio::OnCallThread;
    dev->ops_discover = OnCallThread<ops_discover>::call;
    dev->ops_open = OnCallThread<ops_open>::call;
    dev->ops_close = OnCallThread<ops_close>::call;
    dev->ops_capture = nullptr;
    dev->ops_enroll = OnCallThread<ops_enroll>::call;
    dev->ops_verify = OnCallThread<ops_verify>::call;
    dev->ops_identify = OnCallThread<ops_identify>::call;
    dev->ops_search = OnCallThread<ops_search>::call;
    dev->ops_clean = OnCallThread<ops_clean>::call;
    dev->ops_get_feature_list = OnCallThread<ops_get_feature_list>::call;
    dev->ops_feature_rename = nullptr;
    dev->ops_stop_by_user = OnCallThread<ops_stop_by_user>::call;
    // ops_status_changed_callback is the framework's own slot: left as it is.
    dev->ops_get_dev_status_mesg = ops_get_dev_status_mesg;
    dev->ops_get_ops_result_mesg = ops_get_ops_result_mesg;
    dev->ops_get_notify_mid_mesg = ops_get_notify_mid_mesg;
    dev->ops_attach = OnCallThread<ops_attach>::call;
    dev->ops_detach = OnCallThread<ops_detach>::call;
}

int configure(bio_dev* dev, GKeyFile* conf)
{
    DevConfigAll* config = nullptr;
    ConfigManager* manager = ConfigManager::getInstance();
    unsigned rc = manager == nullptr ? static_cast<unsigned>(COSRet::HOST_MEMORY) : manager->getCurConfig(&config);
    if (rc != COSRet::OK) {
        VXBIO_LOG_LEAVE(rc);
        return -1;
    }
    if (dev == nullptr) {
        VXBIO_LOG_LEAVE(COSRet::ARGUMENTBAD);
        return -1;
    }
    const DevConfigDriverConfig* drv = config->getDriverConfig();

    // Decide on the bus before anything is allocated or written: a record
    // without usable hardware keeps nothing of this call.
    const _devConfigHardwareType hw = config->getHardwareType();
    const bool usb = hw == DEV_CONFIG_HW_USB;
    const bool uart = hw == DEV_CONFIG_HW_UART && config->getUartPathCount() > 0;
    if (!usb && !uart) {
        VXBIO_LOG_ERROR("configuration %s refused: %s", ConfigManager::getConfigPathShown().c_str(),
                        hw == DEV_CONFIG_HW_UART ? "hw_type is \"uart\" but uart_paths is empty"
                                                 : "hw_type is neither \"usb\" nor \"uart\"");
        VXBIO_LOG_LEAVE(COSRet::NOT_SUPPORTED);
        return -1;
    }
    if (uart && config->getUartPath(0).size() >= sizeof(dev->serial_info.path)) {
        VXBIO_LOG_ERROR("configuration %s refused: uart_paths[0] is %zu bytes long, the framework takes at most %zu",
                        ConfigManager::getConfigPathShown().c_str(), config->getUartPath(0).size(),
                        sizeof(dev->serial_info.path) - 1);
        VXBIO_LOG_LEAVE(COSRet::DEVNAME_TOO_LONG);
        return -1;
    }

    char* deviceName = copyString(drv->getDeviceName());
    char* fullName = nullptr;
    usb_id* table = nullptr;
    try {
        fullName = copyString(drv->getFullName());
        // Serial hardware gets the table's end entry alone: the framework
        // walks the table whatever the bus.
        table = usb ? buildUsbIdTable(*config) : new usb_id[1]();
    } catch (...) {
        delete[] deviceName;
        delete[] fullName;
        throw;
    }

    dev->driver_id = bio_get_empty_driver_id();
    dev->device_name = deviceName;
    dev->full_name = fullName;
    dev->bioinfo.biotype = static_cast<BioType>(drv->getBioType());
    dev->bioinfo.stotype = static_cast<StoType>(drv->getStoType());
    dev->bioinfo.eigtype = static_cast<EigType>(drv->getEigType());
    dev->bioinfo.vertype = static_cast<VerType>(drv->getVerType());
    dev->bioinfo.idtype = static_cast<IdType>(drv->getIdType());
    dev->bioinfo.bustype = static_cast<BusType>(drv->getBusType());
    dev->usb_info.id_table = table;
    if (usb) {
        dev->usb_info.driver_data = 0;
    } else {
        const std::string& path = config->getUartPath(0);
        memset(dev->serial_info.path, 0, sizeof(dev->serial_info.path));
        memcpy(dev->serial_info.path, path.c_str(), path.size());
        dev->serial_info.driver_data = 0;
    }

    fillOperationTable(dev);
    // The driver API version the framework checks right after this call.
    BIO_SET_DRV_API_VERSION(dev);

    bio_set_dev_status(dev, 0);
    bio_set_ops_result(dev, 0);
    bio_set_notify_mid(dev, 0);
    dev->enable = bio_dev_is_enable(dev, conf);
    // The PCI id table (the record's last word) is a const member the
    // framework's calloc already left zero.
    VXBIO_LOG_LEAVE(COSRet::OK);
    return 0;
}

}  // namespace

extern "C" {

int ops_configure(bio_dev* dev, GKeyFile* conf)
{
    VXBIO_LOG_ENTER();
    try {
        return configure(dev, conf);
    } catch (...) {
        VXBIO_LOG_LEAVE(COSRet::HOST_MEMORY);
        return -1;
    }
}

int ops_driver_init(bio_dev*)
{
    VXBIO_LOG_ENTER();
    VXBIO_LOG_LEAVE(COSRet::OK);
    return 0;
}

void ops_free(bio_dev* dev)
{
    VXBIO_LOG_ENTER();
    if (dev != nullptr) {
        // The record's reference to its device ends with the record.
        vxbio::setDeviceOf(dev, DeviceRef());
        delete[] dev->device_name;
        dev->device_name = nullptr;
        delete[] dev->full_name;
        dev->full_name = nullptr;
        freeUsbIdTable(dev->usb_info.id_table);
        dev->usb_info.id_table = nullptr;
    }
    VXBIO_LOG_LEAVE(COSRet::OK);
}

void ops_close(bio_dev* dev)
{
    VXBIO_LOG_ENTER();
    // The framework also closes after an open that an operation still
    // running on the record refused, on a thread of its own, also while
    // that operation starts: the operation keeps its status. The check and
    // the idle status are one step (endOverlay): an operation that starts
    // meanwhile shows its status after the close's idle, never under it.
    const vxbio::OverlayMark closing = vxbio::showOverlay(dev, VXBIO_STATUS_CLOSING, -1);
    VXBIO_LOG_LEAVE(COSRet::OK);
    vxbio::endOverlay(dev, closing, VXBIO_STATUS_IDLE, -1, -1);
}

const char* ops_get_dev_status_mesg(bio_dev* dev)
{
    if (dev != nullptr) (void)bio_get_dev_status(dev);
    return nullptr;
}

const char* ops_get_ops_result_mesg(bio_dev* dev)
{
    if (dev != nullptr) (void)bio_get_ops_result(dev);
    return nullptr;
}

void ops_attach(bio_dev*)
{
    VXBIO_LOG_ENTER();
    VXBIO_LOG_LEAVE(COSRet::OK);
}

}  // extern "C"
