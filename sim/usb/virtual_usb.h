/*
 * Control API of the virtual USB layer.
 *
 * libvirtual_usb.so replaces the system's libhidapi-libusb and libusb-1.0
 * underneath their C APIs: it exports hid_* and libusb_* functions that act on
 * an in-process registry of virtual devices instead of real hardware. The
 * functions below (prefix vusb_) let a test add and remove ("unplug") such
 * devices, play the device side of the HID and bulk pipes, inject faults and
 * inspect what the host did.
 *
 * Link a test binary against libvirtual_usb.so, or LD_PRELOAD it into a
 * process linked against the real libraries and reach this API through
 * dlsym(RTLD_DEFAULT, "vusb_...") or Python ctypes. Every function is plain C.
 *
 * Errors: functions returning int give 0 on success and -1 for an unknown
 * device id or a bad argument; nothing aborts or throws. Device ids are never
 * reused, so a stale id after an unplug or vusb_reset() is simply unknown.
 *
 * Threading: every function is thread-safe (one registry mutex). Handlers are
 * called without that mutex held, so they may call any vusb_ function (e.g.
 * queue input reports from an output-report handler). Replacing or clearing a
 * handler, removing its device or vusb_reset() waits until calls of that
 * device's handlers running on OTHER threads have returned; once it returns,
 * the old handler's context may be destroyed.
 */
#ifndef VIRTUAL_USB_H
#define VIRTUAL_USB_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VUSB_API __attribute__((visibility("default")))

/* Identifies one plugged device. 0 is never a valid id. */
typedef uint32_t vusb_device_id;

/* ------------------------------------------------------------------------ */
/* Devices                                                                   */
/* ------------------------------------------------------------------------ */

/*
 * What a device looks like to hid_enumerate and libusb. Fill it with
 * vusb_device_spec_init() first, then change what the test cares about.
 * Strings are copied by vusb_add_device.
 */
typedef struct vusb_device_spec {
  uint16_t vendor_id;
  uint16_t product_id;
  const char* path;             /* HID path (hid_open_path); must be non-empty */
  const wchar_t* serial_number; /* NULL = no serial string (HID field NULL, iSerialNumber 0) */
  const wchar_t* manufacturer;  /* NULL = none */
  const wchar_t* product;       /* NULL = none */
  uint16_t release_number;      /* bcdDevice */
  int32_t interface_number;     /* HID interface number */
  uint16_t usage_page;
  uint16_t usage;
  int32_t bus_type;       /* hidapi's hid_bus_type value */
  uint32_t report_size;   /* HID report size without report id: 64 or 1024 (2..4096 accepted) */
  int32_t libusb_visible; /* non-zero: listed by libusb_get_device_list */
} vusb_device_spec;

/* Sets the defaults: ids 0, path NULL, no strings, release 0x0100, interface
 * 0, usage page 0xFF00, usage 0x0001, bus type USB (1), report size 64,
 * visible to libusb. The USB descriptor tree starts empty. */
VUSB_API void vusb_device_spec_init(vusb_device_spec* spec);

/* Plugs in a device; returns its id, or 0 when the description is invalid (NULL,
 * empty path, report size out of range). Devices are enumerated (HID and
 * libusb) in the order they were added. Several live devices may share a
 * path; hid_open_path opens the first. */
VUSB_API vusb_device_id vusb_add_device(const vusb_device_spec* spec);

/* Unplugs the device: it disappears from enumeration, every blocked
 * hid_read_timeout / libusb_bulk_transfer on it wakes up and fails, and all of
 * its handles stay dead for good (even if a device with the same path is added
 * again). Handles must still be closed by their owner. Returns -1 when the id
 * is unknown. */
VUSB_API int vusb_remove_device(vusb_device_id device);

/* Unplugs every device and clears global faults and counters. For test
 * isolation; call between tests. */
VUSB_API void vusb_reset(void);

