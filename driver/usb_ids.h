// USB identity of the receiver. The pair is set in one place, the
// TARVIK_USB_VENDOR_ID / TARVIK_USB_PRODUCT_ID cache options of the build.
#pragma once

#include <cstdint>

#ifndef TARVIK_USB_VENDOR_ID
#error "TARVIK_USB_VENDOR_ID is set by the build"
#endif
#ifndef TARVIK_USB_PRODUCT_ID
#error "TARVIK_USB_PRODUCT_ID is set by the build"
#endif

constexpr uint16_t tarvik_usb_vendor_id = TARVIK_USB_VENDOR_ID;
constexpr uint16_t tarvik_usb_product_id = TARVIK_USB_PRODUCT_ID;

// Bulk IN endpoint 1 carries the samples.
constexpr unsigned char tarvik_sample_endpoint = 0x81;
