/*
 * Control API of the virtual adapter (libvirtual_adapter.so).
 *
 * The library sits on top of the virtual USB layer (libvirtual_usb.so). Loaded
 * into a process (LD_PRELOAD or dlopen) with the environment variable
 * RIREVOVOZO_VIRTUAL_SCENE naming a scene file in line form (sim/adapter/scene.h),
 * it plugs one virtual adapter in at load time; vadapter_from_environment()
 * returns it. vadapter_create() plugs further adapters. The Python package
 * reaches these functions through ctypes (rirevovozo.virtual).
 *
 * Errors: functions returning int give 0 (VADAPTER_OK) on success, else one
 * of the negative VADAPTER_ERROR_ codes below, which say why; vadapter_attach
 * also writes the reason into the caller's buffer. Values outside an
 * argument's range are refused, never cut to the parameter's type.
 * Nothing aborts or throws.
 * Threading: every function is thread-safe. Notifications triggered here are
 * queued before the call returns, on the calling thread.
 */
#ifndef VIRTUAL_ADAPTER_API_H
#define VIRTUAL_ADAPTER_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VADAPTER_API __attribute__((visibility("default")))

typedef struct vadapter_handle vadapter_handle;

typedef struct vadapter_stats {
  uint64_t frames_received;
  uint64_t frames_answered;
  uint64_t faults_applied;
  uint64_t bus_time_ns;  /* the bus time of every transfer so far, at the configured clocks */
  uint64_t modelled_ns;  /* usb_timing on: request-to-answer times a real adapter needs at least, summed */
  uint64_t usb_frame_ns; /* the (micro)frame of usb_timing: 1000000, 125000, or 0 when off */
} vadapter_stats;

/* Results of the functions returning int. */
enum {
  VADAPTER_OK = 0,
  VADAPTER_ERROR_ARGUMENT = -1,           /* NULL where data is needed, or a value outside its range */
  VADAPTER_ERROR_NOT_FOUND = -2,          /* no device at that address, no target with that PID */
  VADAPTER_ERROR_ALREADY_PRESENT = -3,    /* a target with that PID is already on the bus */
  VADAPTER_ERROR_NOT_IBI_CAPABLE = -4,    /* the target's BCR does not allow IBIs (bit 1) */
  VADAPTER_ERROR_NO_DYNAMIC_ADDRESS = -5, /* the target has no dynamic address yet (DAA) */
  VADAPTER_ERROR_IBI_DISABLED = -6,       /* the controller disabled the target's IBIs (DISEC) */
  VADAPTER_ERROR_TARGET_NOT_RUNNING = -7, /* the host has not started that emulated target */
  VADAPTER_ERROR_OUT_OF_RANGE = -8,       /* the range reaches past the emulated target's memory */
  VADAPTER_ERROR_UNPLUGGED = -9,          /* the adapter was unplugged for good */
  VADAPTER_ERROR_RESTARTING = -10,        /* the adapter is re-enumerating after a reset */
  VADAPTER_ERROR_NO_SUCH_STATE = -11,     /* the part has no such state, or cannot change as asked */
  VADAPTER_ERROR_PORT_NOT_OPEN = -12      /* the host has not opened that port (uart_init) */
};

/* Fault kinds for vadapter_set_fault. */
enum {
  VADAPTER_FAULT_NO_ANSWER = 1, /* swallow the command */
  VADAPTER_FAULT_LATE = 2,      /* answer value ms later */
  VADAPTER_FAULT_STATUS = 3,    /* answer with status value, no result block */
  VADAPTER_FAULT_SHORT = 4,     /* cut the answer to value bytes */
  VADAPTER_FAULT_MALFORMED = 5, /* answer with a malformed packet */
  VADAPTER_FAULT_UNPLUG = 6     /* unplug instead of answering */
};

/* Plugs in a new adapter described by scene_lines (NULL: the default scene)
 * under the HID path `path`. Returns NULL and writes the reason into error
 * (cut to capacity, NUL-terminated) when the scene is refused. */
VADAPTER_API vadapter_handle* vadapter_create(const char* scene_lines, const char* path, char* error, size_t capacity);

/* Unplugs and frees an adapter made by vadapter_create. NULL is fine. */
VADAPTER_API void vadapter_destroy(vadapter_handle* adapter);

/* The adapter plugged at load time, or NULL (no scene in the environment,
 * or the scene was refused: the reason went to stderr). */
VADAPTER_API vadapter_handle* vadapter_from_environment(void);

/* The current virtual USB device id (it changes after a reset); 0 once unplugged. */
VADAPTER_API uint32_t vadapter_device_id(const vadapter_handle* adapter);

