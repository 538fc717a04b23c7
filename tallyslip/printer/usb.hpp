#pragma once

// USB receipt printers through libusb-1.0. The device search and the way a
// device is driven are kept apart from libusb itself (UsbBackend), so that
// both can be checked without a printer attached.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallyslip/printer/transport.hpp"

namespace tallyslip {

inline constexpr std::uint8_t USB_CLASS_PRINTER = 7;

struct UsbEndpointInfo {
    std::uint8_t address = 0;     // bit 7 set: IN (device to host)
    std::uint8_t attributes = 0;  // low two bits: transfer type, 2 = bulk
    bool is_bulk_out() const { return (address & 0x80) == 0 && (attributes & 0x03) == 2; }
    bool is_bulk_in() const { return (address & 0x80) != 0 && (attributes & 0x03) == 2; }
};

struct UsbInterfaceInfo {
    int number = 0;
    int alt_setting = 0;
    std::uint8_t interface_class = 0;
    std::vector<UsbEndpointInfo> endpoints;
};

struct UsbDeviceInfo {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::vector<UsbInterfaceInfo> interfaces;  // of the active configuration
    std::string describe() const;              // "1fc9:2016 (bus 1, device 4)"
};

struct UsbIds {
    std::uint32_t vendor_id = 0;
    std::uint32_t product_id = 0;
};

// The device, interface and bulk OUT endpoint that the printer will be driven
// through.
struct UsbTarget {
    UsbDeviceInfo device;
    int interface_number = 0;
    int alt_setting = 0;
    std::uint8_t endpoint = 0;
    // The same interface's bulk IN endpoint, where the printer answers
    // status requests; none: it cannot answer.
    std::optional<std::uint8_t> in_endpoint;
};

// With ids: the first device that carries both ids, through its printer-class
// interface when it has one, else through its first interface with a bulk OUT
// endpoint. Without ids: the first device that has a printer-class interface
// with a bulk OUT endpoint. Throws PrinterError saying what was looked for.
UsbTarget choose_usb_device(const std::vector<UsbDeviceInfo>& devices, const std::optional<UsbIds>& ids);

// What went wrong in a backend call, for the messages that tell the operator
// what to do.
enum class UsbFailure { Access, Busy, NoDevice, Timeout, NotSupported, Other };

class UsbError : public PrinterError {
public:
    UsbError(UsbFailure failure, const std::string& message) : PrinterError(message), failure_(failure) {}
    UsbFailure failure() const { return failure_; }

private:
    UsbFailure failure_;
};

// An opened device. Calls throw UsbError.
class UsbDeviceHandle {
public:
    virtual ~UsbDeviceHandle() = default;
    virtual bool kernel_driver_active(int interface_number) = 0;
    virtual void detach_kernel_driver(int interface_number) = 0;
    virtual void attach_kernel_driver(int interface_number) = 0;
    virtual void claim_interface(int interface_number) = 0;
    virtual void set_alt_setting(int interface_number, int alt_setting) = 0;
    virtual void release_interface(int interface_number) = 0;
    // Sends up to `length` bytes; returns how many went out. A time-out with
    // nothing sent throws UsbError(Timeout).
    virtual size_t bulk_write(std::uint8_t endpoint, const std::uint8_t* data, size_t length, unsigned timeout_ms) = 0;
    // Receives up to `length` bytes; returns how many came. A time-out with
    // nothing received throws UsbError(Timeout).
    virtual size_t bulk_read(std::uint8_t endpoint, std::uint8_t* data, size_t length, unsigned timeout_ms) = 0;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;
    virtual std::vector<UsbDeviceInfo> list_devices() = 0;
    virtual std::unique_ptr<UsbDeviceHandle> open(const UsbDeviceInfo& device) = 0;
};

// The real thing, on libusb-1.0.
std::shared_ptr<UsbBackend> libusb_backend();

// Largest piece handed to one bulk transfer, and the time a printer may take
// to accept it.
inline constexpr size_t USB_CHUNK_BYTES = 16384;
inline constexpr unsigned USB_WRITE_TIMEOUT_MS = 5000;
// Size of one bulk IN transfer: the largest packet of any bulk endpoint, so
// that a packet never overflows the transfer.
inline constexpr size_t USB_READ_BYTES = 512;

// A printer on USB: by ids, or the first printer-class device when `ids` is
// empty. The device is looked up and claimed at the first write, so a missing
// or busy printer fails like any other printing step.
class UsbTransport : public Transport {
public:
    UsbTransport(std::shared_ptr<UsbBackend> backend, std::optional<UsbIds> ids);
    ~UsbTransport() override;
    UsbTransport(const UsbTransport&) = delete;
    UsbTransport& operator=(const UsbTransport&) = delete;

    void write(std::span<const std::uint8_t> bytes) override;
    // A bulk IN transfer. Gives 0 when the interface has no IN endpoint,
    // when nothing comes in time and when the endpoint refuses the transfer:
    // the printer cannot answer. Throws UsbError(NoDevice) for a printer
    // that was unplugged.
    size_t read(std::span<std::uint8_t> into, std::chrono::milliseconds limit) override;
    void close() override;
    std::string description() const override;

    const std::optional<UsbIds>& ids() const { return ids_; }

private:
    // Opens and claims the device unless done; throws when it already failed.
    void ensure_open();
    void open();
    void release();

    std::shared_ptr<UsbBackend> backend_;
    std::optional<UsbIds> ids_;
    std::unique_ptr<PrinterLock> lock_;  // held from opening to release
    std::unique_ptr<UsbDeviceHandle> handle_;
    UsbTarget target_;
    std::vector<std::uint8_t> unread_;  // received beyond what read was asked for
    bool claimed_ = false;
    bool detached_ = false;
    bool failed_ = false;
};

}  // namespace tallyslip
