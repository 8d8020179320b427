// The one fingerprint module of the process: its enumeration element, the
// connection opened on it through the COSAPI_* entry points, the device
// information read at connect, the per-device feature record taken from the
// configuration, three named recursive mutexes and the flags shared by the
// enrol and verify state machines and the stop path.
//
// Every operation returns a COS code (0 = success) and never throws.
//
// Locking: m_opMutex serialises module access; enrol and verify hold
// m_opMutex, m_getListMutex and m_abortMutex (in that order) for their whole
// run. A stop from another thread meets the running operation in
// loop_condition(): the operation parks there, the stop thread sends the
// module's cancel, and the operation ends with DEV_OP_CANCEL. Every wait of
// the stop thread has a deadline (stopEnroll(waiting_ms)). A call from
// another thread that must not wait behind a running enrolment or
// verification claims the device first (claim(wait_ms), with a deadline); an
// operation waits for a held claim before it takes m_opMutex, and a claimant
// takes m_opMutex only once it holds the claim, so neither waits for the
// other while holding anything the other needs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "COSAPI.h"

// The device's feature record, derived from the configuration section of its
// COS type and from its device information.
struct fingerDevFeature {
    uint32_t m_fpdata_type;  // _COSAPI_FPDataType: 1 index records, 2 data records
    bool m_sn_binding;
    uint32_t m_product_id;
    bool m_sync_device_records;
    size_t m_max_user_record_count;
    size_t m_max_total_record_count;  // ids the driver may use, from m_start_enroll_id on
    size_t m_start_enroll_id;
    bool m_support_usb_selective_suspend;
    bool m_verify_before_enroll;
};

// Enrol callback: (code, progress in percent, enrolled record or null, arg).
// The record is given only in the final success call (code 0). The return
// value of that call is honoured: non-zero (the caller could not keep the
// new finger) makes the enrolment fail with that code, and the new template
// is removed from the module again. Other calls' results are ignored.
typedef int (*FingerEnrollCallback)(int code, size_t progress, const _COSAPI_FPRecord* record, void* arg);
// Verify callback: (code, final flag, matched results or null, their count,
// arg). Results only in the final success call. The result is ignored.
typedef int (*FingerVerifyCallback)(int code, unsigned char final_status, const _COSAPI_VerifyFPResult* results,
                                    size_t count, void* arg);

class FingerDevice {
public:
    explicit FingerDevice(const _COSAPI_ENUM_ELEMENT* element);
    ~FingerDevice();
    FingerDevice(const FingerDevice&) = delete;
    FingerDevice& operator=(const FingerDevice&) = delete;

    // --- enumeration, context and checks (no device object needed)
    // Two-call pattern: null elements asks for the count.
    static uint32_t enumDevice(_COSAPI_ENUM_ELEMENT* elements, size_t* count);
    static uint32_t getDeviceContext(_cosDeviceContext* context);
    static uint32_t checkDeviceSupported(const _COSAPI_DevInfo* info);
    static uint32_t getFeature(_COSAPI_COSTYPE type, const _COSAPI_DevInfo* info, fingerDevFeature* feature);
    // Logs the list: indexes, and for data records their length and a
    // SHA-256 prefix (never the template bytes).
    static uint32_t printFPRecords(const _COSAPI_FPRecord* list, size_t count);

    // --- connection (each waits for a running operation to end first)
    // CONNECT_FAIL once retired. DEV_BUSY (the connection kept) when the
    // probe of a held connection could not be sent: a stopped threaded
    // operation's worker still reads the answers the module owes it.
    uint32_t connect(unsigned char& already_connected, unsigned char force);
    // Nothing to do (and no lock taken) once retired.
    long disconnect();
    // Disconnects and refuses every later connect: the manager has let go of
    // this object (it stays valid for whoever still holds a DeviceRef to it).
    void retire();
    bool isRetired() const { return m_retired.load(); }

    // --- the device for a call from another thread that is neither an
    // enrolment nor a verification (the open's re-probe and its first-open
    // steps, the manager letting the device go)
    // Waits at most wait_ms (negative: without a bound) until no enrolment
    // or verification runs and no other claim is held: 0, or DEV_BUSY when
    // the time is up. While the claim is held, an enrolment or verification
    // that starts waits for its release before it touches the module (it
    // counts as running all the same: a stop is not lost). The claimant's
    // connection changes then never wait behind an operation.
    uint32_t claim(long wait_ms);
    void release();
    // Holds a claim for a scope (when it got it: result() 0).
    class Claim {
    public:
        Claim(FingerDevice& device, long wait_ms) : m_device(device), m_rc(device.claim(wait_ms)) {}
        ~Claim() {
            if (m_rc == 0) m_device.release();
        }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        uint32_t result() const { return m_rc; }

    private:
        FingerDevice& m_device;
        uint32_t m_rc;
    };

    // --- module records, within the driver's id range
    // The caller passes *list == nullptr and owns the list handed out
    // (freeFPList). Lists are sized from the module's capacity.
    uint32_t getFPList(_COSAPI_FPRecord** list, size_t* count);
    uint32_t deleteFPList(const _COSAPI_FPRecord* list, size_t count);
    uint32_t calibrate();