/* Writes the path under which hid_enumerate lists the device's HID interface
 * (NUL-terminated, cut to capacity) and returns its full length without the
 * NUL; 0 for an unknown id. In this layer it is the path the device was added with; where
 * the devices are played under the real hidapi (libvirtual_usb_umockdev.so)
 * it is the USB location that hidapi derives, such as "1-2:1.0". */
VUSB_API size_t vusb_device_path(vusb_device_id device, char* buffer, size_t capacity);

/* The device's HID report size, or 0 for an unknown id. */
VUSB_API uint32_t vusb_report_size(vusb_device_id device);

/* ------------------------------------------------------------------------ */
/* USB descriptors seen through libusb                                        */
/* ------------------------------------------------------------------------ */

/* Appends one interface alternate setting to the device's configuration.
 * Settings with the same interface number form one libusb_interface (in the
 * order added); interfaces appear in order of their first setting.
 * Endpoints added next belong to this setting. */
VUSB_API int vusb_add_interface(vusb_device_id device, uint8_t interface_number, uint8_t alternate_setting,
                                uint8_t interface_class);

/* Appends an endpoint to the setting added last. address bit 7 set = IN;
 * attributes bits 0-1 = transfer type (2 bulk, 3 interrupt). Returns -1 when
 * no setting was added yet. Bulk transfers are only served on endpoints
 * declared here with the bulk type. */
VUSB_API int vusb_add_endpoint(vusb_device_id device, uint8_t address, uint8_t attributes, uint16_t max_packet_size);

/* ------------------------------------------------------------------------ */
/* HID side                                                                   */
/* ------------------------------------------------------------------------ */

/*
 * Called synchronously inside hid_write, on the writer's thread, for every
 * successful write. report/length: the output report without the report-id
 * byte 0 that hid_write received first (a non-zero first byte is kept, as
 * hidapi sends it as part of the report), cut at the report size, never
 * padded. raw_length: the length passed to hid_write.
 */
typedef void (*vusb_output_report_handler)(void* context, vusb_device_id device, const uint8_t* report, size_t length,
                                           size_t raw_length);

/* Installs (or, with handler NULL, clears) the output-report handler. Without
 * a handler writes are accepted and dropped. See the threading note above. */
VUSB_API int vusb_set_output_handler(vusb_device_id device, vusb_output_report_handler handler, void* context);

/* Clears the output-report handler only while it is still this handler with
 * this context, so an owner that detaches late cannot remove the handler of
 * whoever attached after it. Waits like vusb_set_output_handler. */
VUSB_API int vusb_clear_output_handler(vusb_device_id device, vusb_output_report_handler handler, void* context);

/* Queues one input report for hid_read_timeout/hid_read. Shorter data is
 * zero-filled to the report size; longer data is refused (-1). The queue
 * holds at most 30 reports: beyond that the OLDEST is dropped, as hidapi's
 * libusb backend does when the host reads too slowly. Reports queued while no
 * handle is open wait for the next reader. Does not block. */
VUSB_API int vusb_queue_input_report(vusb_device_id device, const uint8_t* data, size_t length);

/* Like vusb_queue_input_report, but first waits, up to wait_ms, while the
 * queue is full and a live handle is open (a device sends only as fast as the
 * host polls). After wait_ms it queues anyway, dropping the oldest. Returns -1
 * if the device is unplugged meanwhile. */
VUSB_API int vusb_queue_input_report_paced(vusb_device_id device, const uint8_t* data, size_t length, int wait_ms);

/* ------------------------------------------------------------------------ */
/* Bulk side                                                                  */
/* ------------------------------------------------------------------------ */

/*
 * IN direction (device to host): a queue of steps served in order.
 *  - a data chunk: one transfer takes min(requested, rest of the chunk) bytes
 *    and succeeds; the rest of the chunk stays for the next transfer;
 *  - "timeout after N": the next transfer takes up to N bytes (at most the
 *    requested size, from the chunks that follow), waits its timeout and
 *    returns LIBUSB_ERROR_TIMEOUT with transferred = bytes taken;
 *  - "error E": the next transfer returns E with nothing transferred.
 * With nothing queued a transfer waits up to its timeout (0 = forever) for
 * data and returns LIBUSB_ERROR_TIMEOUT with 0 bytes.
 * An unplug wakes a waiting transfer: LIBUSB_ERROR_NO_DEVICE.
 */
