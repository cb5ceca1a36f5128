// The descriptors of a plugged device: built when it is plugged
// (Backend::describe), then read by the host through control transfers on
// its node and from its sysfs entry.
#ifndef VUSB_UMOCKDEV_USB_DESCRIPTORS_H
#define VUSB_UMOCKDEV_USB_DESCRIPTORS_H

namespace vusb::umockdev {

struct Plug;
struct Urb;

constexpr int kConfigurationValue = 1;

// Answers a control transfer the way the device's firmware would: standard
// descriptor requests and the HID report descriptor; other IN requests stall,
// OUT requests are accepted.
void answerControl(const Plug& plug, Urb& urb);

}  // namespace vusb::umockdev

#endif  // VUSB_UMOCKDEV_USB_DESCRIPTORS_H