    // --- enrol, verify, stop (state machines)
    uint32_t enroll(FingerEnrollCallback cb, void* arg);
    uint32_t startEnroll(FingerEnrollCallback cb, void* arg);
    uint32_t getEnrollStatus(FingerEnrollCallback cb, void* arg);
    uint32_t verify_before_enroll(const _COSAPI_FPRecord* list, size_t count, FingerEnrollCallback cb, void* arg);
    uint32_t verify(const _COSAPI_FPRecord* list, size_t count, size_t bad_image_limit, FingerVerifyCallback cb,
                    void* arg);
    uint32_t getVerifyStatus(const _COSAPI_FPRecord* list, size_t count, size_t bad_image_limit,
                             FingerVerifyCallback cb, void* arg);
    uint32_t startVerify(const _COSAPI_FPRecord* list, size_t count, size_t bad_image_limit,
                         FingerVerifyCallback cb, void* arg);
    // Cancels a running enrolment or verification and waits until it has
    // ended, at most waiting_ms milliseconds (negative: kDefaultStopWaitMs).
    // 0; CONNECT_FAIL when not connected; DEV_TIMEOUT when the operation did
    // not end in time (the cancel stays requested: the operation cancels
    // itself at its next poll).
    uint32_t stopEnroll(long waiting_ms);
    uint32_t stopEnroll() { return stopEnroll(-1); }
    uint32_t stopVerify(long waiting_ms);
    uint32_t stopVerify() { return stopVerify(-1); }
    uint32_t loop_condition(bool& keep_going);

    // --- records (static)
    static uint32_t isFingerIdentical(const _COSAPI_FPRecord* a, const _COSAPI_FPRecord* b);
    static uint32_t newFPList(size_t n, _COSAPI_FPRecord** out);
    static uint32_t freeFPList(_COSAPI_FPRecord* list, size_t n);
    static uint32_t newFPRecord(size_t index, _COSAPI_FPRecord** out);
    static uint32_t newFPRecord(_COSAPI_FPDataType type, const unsigned char* bytes, size_t length,
                                _COSAPI_FPRecord** out);
    static uint32_t freeFPRecord(_COSAPI_FPRecord* record);
    static uint32_t copyFPRecord(const _COSAPI_FPRecord* from, _COSAPI_FPRecord* to);

    // --- getters
    const _COSAPI_DevInfo* getDevInfo() const { return &m_devInfo; }
    const fingerDevFeature* getDevFeature() const { return &m_devFeature; }
    bool isOPEnroll() const { return m_opEnroll.load(); }
    size_t getEnrollProgress() const { return m_enrollProgress.load(); }
    bool isConnected() const { return m_connected.load(); }
    const _COSAPI_ENUM_ELEMENT& getElement() const { return m_element; }

    // Called with every new connection before its first command (null: none,
    // as in the driver). The driver's tests set it to scale the connection's
    // exchange time-outs down to the emulated module's speed. Returns the
    // hook before (a test's own hook may call it too).
    using ConnectionHook = void (*)(_COSAPIContext* connection);
    static ConnectionHook setConnectionHook(ConnectionHook hook);

    // Sleep/shutdown listener on the system bus (PowerStateMonitor.cpp); no
    // operation starts it. Blocks until stop_power_state_monitor() or until
    // the bus connection is lost; while the system sleeps (m_sleeping) the
    // polling loops pause. Returns 0 when stopped, UNKOWN when the bus or
    // its match rules cannot be had, COMMUNICATE_FAIL when the bus went away.
    uint32_t power_state_monitor();
    // Makes a running listener return at its next turn (one that starts
    // later returns at once: a stop is never lost).
    void stop_power_state_monitor() { m_monitorStop = true; }

    // --- firmware (defined with the built-in firmware table, src/devices/firmware/)
    static uint32_t try_update_firmware(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context);
    static uint32_t try_download_firmware(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context);
    // The second pass of the update when the module is on the bus only as
    // its loader, under a COS type no section supports (its application
    // element is gone, so no FingerDevice can take the step): the loader of
    // the first section whose update is due takes that section's image, and
    // `element` is set to the module back under the section's COS type.
    // Never taken while a module of a supported COS type is on the bus, nor
    // once the update is recorded: ENUM_FAIL then, as when no loader is found.
    static uint32_t try_update_firmware_in_loader(_COSAPI_ENUM_ELEMENT& element, _cosDeviceContext& context);
    // Whether try_update_firmware_in_loader would find a loader (nothing is
    // sent to any device).
    static bool has_pending_loader(_cosDeviceContext& context);
    static bool check_need_update(const char* target_version, const char* module_version);
    static bool is_to_loader_new_version(const char* module_version);
    static bool parse_ver_string(const char* text, unsigned char* major, unsigned char* minor,
                                 unsigned char* build, unsigned char* sub);