VUSB_API int vusb_bulk_in_queue(vusb_device_id device, const uint8_t* data, size_t length);
VUSB_API int vusb_bulk_in_timeout_after(vusb_device_id device, size_t bytes);
VUSB_API int vusb_bulk_in_error(vusb_device_id device, int libusb_error);

/*
 * OUT direction (host to device): by default every transfer is accepted
 * whole. Scripted steps, each used by one transfer, in order:
 *  - "accept at most N": takes min(N, length) bytes and succeeds (short);
 *  - "timeout after N": takes min(N, length) bytes, waits the transfer's
 *    timeout and returns LIBUSB_ERROR_TIMEOUT;
 *  - "error E": takes nothing and returns E.
 * While paused (and no step is queued) a transfer takes nothing, waits up to
 * its timeout and returns LIBUSB_ERROR_TIMEOUT, as a device that NAKs does.
 * All accepted bytes are appended, in order, to the device's OUT sink.
 */
VUSB_API int vusb_bulk_out_accept_at_most(vusb_device_id device, size_t bytes);
VUSB_API int vusb_bulk_out_timeout_after(vusb_device_id device, size_t bytes);
VUSB_API int vusb_bulk_out_error(vusb_device_id device, int libusb_error);
VUSB_API int vusb_bulk_out_pause(vusb_device_id device, int paused);

/* Copies up to capacity bytes of the OUT sink into buffer (may be NULL with
 * capacity 0) and returns the sink's total size (0 for an unknown id). */
VUSB_API size_t vusb_bulk_out_data(vusb_device_id device, uint8_t* buffer, size_t capacity);

/* Empties the OUT sink. */
VUSB_API int vusb_bulk_out_clear(vusb_device_id device);

/* Called after each OUT transfer that accepted bytes, on the transferring
 * thread, with the bytes accepted by that transfer. NULL clears it. */
typedef void (*vusb_bulk_out_handler)(void* context, vusb_device_id device, const uint8_t* data, size_t length);
VUSB_API int vusb_set_bulk_out_handler(vusb_device_id device, vusb_bulk_out_handler handler, void* context);

/* One libusb_bulk_transfer call as the device saw it. */
typedef struct vusb_bulk_transfer_record {
  uint8_t endpoint;    /* bit 7 set = IN */
  uint32_t requested;  /* length argument */
  uint32_t timeout_ms; /* timeout argument */
  int32_t result;      /* value returned */
  int32_t transferred; /* *actual_length reported */
} vusb_bulk_transfer_record;

/* Number of bulk transfers made on the device so far (both directions). */
VUSB_API size_t vusb_bulk_transfer_count(vusb_device_id device);

/* Copies the index-th transfer record (0 = oldest). -1 when out of range. */
VUSB_API int vusb_bulk_transfer_at(vusb_device_id device, size_t index, vusb_bulk_transfer_record* record);

/* ------------------------------------------------------------------------ */
/* Fault injection                                                            */
/* ------------------------------------------------------------------------ */

typedef enum vusb_hid_fault {
  VUSB_FAULT_HID_OPEN = 1,  /* value != 0: hid_open_path/hid_open fail until cleared with 0 */
  VUSB_FAULT_HID_WRITE = 2, /* value N > 0: the next N hid_write calls fail (-1); < 0: until cleared */
  VUSB_FAULT_HID_READ = 3   /* value != 0: hid_read_timeout/hid_read fail (-1) until cleared */
} vusb_hid_fault;

VUSB_API int vusb_set_hid_fault(vusb_device_id device, vusb_hid_fault fault, int value);

