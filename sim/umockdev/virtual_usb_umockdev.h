/*
 * libvirtual_usb_umockdev.so: the control API of virtual_usb.h (devices,
 * HID and bulk device side, scripted adapter) with the devices played as
 * emulated /dev/bus/usb devices of a umockdev testbed, underneath the
 * system's real libhidapi-libusb and libusb-1.0.
 *
 * Load it into a process that runs under umockdev-wrapper, before the host
 * side initialises libusb (hid_init, libusb_init): loading it creates the
 * testbed. Then use the vusb_ functions as with libvirtual_usb.so; the host
 * finds each device under the path vusb_device_path() names.
 *
 * What differs from libvirtual_usb.so: the fault injection (vusb_set_hid_fault,
 * vusb_set_libusb_fault) and the global stats act on nothing here, the
 * output-report and bulk-OUT handlers run on a delivery thread of this library
 * instead of the writer's thread, and bulk transfer records carry no timeout.
 *
 * Errors and threading: as in virtual_usb.h.
 */
#ifndef VIRTUAL_USB_UMOCKDEV_H
#define VIRTUAL_USB_UMOCKDEV_H

#include "sim/usb/virtual_usb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the testbed runs (the process is under umockdev-wrapper), else 0:
 * then devices are accepted but the host never sees them. Does not block. */
VUSB_API int vusb_umockdev_ready(void);

#ifdef __cplusplus
}
#endif

#endif /* VIRTUAL_USB_UMOCKDEV_H */
