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
 * Errors: functions returning int give 0 on success and -1 when the event
 * cannot happen or an argument is bad; texts go into the caller's buffer.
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
} vadapter_stats;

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

/* Adds the devices of scene_lines to the running adapter. */
VADAPTER_API int vadapter_attach(vadapter_handle* adapter, const char* scene_lines, char* error, size_t capacity);
VADAPTER_API int vadapter_detach_i2c(vadapter_handle* adapter, uint8_t bus, uint16_t address);
VADAPTER_API int vadapter_detach_i3c(vadapter_handle* adapter, const uint8_t* pid /* 6 bytes */);

/* The I3C target with this PID raises an in-band interrupt. */
VADAPTER_API int vadapter_ibi(vadapter_handle* adapter, const uint8_t* pid, const uint8_t* payload, size_t length);
/* A new I3C target with this identity asks to join the bus. */
VADAPTER_API int vadapter_hot_join(vadapter_handle* adapter, const uint8_t* pid, uint8_t bcr, uint8_t dcr);
/* Applies `level` from outside to the wire of pin (0-5) and its partner. */
VADAPTER_API int vadapter_gpio_drive(vadapter_handle* adapter, uint8_t pin, uint8_t level);
/* An external controller accesses the emulated target of interface 2 (I2C),
 * 3 (SPI) or 6 (I3C): writes `length` bytes from data, or reads `length`
 * bytes into read_out. */
VADAPTER_API int vadapter_target_access(vadapter_handle* adapter, uint8_t interface_number, int write,
                                        uint16_t memory_address, const uint8_t* data, size_t length, uint8_t* read_out);

/* Arms a fault for the next `count` commands (negative: until cleared) with
 * this command identifier (0: any). */
VADAPTER_API int vadapter_set_fault(vadapter_handle* adapter, int kind, uint16_t command, uint32_t value, int count);
VADAPTER_API void vadapter_clear_faults(vadapter_handle* adapter);

/* Unplugs the adapter for good (the handle stays valid until destroyed). */
VADAPTER_API int vadapter_unplug(vadapter_handle* adapter);

VADAPTER_API int vadapter_get_stats(const vadapter_handle* adapter, vadapter_stats* stats);

#ifdef __cplusplus
}
#endif

#endif /* VIRTUAL_ADAPTER_API_H */
