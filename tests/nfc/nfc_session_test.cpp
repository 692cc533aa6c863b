// The device node that the libnfc backend claims for each form of libnfc's connection strings:
// the path of the serial, I2C and SPI drivers, the usbfs node of the USB ones, none for a name
// that has no node of its own.
#include "nfc_session.h"

#include <gtest/gtest.h>

namespace {

TEST(NfcDeviceNode, EachFormOfConnectionString) {
    struct Case {
        const char *connstring;
        const char *node;
    };
    const Case cases[] = {
        {"pn532_uart:/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"pn532_uart:/dev/ttyUSB0:115200", "/dev/ttyUSB0"},  // a speed is no part of the device
        {"arygon:/dev/serial/by-id/usb-x:9600", "/dev/serial/by-id/usb-x"},
        {"pn532_i2c:/dev/i2c-1", "/dev/i2c-1"},
        {"pn532_spi:/dev/spidev0.0:500000", "/dev/spidev0.0"},
        {"pn53x_usb:001:004", "/dev/bus/usb/001/004"},  // libusb-0.1's bus and device numbers
        {"acr122_usb:003:017", "/dev/bus/usb/003/017"},
        {"acr122_pcsc:ACS ACR122U PICC Interface 00 00", ""},  // PC/SC shares its readers itself
        {"pn53x_usb:1:4", ""},
        {"pn53x_usb", ""},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(zeltacore_nfc::device_node(c.connstring), c.node) << c.connstring;
}

}  // namespace