/* Copies the HID path (NUL-terminated, cut to capacity); returns its length. */
VADAPTER_API size_t vadapter_path(const vadapter_handle* adapter, char* buffer, size_t capacity);

/* Adds the devices of scene_lines to the running adapter. A device where one
 * already is (I2C address, chip select, I3C PID or static address) is
 * refused; a refused call adds nothing. VADAPTER_ERROR_ARGUMENT with the
 * reason ("line N: key 'k': what") in error, or VADAPTER_ERROR_UNPLUGGED. */
VADAPTER_API int vadapter_attach(vadapter_handle* adapter, const char* scene_lines, char* error, size_t capacity);
/* bus 0 or 1, address 0x08..0x77. */
VADAPTER_API int vadapter_detach_i2c(vadapter_handle* adapter, uint8_t bus, uint16_t address);
/* chip select 0..3. */
VADAPTER_API int vadapter_detach_spi(vadapter_handle* adapter, uint8_t chip_select);
VADAPTER_API int vadapter_detach_i3c(vadapter_handle* adapter, const uint8_t* pid /* 6 bytes */);

/* Reads the named state of the part at `place` ("i2c bus=0 address=0x50",
 * "spi chip_select=0", "i3c pid=0ffe10000001"): copies up to capacity bytes
 * into out and sets *length to the state's full length (so capacity 0 asks
 * for the length). VADAPTER_ERROR_NOT_FOUND when nothing is there,
 * VADAPTER_ERROR_NO_SUCH_STATE or VADAPTER_ERROR_ARGUMENT with the reason
 * in error. */
VADAPTER_API int vadapter_part_state(vadapter_handle* adapter, const char* place, const char* name, uint8_t* out,
                                     size_t capacity, size_t* length, char* error, size_t error_capacity);
/* Changes live parameters of the part at a place: "i2c bus=0 address=0x48
 * temperature=30.5". The reason ("key 'k': what") goes to error. */
VADAPTER_API int vadapter_set_part(vadapter_handle* adapter, const char* line, char* error, size_t capacity);

/* The I3C target with this PID raises an in-band interrupt: it needs an
 * IBI-capable BCR, a dynamic address and IBIs enabled, else the code says
 * which is missing. */
VADAPTER_API int vadapter_ibi(vadapter_handle* adapter, const uint8_t* pid, const uint8_t* payload, size_t length);
/* A new I3C target with this identity asks to join the bus. */
VADAPTER_API int vadapter_hot_join(vadapter_handle* adapter, const uint8_t* pid, uint8_t bcr, uint8_t dcr);
/* Applies `level` (0 or 1) from outside to the wire of pin (0-5) and its partner. */
VADAPTER_API int vadapter_gpio_drive(vadapter_handle* adapter, uint8_t pin, uint8_t level);
/* Bytes arrive on the UART's RX line from outside (1 to 1024 at a time):
 * the adapter notifies them as received data. VADAPTER_ERROR_PORT_NOT_OPEN
 * while the host has not opened the UART. */
VADAPTER_API int vadapter_uart_receive(vadapter_handle* adapter, const uint8_t* data, size_t length);
/* An external controller accesses the emulated target of interface 2 (I2C),
 * 3 (SPI) or 6 (I3C): writes `length` bytes from data, or reads `length`
 * bytes into read_out. The range is checked against the target's memory
 * before anything is copied. */
VADAPTER_API int vadapter_target_access(vadapter_handle* adapter, uint8_t interface_number, int write,
                                        uint16_t memory_address, const uint8_t* data, size_t length, uint8_t* read_out);
/* The memory size of the emulated target of an interface; 0 when the host
 * has not started it (or the interface has none). */
VADAPTER_API size_t vadapter_target_memory_size(const vadapter_handle* adapter, uint8_t interface_number);

/* Arms a fault for the next `count` commands (negative: until cleared; 0 is
 * refused) with this command identifier (0: any). A STATUS value is a
 * 16-bit status code. */
VADAPTER_API int vadapter_set_fault(vadapter_handle* adapter, int kind, uint16_t command, uint32_t value, int count);
VADAPTER_API void vadapter_clear_faults(vadapter_handle* adapter);

/* Unplugs the adapter for good (the handle stays valid until destroyed). */
VADAPTER_API int vadapter_unplug(vadapter_handle* adapter);

VADAPTER_API int vadapter_get_stats(const vadapter_handle* adapter, vadapter_stats* stats);

#ifdef __cplusplus
}
#endif

#endif /* VIRTUAL_ADAPTER_API_H */