    // Progress of the n-th accepted touch (j counts from 1) of an enrolment
    // of n captures with threshold t; 100 at most.
    static size_t enrollProgressFor(size_t j, size_t n, size_t t);
    // The module list capacity used for this device: its template capacity
    // or the end of the driver's id range, whichever is larger (at least 1,
    // at most kMaxListCapacity). A module that lists more is listed again
    // with the number it reported.
    size_t listCapacity() const;

    // Every slot number a module command can carry (two bytes): a list
    // holds what the module reports up to that.
    static constexpr size_t kMaxListCapacity = 0x10000;
    // The highest id an enrolment chooses. The verification names the
    // candidate templates in one identification command, one byte per slot:
    // a finger enrolled above 255 could only be identified against all the
    // module's templates, and a module that lists its slots in a 32-byte
    // table would never show it (its slot would look free to the next
    // enrolment). Templates found above 255 are kept, listed and verified.
    static constexpr size_t kMaxEnrollIndex = 255;
    static constexpr long kDefaultStopWaitMs = 10000;
    // Consecutive communication failures the duplicate check tolerates
    // before it gives up with COMMUNICATE_FAIL.
    static constexpr unsigned kMaxDuplicateCheckCommFailures = 8;
    static constexpr unsigned kReconnectTries = 3;

    // --- fields (the other parts of the driver read them through the getters;
    // m_needSync is set by detach and cleared by open)
    void* m_opMutex = nullptr;
    void* m_getListMutex = nullptr;
    void* m_abortMutex = nullptr;
    _COSAPI_ENUM_ELEMENT m_element{};
    _COSAPIContext* m_context = nullptr;
    _COSAPI_DevInfo m_devInfo{};
    fingerDevFeature m_devFeature{};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_captureStarted{false};
    std::atomic<bool> m_opEnroll{false};
    std::atomic<size_t> m_enrollProgress{0};
    std::atomic<bool> m_verifying{false};
    std::atomic<bool> m_needSync{false};
    std::atomic<bool> m_sleeping{false};
    std::atomic<bool> m_monitorStop{false};
    std::atomic<bool> m_retired{false};
    // DeviceRefs held on this object (see DeviceManager.h).
    std::atomic<long> m_refs{0};

private:
    // Stop handshake between the operation thread and a stop thread.
    enum class StopPhase {
        None,       // no stop pending
        Requested,  // a stop thread waits for the operation to park
        Parked,     // the operation waits in loop_condition for the cancel
        Aborted,    // the stop thread has sent the cancel
        Orphaned,   // the stop thread gave up waiting: the operation cancels itself
    };
    // Marks an enrol or verify as running for the stop path (the whole call,
    // so that a stop arriving while it starts is not lost), then waits for a
    // held claim's release.
    void beginOperation();
    void endOperation();
    // A new or closed connection ends any capture that no enrolment or
    // verification of this object is running (a running one ends its own:
    // its reconnects do not end it).
    void endIdleCapture();
    uint32_t stopOperation(long waiting_ms, const char* what);

    // The module's records of one kind (index or data records), sized from
    // its capacity; *list is handed out on success (freeFPList).
    uint32_t listModule(uint32_t kind, _COSAPI_FPRecord** list, size_t* count, size_t* capacity);
    // Whether the module lists a template at index: 0 and *present, or the
    // listing's failure (then nothing is known).
    uint32_t moduleHasIndex(size_t index, bool* present);
    // The record the module lists at index, of kind m_fpdata_type.
    uint32_t moduleRecordAt(size_t index, _COSAPI_FPRecord** record);
    // One forced reconnect; true on success.
    bool reconnectOnce();
    // Reconnects after a failed exchange, out of a budget of kReconnectTries
    // that the caller keeps for the whole operation (used counts the
    // attempts) and gives back only when the module answers well again. A
    // module that fails again after each successful reconnect thus ends the
    // operation instead of restarting it for ever. true once connected;
    // false when the budget is spent.
    bool reconnectWithin(unsigned& used, uint32_t why);
    void lockOperation();
    void unlockOperation();
    // Closes the connection (m_opMutex held).
    void closeConnection();
    // Lists the module and picks the lowest free id of the driver's range,
    // at most kMaxEnrollIndex (DEV_STORAGE_FULL when none is left); *list is
    // handed out.
    uint32_t pickFreeIndex(_COSAPI_FPRecord** list, size_t* listed, size_t* capacity, size_t* free);
    // Cancels any capture and starts the module's enrolment into index.
    uint32_t startModuleEnroll(size_t index);
    // Polls the running enrolment until a final state (or, with
    // untilFirstTouch, the first accepted touch); j is the touch counter's
    // start. Returns the last state, or the stop's code.
    uint32_t pollEnrollment(size_t j, bool untilFirstTouch, FingerEnrollCallback cb, void* arg,
                            _COSAPI_FPRecord* result);
    void reportVerifyEnd(uint32_t code, FingerVerifyCallback cb, void* arg, const _COSAPI_VerifyFPResult* results,
                         size_t n);

    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    unsigned m_opActive = 0;  // enrol/verify calls in progress
    bool m_claimed = false;   // claim() held (guarded by m_stopMutex)
    StopPhase m_stopPhase = StopPhase::None;
    size_t m_enrollTarget = 0;  // module index of the running enrolment
};
