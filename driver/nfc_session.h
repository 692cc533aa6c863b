// What the libnfc backend's opening and its listing share: the claim on a device between
// programs, and the device set up and the card activated as raw frames need them.
#pragma once

#include <nfc/nfc.h>

#include <string>

#include "nfc_frames.h"
#include "zeltacore_ex.h"

namespace zeltacore_nfc {

// A second program on the same device gets this long before "device in use".
inline constexpr int kBusyWaitMs = 2000;

// An exclusive claim on one device between programs. libnfc's own claim of a serial port does
// not hold everywhere (two programs can open the same pty), and a second program's open alone
// would disturb the first one's session (libnfc sets the chip up again): so the claim is ours,
// an flock on the device node itself, taken before libnfc touches it. Only a user who may open
// the device can hold it, and nothing is left on disk. A name with no device node of its own
// (acr122_pcsc: goes through PC/SC, which shares its readers itself) gets no claim.
class DeviceLock {
public:
    DeviceLock() = default;
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;
    // Takes the claim on the device of `connstring`, waiting at most wait_ms for another
    // holder. 0 (also when there is nothing to claim, or the node does not open: libnfc's own
    // open then says why), ZELTACORE_ERR_NFC_DEVICE_BUSY, or ZELTACORE_ERR_NFC_DEVICE with `why`.
    Status take(const std::string &connstring, int wait_ms, std::string &why);
    void release();

private:
    int fd_ = -1;
};

// The device node of a connection string, or "" for none: the path of the serial, I2C and SPI
// drivers ("pn532_uart:/dev/ttyUSB0:115200"), the usbfs node of the USB ones ("pn53x_usb:001:004",
// libnfc's bus and device numbers as libusb-0.1 names them on Linux).
std::string device_node(const std::string &connstring);

// nfc_init with libnfc's own log (lines on stderr such as "Unable to find USB busses") kept out
// unless the user set LIBNFC_LOG_LEVEL. nullptr when libnfc cannot start.
nfc_context *start_libnfc();

// Sets an opened device up for raw frames: initiator, easy framing off, parity on, no endless
// select, no automatic ISO 14443-4 activation. 0 or a status with `why`.
Status set_up(nfc_device *device, std::string &why);

// One activation of a type A card at 106 kbit/s: the CRC flag on before the select (libnfc
// skips a property write when its cached flag already matches, and an activation turns the
// chip's CRC back on whatever the flag says), the select, and the flag off after it, so that the
// driver sends and checks CRC_A itself. `found` false when no card answered.
Status activate(nfc_device *device, Target &target, bool &found, std::string &why);

}  // namespace zeltacore_nfc
