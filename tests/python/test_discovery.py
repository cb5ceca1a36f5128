"""enumerate_devices over virtual HID devices."""

import pytest

import rirevovozo
import vusb
from vusb import PRODUCT_ID_64, VENDOR_ID

from conftest import unique_path


def by_path(records):
    return {record.path: record for record in records}


def test_lists_every_hid_interface_including_non_adapters(virtual_usb):
    adapter_path = virtual_usb.path(virtual_usb.add_device(unique_path("adapter"), serial_number="A1"))
    other_path = virtual_usb.path(virtual_usb.add_device(unique_path("keyboard"), vendor_id=0x046D, product_id=0xC31C))
    records = by_path(rirevovozo.enumerate_devices(0, 0))
    assert set(records) == {adapter_path, other_path}
    assert records[other_path].vendor_id == 0x046D


def test_filters_by_vendor_and_product(virtual_usb):
    adapter_path = virtual_usb.path(virtual_usb.add_device(unique_path("adapter")))
    virtual_usb.add_device(unique_path("other"), vendor_id=0x046D, product_id=0xC31C)
    virtual_usb.add_device(unique_path("model-2"), product_id=0x0002)
    assert [r.path for r in rirevovozo.enumerate_devices(VENDOR_ID, PRODUCT_ID_64)] == [adapter_path]
    assert len(rirevovozo.enumerate_devices(VENDOR_ID, 0)) == 2
    assert rirevovozo.enumerate_devices(0x1111, 0x2222) == []


def test_record_fields(virtual_usb):
    device = virtual_usb.add_device(
        unique_path("adapter"),
        serial_number="SN-42",
        manufacturer="Acme",
        product="Halberd",
        interface_number=2,
        release_number=0x0213,
        usage_page=0xFF01,
        usage=0x0002,
    )
    path = virtual_usb.path(device)
    (record,) = rirevovozo.enumerate_devices(VENDOR_ID, PRODUCT_ID_64)
    assert isinstance(record, rirevovozo.HidDeviceInfo)
    assert (record.path, record.vendor_id, record.product_id) == (path, VENDOR_ID, PRODUCT_ID_64)
    assert (record.serial_number, record.manufacturer, record.product_name) == ("SN-42", "Acme", "Halberd")
    # hidapi's libusb backend reads no report descriptor while enumerating
    # (that would claim the interface): on the real stack usage is 0.
    usage = (0xFF01, 0x0002) if vusb.TIER == "preload" else (0, 0)
    assert (record.release_number, record.usage_page, record.usage) == (0x0213, *usage)
    assert record.interface_number == 2
    assert record.bus_type == 1  # USB


def test_composite_device_is_listed_per_interface(virtual_usb):
    first = virtual_usb.path(virtual_usb.add_device(unique_path("composite-if0"), serial_number="C1", interface_number=0))
    second = virtual_usb.path(virtual_usb.add_device(unique_path("composite-if1"), serial_number="C1", interface_number=1))
    records = rirevovozo.enumerate_devices(VENDOR_ID, PRODUCT_ID_64)
    # The real libusb lists the newest device first: no order is promised.
    assert sorted((r.path, r.interface_number) for r in records) == sorted([(first, 0), (second, 1)])
    assert {r.serial_number for r in records} == {"C1"}


def test_missing_strings_are_empty(virtual_usb):
    virtual_usb.add_device(unique_path("bare"))
    (record,) = rirevovozo.enumerate_devices(VENDOR_ID, PRODUCT_ID_64)
    assert (record.serial_number, record.manufacturer, record.product_name) == ("", "", "")


def test_wide_strings_become_utf8(virtual_usb):
    virtual_usb.add_device(unique_path("intl"), manufacturer="Äcme µ", product="Trevet \u20ac \U0001F600")
    (record,) = rirevovozo.enumerate_devices(VENDOR_ID, PRODUCT_ID_64)
    assert record.manufacturer == "Äcme µ"
    assert record.product_name == "Trevet \u20ac \U0001F600"


@pytest.mark.preload_only(
    reason="a lone surrogate cannot travel in a USB string descriptor; the real hidapi converts it with iconv"
)
def test_surrogate_in_device_string_fails_only_that_attribute(virtual_usb):
    path = virtual_usb.path(virtual_usb.add_device(unique_path("broken"), serial_number="ok", product="bad \ud800"))
    (record,) = rirevovozo.enumerate_devices(VENDOR_ID, PRODUCT_ID_64)
    try:
        record.product_name
    except UnicodeDecodeError:
        pass
    else:
        raise AssertionError("a surrogate must not decode")
    assert record.serial_number == "ok" and record.path == path


def test_no_devices_gives_empty_list(virtual_usb):
    assert rirevovozo.enumerate_devices(0, 0) == []