typedef enum vusb_libusb_fault {
  /* global: pass device 0 */
  VUSB_FAULT_LIBUSB_INIT = 1,
  VUSB_FAULT_LIBUSB_GET_DEVICE_LIST = 2,
  /* per device */
  VUSB_FAULT_LIBUSB_GET_DEVICE_DESCRIPTOR = 3,
  VUSB_FAULT_LIBUSB_OPEN = 4,
  VUSB_FAULT_LIBUSB_GET_STRING_DESCRIPTOR = 5,
  VUSB_FAULT_LIBUSB_GET_CONFIG_DESCRIPTOR = 6,
  VUSB_FAULT_LIBUSB_CLAIM_INTERFACE = 7
} vusb_libusb_fault;

/* The named libusb call returns libusb_error (a negative LIBUSB_ERROR_*
 * value) until cleared with 0. */
VUSB_API int vusb_set_libusb_fault(vusb_device_id device, vusb_libusb_fault fault, int libusb_error);

/* ------------------------------------------------------------------------ */
/* Inspection                                                                 */
/* ------------------------------------------------------------------------ */

typedef struct vusb_device_stats {
  uint32_t hid_open_calls;        /* hid_open_path/hid_open calls that selected this device, failed ones included */
  uint32_t hid_open_handles;      /* HID handles currently open */
  uint32_t hid_write_calls;       /* all hid_write calls, failed ones included */
  uint32_t last_write_length;     /* raw length passed to the last hid_write */
  uint32_t input_reports_queued;  /* reports waiting to be read */
  uint32_t input_reports_dropped; /* reports lost to the 30-report limit */
  uint32_t libusb_open_handles;   /* libusb handles currently open */
  uint32_t claimed_interfaces;    /* interfaces currently claimed, over all handles */
  uint64_t bulk_in_pending;       /* bytes still queued for IN transfers */
  uint64_t bulk_out_received;     /* bytes in the OUT sink */
} vusb_device_stats;

VUSB_API int vusb_get_device_stats(vusb_device_id device, vusb_device_stats* stats);

/* Objects the host currently holds, over all devices: lets a test check that
 * closing a connection released everything. */
typedef struct vusb_global_stats {
  uint32_t hid_init_calls;
  uint32_t hid_exit_calls;
  uint32_t hid_handles;
  uint32_t hid_enumerations; /* lists not yet freed */
  uint32_t libusb_contexts;
  uint32_t libusb_devices;      /* referenced libusb_device objects */
  uint32_t libusb_device_lists; /* lists not yet freed */
  uint32_t libusb_handles;
  uint32_t libusb_config_descriptors;
} vusb_global_stats;

VUSB_API void vusb_get_global_stats(vusb_global_stats* stats);

/* ------------------------------------------------------------------------ */
/* Serving a device to other processes                                        */
/* ------------------------------------------------------------------------ */

/*
 * A device of this process, served to other processes that have this layer
 * underneath (see sim/usb/remote.h): they find it in their runtime directory
 * (RIREVOVOZO_VIRTUAL_RUNTIME_DIR) and use it as if it were theirs. One of
 * them at a time may open it; peers of another user are refused.
 */
typedef struct vusb_server vusb_server;

/* Starts serving: listens on socket_path, then writes the description to
 * description_path (atomically: its presence means ready). Returns NULL when
 * the device is unknown or a file cannot be made, with the reason in error
 * (NUL-terminated, cut to capacity). */
VUSB_API vusb_server* vusb_serve_device(vusb_device_id device, const char* socket_path, const char* description_path,
                                        char* error, size_t capacity);

/* 1 while the served device is plugged in, 0 once it was unplugged (the
 * clients were told). */
VUSB_API int vusb_server_alive(const vusb_server* server);

/* Number of clients connected now, and whether one has the device open. */
VUSB_API size_t vusb_server_clients(const vusb_server* server, int* opened);

/* Stops serving: the clients see an unplug, the two files are removed, the
 * server's threads are joined and it is freed. NULL is fine. */
