// The sleep/shutdown listener: follows the login manager's PrepareForSleep
// and PrepareForShutdown signals on the system bus and keeps m_sleeping in
// step with them, so that the polling loops pause while the system sleeps.
//
// Only the login manager may put the driver to sleep: the match rules name
// it as the sender (the bus delivers a broadcast signal of those rules only
// when it comes from the owner of org.freedesktop.login1), and a signal
// addressed to this connection alone is ignored, since the bus hands those
// over whatever the rules say. Otherwise any local process could pause every
// fingerprint operation with one signal.
#include <dbus/dbus.h>

#include "CommUtil.h"
#include "FingerDevice.h"
#include "vxbio_codes.h"
#include "vxbio_log.h"

namespace R = COSRet;

namespace {

constexpr const char* kLoginInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSleepRule =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
    "member='PrepareForSleep'";
constexpr const char* kShutdownRule =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
    "member='PrepareForShutdown'";
constexpr unsigned kTurnMs = 64;

// A private connection of the listener's own, closed on every way out.
struct BusConnection {
    DBusConnection* c = nullptr;
    ~BusConnection() {
        if (c == nullptr) return;
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};

struct BusError {
    DBusError e;
    BusError() { dbus_error_init(&e); }
    ~BusError() { dbus_error_free(&e); }
    bool set() const { return dbus_error_is_set(&e); }
};

// The boolean first argument of a signal; false when it has none.
bool boolArgument(DBusMessage* msg, bool* value) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_BOOLEAN) return false;
    dbus_bool_t b = FALSE;
    dbus_message_iter_get_basic(&it, &b);
    *value = b != FALSE;
    return true;
}

}  // namespace

uint32_t FingerDevice::power_state_monitor() {
    VXBIO_LOG_ENTER();
    BusError err;
    BusConnection bus;
    bus.c = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err.e);
    if (err.set()) {
        VXBIO_LOG("Connection Error (%s)", err.e.message);
        VXBIO_LOG_LEAVE(R::UNKOWN);
        return R::UNKOWN;
    }
    if (bus.c == nullptr) {
        VXBIO_LOG("Failed to connect to the D-Bus daemon.");
        VXBIO_LOG_LEAVE(R::UNKOWN);
        return R::UNKOWN;
    }
    // The library would end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(bus.c, FALSE);
    for (const char* rule : {kSleepRule, kShutdownRule}) {
        dbus_bus_add_match(bus.c, rule, &err.e);
        dbus_connection_flush(bus.c);
        if (err.set()) {
            VXBIO_LOG("Match Error (%s)", err.e.message);
            VXBIO_LOG_LEAVE(R::UNKOWN);
            return R::UNKOWN;
        }
    }
    VXBIO_LOG("Listening for sleep signals...");
    uint32_t ret = 0;
    while (!m_monitorStop.load()) {
        if (!dbus_connection_read_write(bus.c, 0)) {
            VXBIO_LOG("system bus connection lost");
            ret = R::COMMUNICATE_FAIL;
            break;
        }
        while (DBusMessage* msg = dbus_connection_pop_message(bus.c)) {
            bool value = false;
            const bool broadcast = dbus_message_get_destination(msg) == nullptr;
            if (!broadcast) {
                // Addressed to this connection only: not the login manager's.
            } else if (dbus_message_is_signal(msg, kLoginInterface, "PrepareForSleep")) {
                if (!boolArgument(msg, &value)) {
                    VXBIO_LOG("PrepareForSleep without its argument, ignored");
                } else if (value) {
                    m_sleeping = true;
                    VXBIO_LOG("System is going to sleep...");
                } else {
                    m_sleeping = false;
                    VXBIO_LOG("System is waking up...");
                }
            } else if (dbus_message_is_signal(msg, kLoginInterface, "PrepareForShutdown")) {
                // false: the shutdown was called off, the system stays up.
                if (boolArgument(msg, &value) && !value) {
                    m_sleeping = false;
                    VXBIO_LOG("shutdown cancelled");
                } else {
                    m_sleeping = true;
                    VXBIO_LOG("System is going to shudown...");
                }
            }
            dbus_message_unref(msg);
        }
        CommUtil_Sleep(kTurnMs);
    }
    // Nobody is left to announce the wake-up: the loops must not wait for it.
    m_sleeping = false;
    m_monitorStop = false;
    VXBIO_LOG_LEAVE(ret);
    return ret;
}
