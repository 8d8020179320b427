/* A probe driver for the framework daemon, used only by the end-to-end
 * tests: it proves the road daemon -> libusb -> umockdev testbed -> module
 * emulator without the real driver. Discover counts the devices with the
 * module's USB ids that libusb sees in the daemon's process and opens and
 * claims each one (which goes through the testbed's ioctl handler); enroll
 * and clean write and delete one framework feature, so that the client, the
 * authorisation and the database can be checked on the same private bus. */
#include <biometric_common.h>
#include <biometric_storage.h>
#include <biometric_version.h>
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PROBE_NAME "e2eprobe"

static struct usb_id probe_ids[2];

static int probe_count_devices(void)
{
	libusb_context *ctx = NULL;
	libusb_device **list = NULL;
	int found = 0;
	if (libusb_init(&ctx) != 0) {
		fprintf(stderr, "probe: libusb_init failed\n");
		return 0;
	}
	ssize_t n = libusb_get_device_list(ctx, &list);
	for (ssize_t i = 0; i < n; i++) {
		struct libusb_device_descriptor d;
		if (libusb_get_device_descriptor(list[i], &d) != 0)
			continue;
		if (d.idVendor != PROBE_VID || d.idProduct != PROBE_PID)
			continue;
		libusb_device_handle *h = NULL;
		int rc = libusb_open(list[i], &h);
		int claim = rc == 0 ? libusb_claim_interface(h, 0) : rc;
		fprintf(stderr, "probe: found %04x:%04x at bus %u address %u, open %d, claim %d\n",
			d.idVendor, d.idProduct, libusb_get_bus_number(list[i]),
			libusb_get_device_address(list[i]), rc, claim);
		if (claim == 0) {
			libusb_release_interface(h, 0);
			found++;
		}
		if (h != NULL)
			libusb_close(h);
	}
	if (list != NULL)
		libusb_free_device_list(list, 1);
	libusb_exit(ctx);
	return found;
}

static int probe_driver_init(bio_dev *dev) { (void)dev; return 0; }

static void probe_free(bio_dev *dev)
{
	free(dev->device_name);
	free(dev->full_name);
	dev->device_name = NULL;
	dev->full_name = NULL;
}

static int probe_discover(bio_dev *dev)
{
	(void)dev;
	int n = probe_count_devices();
	fprintf(stderr, "probe: discover -> %d\n", n);
	return n;
}

static int probe_open(bio_dev *dev)
{
	bio_set_all_abs_status(dev, 0, 100, 100);
	return 0;
}

static void probe_close(bio_dev *dev) { bio_set_dev_status(dev, 0); }

static int probe_enroll(bio_dev *dev, OpsActions action, int uid, int idx, char *idx_name)
{
	(void)action;
	bio_set_dev_status(dev, 201);
	int ok = probe_count_devices() > 0;
	sqlite3 *db = ok ? bio_sto_connect_db() : NULL;
	feature_info *info = NULL;
	if (db != NULL) {
		info = bio_sto_new_feature_info(uid, dev->bioinfo.biotype, dev->device_name, idx, idx_name);
		if (info != NULL) {
			info->sample = bio_sto_new_feature_sample(1, "cHJvYmU=");
			ok = bio_sto_set_feature_info(db, info) == 0;
			bio_sto_free_feature_info_list(info);
		} else {
			ok = 0;
		}
		bio_sto_disconnect_db(db);
	} else {
		ok = 0;
	}
	bio_set_all_abs_status(dev, 0, ok ? 200 : 202, ok ? 200 : 202);
	return ok ? 0 : -1;
}

static int probe_clean(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end)
{
	(void)action;
	bio_set_dev_status(dev, 701);
	sqlite3 *db = bio_sto_connect_db();
	int rc = db != NULL ? bio_sto_clean_feature_info(db, uid, dev->bioinfo.biotype, dev->device_name,
							 idx_start, idx_end) : -1;
	if (db != NULL)
		bio_sto_disconnect_db(db);
	bio_set_all_abs_status(dev, 0, rc == 0 ? 700 : 701, rc == 0 ? 700 : 701);
	return rc == 0 ? 0 : -1;
}

/* Verify and identify match whatever is asked: they are there so that a soak
 * of the daemon can run the same calls through the probe as through the
 * real driver. */
static int probe_verify(bio_dev *dev, OpsActions action, int uid, int idx)
{
	(void)action; (void)uid;
	bio_set_dev_status(dev, DEVS_VERIFY_DOING);
	bio_set_all_abs_status(dev, 0, OPS_VERIFY_MATCH, NOTIFY_VERIFY_MATCH);
	return idx;
}

static int probe_identify(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end)
{
	(void)action; (void)idx_start; (void)idx_end;
	bio_set_dev_status(dev, DEVS_IDENTIFY_DOING);
	bio_set_all_abs_status(dev, 0, OPS_IDENTIFY_MATCH, NOTIFY_IDENTIFY_MATCH);
	return uid;
}

static int probe_stop(bio_dev *dev, int waiting_ms) { (void)dev; (void)waiting_ms; return 0; }
static const char *probe_no_text(bio_dev *dev) { (void)dev; return NULL; }
static void probe_notice(bio_dev *dev) { (void)dev; }

__attribute__((visibility("default"))) int ops_configure(bio_dev *dev, GKeyFile *conf)
{
	dev->driver_id = bio_get_empty_driver_id();
	dev->device_name = strdup(PROBE_NAME);
	dev->full_name = strdup("End-to-end probe driver");
	BIO_SET_DRV_API_VERSION(dev);
	dev->bioinfo.biotype = BioT_FingerPrint;
	dev->bioinfo.stotype = StoT_Device;
	dev->bioinfo.eigtype = EigT_Eigenvalue;
	dev->bioinfo.vertype = VerT_Hardware;
	dev->bioinfo.idtype = IdT_Hardware;
	dev->bioinfo.bustype = BusT_USB;
	probe_ids[0].idVendor = PROBE_VID;
	probe_ids[0].idProduct = PROBE_PID;
	probe_ids[0].description = "emulated module";
	dev->usb_info.id_table = probe_ids;
	dev->usb_info.driver_data = 0;

	dev->ops_driver_init = probe_driver_init;
	dev->ops_free = probe_free;
	dev->ops_discover = probe_discover;
	dev->ops_open = probe_open;
	dev->ops_close = probe_close;
	dev->ops_enroll = probe_enroll;
	dev->ops_clean = probe_clean;
	dev->ops_verify = probe_verify;
	dev->ops_identify = probe_identify;
	dev->ops_stop_by_user = probe_stop;
	dev->ops_get_dev_status_mesg = probe_no_text;
	dev->ops_get_ops_result_mesg = probe_no_text;
	dev->ops_get_notify_mid_mesg = probe_no_text;
	dev->ops_attach = probe_notice;
	dev->ops_detach = probe_notice;

	bio_set_dev_status(dev, 0);
	bio_set_ops_result(dev, 0);
	bio_set_notify_mid(dev, 0);
	dev->enable = bio_dev_is_enable(dev, conf);
	return 0;
}