VUSB_API void vusb_server_stop(vusb_server* server);

/* ------------------------------------------------------------------------ */
/* Scripted adapter                                                           */
/* ------------------------------------------------------------------------ */

/*
 * A table of expected request frames and their replies, attached to a
 * device's HID side (it installs the device's output-report handler). It
 * joins the host's output reports into frames (2-byte little-endian packet
 * header: bit 0 first, bit 1 last, bits 2-11 payload length), matches each
 * frame against the NEXT expectation in order, and answers with the reply
 * frames, cut into input reports of the device's report size. A request that
 * does not match the next expectation (or arrives when none is left) is
 * recorded as unexpected, gets no answer, and leaves the expectation waiting.
 * Replies are queued paced (vusb_queue_input_report_paced, up to 1 s per
 * report), so a reply longer than the 30-report input queue is not cut while
 * a host reader is running.
 */
typedef struct vusb_scripted_adapter vusb_scripted_adapter;

/* Attaches a new adapter; NULL for an unknown device. */
VUSB_API vusb_scripted_adapter* vusb_adapter_attach(vusb_device_id device);

/* Detaches (clears the output handler) and frees the adapter. NULL is fine. */
VUSB_API void vusb_adapter_detach(vusb_scripted_adapter* adapter);

/* Expects a request equal to request[0..request_length). reply may be NULL
 * (no answer). echo_id != 0: bytes 0-1 of the reply are replaced by the
 * request's transaction id (its bytes 0-1). */
VUSB_API int vusb_adapter_expect_exact(vusb_scripted_adapter* adapter, const uint8_t* request, size_t request_length,
                                       const uint8_t* reply, size_t reply_length, int echo_id);

/* Expects a request whose bytes 2-3, read little-endian, equal command_id. */
VUSB_API int vusb_adapter_expect_command(vusb_scripted_adapter* adapter, uint16_t command_id, const uint8_t* reply,
                                         size_t reply_length, int echo_id);

/* Adds one more reply frame to the expectation added last. */
VUSB_API int vusb_adapter_add_reply(vusb_scripted_adapter* adapter, const uint8_t* reply, size_t reply_length,
                                    int echo_id);

/* Sends an unsolicited frame (e.g. a notification) now, from this thread. */
VUSB_API int vusb_adapter_push_frame(vusb_scripted_adapter* adapter, const uint8_t* frame, size_t length);

/* Sends the same unsolicited frame `count` times from this thread, one every
 * `interval_us` microseconds (on the steady clock, catching up after a late
 * start rather than drifting), as a device that streams notifications does.
 * Blocks for the whole stream; a caller from Python (ctypes) releases the
 * interpreter lock meanwhile, so the stream keeps its pace whatever Python
 * threads do. Returns the number of frames sent. */
VUSB_API size_t vusb_adapter_stream_frame(vusb_scripted_adapter* adapter, const uint8_t* frame, size_t length,
                                          size_t count, uint32_t interval_us);

/* Expectations not yet consumed. */
VUSB_API size_t vusb_adapter_unmet_count(const vusb_scripted_adapter* adapter);

/* Requests that matched no expectation. */
VUSB_API size_t vusb_adapter_unexpected_count(const vusb_scripted_adapter* adapter);

/* Every request frame received, matched or not. */
VUSB_API size_t vusb_adapter_request_count(const vusb_scripted_adapter* adapter);

/* Copies up to capacity bytes of the index-th request frame (0 = first) and
 * returns its full length, or -1 when index is out of range. */
VUSB_API long vusb_adapter_request_at(const vusb_scripted_adapter* adapter, size_t index, uint8_t* buffer,
                                      size_t capacity);

/* Writes a readable description of the unmet expectations and unexpected
 * requests (NUL-terminated, cut to capacity) and returns its full length
 * without the NUL; "" when all is well. */
VUSB_API size_t vusb_adapter_describe(const vusb_scripted_adapter* adapter, char* buffer, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* VIRTUAL_USB_H */
