/*
 * Prints to a USB printer in two layers. UsbTransport opens the device on the first write or read:
 * it picks a device and interface, takes the printer's lock, detaches a kernel driver if one is
 * active and claims the interface. Writes then go out in pieces and reads pass through a small
 * buffer, until release() undoes the steps in reverse. A failed open or write marks the transport
 * as failed, and later calls are refused. The second layer implements UsbBackend and
 * UsbDeviceHandle on libusb and turns its error codes into UsbError, whose failure kind decides
 * what the transport reports or ignores.
 */
#include "tallyslip/printer/usb.hpp"

#include "tallyslip/printer/printer_lock.hpp"

#include <libusb.h>

#include <algorithm>
#include <cstdio>

namespace tallyslip {

namespace {

// At least four digits, zero-padded, as USB ids are usually written: 0x1a becomes "001a". The
// buffer has room for all eight digits of a 32-bit value.
std::string hex4(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

std::string ids_text(const UsbIds& ids) { return hex4(ids.vendor_id) + ":" + hex4(ids.product_id); }

// A missing bulk IN endpoint is no error: the printer can still be written to, and
// UsbTransport::read then gives 0.
std::optional<std::uint8_t> bulk_in(const UsbInterfaceInfo& iface) {
    for (const auto& e : iface.endpoints) {
        if (e.is_bulk_in()) return e.address;
    }
    return std::nullopt;
}

// The interface to drive, preferring the printer class, among those with a
// bulk OUT endpoint.
std::optional<UsbTarget> usable_interface(const UsbDeviceInfo& device, bool printer_class_only) {
    // Remembers the first interface of another class with a bulk OUT endpoint. It points into
    // `device`, and the returned target is built from it before the function ends.
    const UsbInterfaceInfo* fallback = nullptr;
    std::uint8_t fallback_ep = 0;
    for (const auto& iface : device.interfaces) {
        auto ep = std::find_if(iface.endpoints.begin(), iface.endpoints.end(),
                               [](const UsbEndpointInfo& e) { return e.is_bulk_out(); });
        if (ep == iface.endpoints.end()) continue;
        // Returns at once, even when a fallback was seen earlier: with a vendor-specific interface
        // 0 and a printer-class interface 1, both with bulk OUT, interface 1 is chosen.
        if (iface.interface_class == USB_CLASS_PRINTER) {
            return UsbTarget{device, iface.number, iface.alt_setting, ep->address, bulk_in(iface)};
        }
        if (!fallback) {
            fallback = &iface;
            fallback_ep = ep->address;
        }
    }
    if (fallback && !printer_class_only) {
        return UsbTarget{device, fallback->number, fallback->alt_setting, fallback_ep, bulk_in(*fallback)};
    }
    return std::nullopt;
}

std::string access_help(const UsbDeviceInfo& device) {
    return "no permission to use the USB printer " + device.describe() +
           ": add a udev rule such as SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"" + hex4(device.vendor_id) +
           "\", ATTRS{idProduct}==\"" + hex4(device.product_id) +
           "\", MODE=\"0660\", GROUP=\"lp\" in /etc/udev/rules.d/ and replug the printer, or add this user to the"
           " group that owns the device (usually lp or plugdev) and log in again";
}

}  // namespace

std::string UsbDeviceInfo::describe() const {
    return hex4(vendor_id) + ":" + hex4(product_id) + " (bus " + std::to_string(bus) + ", device " +
           std::to_string(address) + ")";
}

// Named ids are taken as the user's word, so an interface of another class will do. Without ids
// only the printer class counts, because many other devices, such as memory sticks, have a bulk
// OUT endpoint too.
UsbTarget choose_usb_device(const std::vector<UsbDeviceInfo>& devices, const std::optional<UsbIds>& ids) {
    if (ids) {
        // Tells the two failures apart: a matching device that cannot be printed to, and no
        // matching device at all. The search goes on past an unusable match, since a second device
        // may carry the same ids.
        bool found = false;
        for (const auto& d : devices) {
            if (d.vendor_id != ids->vendor_id || d.product_id != ids->product_id) continue;
            found = true;
            if (auto target = usable_interface(d, false)) return *target;
        }
        if (found) {
            throw PrinterError("the USB device " + ids_text(*ids) + " has no bulk OUT endpoint to print through");
        }
        throw PrinterError("no USB printer with vendor id " + hex4(ids->vendor_id) + " and product id " +
                           hex4(ids->product_id) + " is connected");
    }
    for (const auto& d : devices) {
        if (auto target = usable_interface(d, true)) return *target;
    }
    throw PrinterError("no USB printer is connected (no device has a printer-class interface)");
}

UsbTransport::UsbTransport(std::shared_ptr<UsbBackend> backend, std::optional<UsbIds> ids)
    : backend_(std::move(backend)), ids_(ids) {}

// release() can throw, and an exception leaving a destructor would end the program. Callers who
// want to hear of a failed release call close() first.
UsbTransport::~UsbTransport() {
    try {
        release();
    } catch (...) {
    }
}

// Built from the requested ids, not from the chosen device, so it also works before anything is
// open.
std::string UsbTransport::description() const {
    return ids_ ? "USB printer " + ids_text(*ids_) : std::string("default USB printer");
}

// Each step that must be undone is recorded as soon as it succeeds (handle_, detached_, claimed_),
// so release() can clean up after a failure at any point. The lock comes before the device is
// opened, so that another print holding it is not met as a busy interface.
void UsbTransport::open() {
    target_ = choose_usb_device(backend_->list_devices(), ids_);
    const UsbDeviceInfo& device = target_.device;
    // By the bus and the device's place on it: two printers of one model
    // are two printers.
    lock_ = std::make_unique<PrinterLock>("usb-" + std::to_string(device.bus) + "-" + std::to_string(device.address),
                                          "the USB printer " + device.describe());
    try {
        handle_ = backend_->open(device);
        try {
            if (handle_->kernel_driver_active(target_.interface_number)) {
                handle_->detach_kernel_driver(target_.interface_number);
                // Set only after the detach went through: release() gives the interface back to
                // the kernel only if it was taken from it here.
                detached_ = true;
            }
        } catch (const UsbError& e) {
            // Systems without kernel printer drivers have nothing to detach.
            if (e.failure() != UsbFailure::NotSupported) throw;
        }
        handle_->claim_interface(target_.interface_number);
        claimed_ = true;
        // libusb wants the interface claimed before its alternate setting is changed. Setting 0 is
        // the USB default and needs no request.
        if (target_.alt_setting != 0) handle_->set_alt_setting(target_.interface_number, target_.alt_setting);
    } catch (const UsbError& e) {
        // Undoes the partial open, including the lock. A second failure here is dropped so that
        // the first, which explains the problem, is the one reported below. `device` stays valid,
        // as release() leaves target_ alone.
        try {
            release();
        } catch (...) {
        }
        switch (e.failure()) {
        case UsbFailure::Access: throw UsbError(UsbFailure::Access, access_help(device));
        case UsbFailure::Busy:
            throw UsbError(UsbFailure::Busy, "the USB printer " + device.describe() +
                                                 " is in use by another program or driver: close it and retry");
        default: throw UsbError(e.failure(), "cannot open the USB printer " + device.describe() + ": " + e.what());
        }
    }
}

// A failed open is remembered like a failed write, so one transport does not try again. After a
// plain close() failed_ is still false, and the next write or read opens the device anew.
void UsbTransport::ensure_open() {
    if (failed_) throw PrinterError("the connection to the " + description() + " has already failed");
    try {
        if (!handle_) open();
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void UsbTransport::write(std::span<const std::uint8_t> bytes) {
    ensure_open();
    const std::uint8_t* data = bytes.data();
    size_t left = bytes.size();
    try {
        while (left > 0) {
            // A transfer may take less than the piece offered: if 6 of 10 bytes go out, the next
            // round starts at the seventh with 4 left.
            size_t piece = std::min(left, USB_CHUNK_BYTES);
            size_t sent = handle_->bulk_write(target_.endpoint, data, piece, USB_WRITE_TIMEOUT_MS);
            // Without this a device that accepts nothing but reports no error would keep the loop
            // going forever.
            if (sent == 0) throw UsbError(UsbFailure::Timeout, "no data accepted");
            data += sent;
            left -= sent;
        }
    } catch (const UsbError& e) {
        // Part of the data may already be in the printer, so this transport sends nothing more:
        // ensure_open() refuses every later write and read.
        failed_ = true;
        const std::string printer = "the USB printer " + target_.device.describe();
        switch (e.failure()) {
        case UsbFailure::Timeout:
            throw UsbError(UsbFailure::Timeout, printer + " took no data for " +
                                                    std::to_string(USB_WRITE_TIMEOUT_MS / 1000) +
                                                    " s (stalled, off-line or out of paper)");
        case UsbFailure::NoDevice: throw UsbError(UsbFailure::NoDevice, printer + " was disconnected while printing");
        default: throw UsbError(e.failure(), "cannot send to " + printer + ": " + e.what());
        }
    } catch (...) {
        failed_ = true;
        throw;
    }
}

// Asks the device for a full buffer whatever the caller's size, because libusb reports an overflow
// when a packet is larger than the space offered. What the caller has no room for stays in unread_
// for the next call, which matters to the status query, as it reads one byte at a time.
size_t UsbTransport::read(std::span<std::uint8_t> into, std::chrono::milliseconds limit) {
    ensure_open();
    if (into.empty() || !target_.in_endpoint) return 0;
    if (unread_.empty()) {
        unread_.resize(USB_READ_BYTES);
        size_t got = 0;
        try {
            // libusb waits without end for a time-out of 0.
            const unsigned timeout_ms = static_cast<unsigned>(std::max<long long>(1, limit.count()));
            got = handle_->bulk_read(*target_.in_endpoint, unread_.data(), unread_.size(), timeout_ms);
        } catch (const UsbError& e) {
            // The buffer was just resized to its full length; left that way, its zero bytes would
            // be handed out as printer data on the next read.
            unread_.clear();
            if (e.failure() == UsbFailure::NoDevice) {
                failed_ = true;
                throw UsbError(UsbFailure::NoDevice,
                               "the USB printer " + target_.device.describe() + " was disconnected");
            }
            // A time-out, or an endpoint that refuses: no answer either way.
            return 0;
        }
        // Cuts the buffer down to what arrived. An empty transfer leaves it empty, and the call
        // returns 0.
        unread_.resize(std::min(got, unread_.size()));
    }
    const size_t n = std::min(into.size(), unread_.size());
    std::copy_n(unread_.begin(), n, into.begin());
    // With 3 bytes buffered and room for 1, the caller gets the first and the other 2 wait here,
    // in order.
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

// Safe to repeat: the handle is moved out first, so a second call finds none and only drops the
// lock. The lock can also be held without a handle, when the backend could not open the device.
void UsbTransport::release() {
    if (!handle_) {
        lock_.reset();
        return;
    }
    std::unique_ptr<UsbDeviceHandle> handle = std::move(handle_);
    // Only the first real error is kept, and it is thrown at the very end, so a failing step does
    // not keep the later ones from running.
    std::optional<UsbError> first;
    // A printer unplugged mid-receipt has nothing left to release.
    auto attempt = [&](auto&& step) {
        try {
            step();
        } catch (const UsbError& e) {
            if (e.failure() != UsbFailure::NoDevice && !first) first = e;
        }
    };
    // The interface must be released before the kernel driver can bind to it again.
    if (claimed_) attempt([&] { handle->release_interface(target_.interface_number); });
    if (detached_) attempt([&] { handle->attach_kernel_driver(target_.interface_number); });
    claimed_ = false;
    detached_ = false;
    unread_.clear();
    // The device is closed before the lock goes, so whoever waits for the lock does not find it
    // still open here.
    handle.reset();
    lock_.reset();
    if (first)
        throw UsbError(first->failure(),
                       "cannot release the USB printer " + target_.device.describe() + ": " + first->what());
}

void UsbTransport::close() { release(); }

// ---- libusb ----

namespace {

// NOT_FOUND counts as a lost device. release() ignores that kind, so an interface that is already
// gone does not turn a close into an error.
UsbFailure failure_of(int code) {
    switch (code) {
    case LIBUSB_ERROR_ACCESS: return UsbFailure::Access;
    case LIBUSB_ERROR_BUSY: return UsbFailure::Busy;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return UsbFailure::NoDevice;
    case LIBUSB_ERROR_TIMEOUT: return UsbFailure::Timeout;
    case LIBUSB_ERROR_NOT_SUPPORTED: return UsbFailure::NotSupported;
    default: return UsbFailure::Other;
    }
}

// libusb's errors are negative. Zero and positive results pass, since some calls return a count or
// a yes/no answer.
void check(int code, const char* what) {
    if (code < 0) {
        throw UsbError(failure_of(code), std::string(what) + ": " + libusb_strerror(static_cast<libusb_error>(code)));
    }
}

// If libusb_init fails, the constructor throws and the destructor does not run, so libusb_exit is
// called only for a context that was started.
struct LibusbContext {
    libusb_context* ctx = nullptr;
    LibusbContext() { check(libusb_init(&ctx), "cannot start libusb"); }
    ~LibusbContext() { libusb_exit(ctx); }
};

class DeviceList {
public:
    explicit DeviceList(libusb_context* ctx) {
        ssize_t n = libusb_get_device_list(ctx, &list_);
        check(static_cast<int>(n), "cannot list the USB devices");
        count_ = static_cast<size_t>(n);
    }
    // The 1 also drops the list's reference to each device. A device opened meanwhile stays
    // usable, because libusb_open takes a reference of its own.
    ~DeviceList() { libusb_free_device_list(list_, 1); }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    libusb_device* const* begin() const { return list_; }
    libusb_device* const* end() const { return list_ + count_; }

private:
    libusb_device** list_ = nullptr;
    size_t count_ = 0;
};

// Shares ownership of the context, since libusb needs every handle closed before the context ends.
// The destructor body closes h_ before the member ctx_ is destroyed, so this holds even when the
// backend is gone first.
class LibusbHandle : public UsbDeviceHandle {
public:
    LibusbHandle(std::shared_ptr<LibusbContext> ctx, libusb_device_handle* h) : ctx_(std::move(ctx)), h_(h) {}
    ~LibusbHandle() override { libusb_close(h_); }

    bool kernel_driver_active(int i) override {
        int r = libusb_kernel_driver_active(h_, i);
        check(r, "cannot ask for the kernel driver");
        return r == 1;
    }
    void detach_kernel_driver(int i) override {
        check(libusb_detach_kernel_driver(h_, i), "cannot detach the kernel driver");
    }
    void attach_kernel_driver(int i) override {
        check(libusb_attach_kernel_driver(h_, i), "cannot re-attach the kernel driver");
    }
    void claim_interface(int i) override { check(libusb_claim_interface(h_, i), "cannot claim the interface"); }
    void set_alt_setting(int i, int alt) override {
        check(libusb_set_interface_alt_setting(h_, i, alt), "cannot select the alternate setting");
    }
    void release_interface(int i) override { check(libusb_release_interface(h_, i), "cannot release the interface"); }
    size_t bulk_write(std::uint8_t endpoint, const std::uint8_t* data, size_t length, unsigned timeout_ms) override {
        int transferred = 0;
        // libusb uses one non-const buffer type for both directions; for an OUT endpoint it only
        // reads from it.
        int r = libusb_bulk_transfer(h_, endpoint, const_cast<unsigned char*>(data), static_cast<int>(length),
                                     &transferred, timeout_ms);
        // A time-out after part of the data went out counts as progress. Thrown as an error, it
        // would hide how much was taken; returned as a count, it lets UsbTransport::write go on
        // from the right byte.
        if (r == LIBUSB_ERROR_TIMEOUT && transferred > 0) return static_cast<size_t>(transferred);
        check(r, "bulk transfer failed");
        return static_cast<size_t>(transferred);
    }
    size_t bulk_read(std::uint8_t endpoint, std::uint8_t* data, size_t length, unsigned timeout_ms) override {
        int transferred = 0;
        int r = libusb_bulk_transfer(h_, endpoint, data, static_cast<int>(length), &transferred, timeout_ms);
        // Bytes that arrived before the time-out are returned, not lost with the error.
        if (r == LIBUSB_ERROR_TIMEOUT && transferred > 0) return static_cast<size_t>(transferred);
        check(r, "bulk read failed");
        return static_cast<size_t>(transferred);
    }

private:
    std::shared_ptr<LibusbContext> ctx_;
    libusb_device_handle* h_;
};

class LibusbBackend : public UsbBackend {
public:
    std::vector<UsbDeviceInfo> list_devices() override {
        auto ctx = context();
        DeviceList list(ctx->ctx);
        std::vector<UsbDeviceInfo> out;
        for (libusb_device* dev : list) {
            libusb_device_descriptor desc{};
            // One unreadable device is skipped, so it does not spoil the listing of the others.
            if (libusb_get_device_descriptor(dev, &desc) != 0) continue;
            UsbDeviceInfo info;
            info.vendor_id = desc.idVendor;
            info.product_id = desc.idProduct;
            info.bus = libusb_get_bus_number(dev);
            info.address = libusb_get_device_address(dev);
            libusb_config_descriptor* config = nullptr;
            // A device that is not configured has no active descriptor, so its first configuration
            // is tried. If that fails too, the device is still listed, without interfaces: asked
            // for by its ids, it is reported as having no bulk OUT endpoint, not as unconnected.
            if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
                libusb_get_config_descriptor(dev, 0, &config) != 0) {
                config = nullptr;
            }
            if (config) {
                for (int i = 0; i < config->bNumInterfaces; ++i) {
                    const libusb_interface& iface = config->interface[i];
                    // Every alternate setting becomes an entry of its own, as each can have
                    // different endpoints. The setting's number travels with the entry into
                    // UsbTarget, and UsbTransport::open selects it.
                    for (int a = 0; a < iface.num_altsetting; ++a) {
                        const libusb_interface_descriptor& alt = iface.altsetting[a];
                        UsbInterfaceInfo ii;
                        ii.number = alt.bInterfaceNumber;
                        ii.alt_setting = alt.bAlternateSetting;
                        ii.interface_class = alt.bInterfaceClass;
                        for (int e = 0; e < alt.bNumEndpoints; ++e) {
                            ii.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
                        }
                        info.interfaces.push_back(std::move(ii));
                    }
                }
                libusb_free_config_descriptor(config);
            }
            out.push_back(std::move(info));
        }
        return out;
    }

    // UsbDeviceInfo carries no libusb pointer, so the device is looked up again by bus and
    // address. One unplugged since the listing is not found and gives NoDevice.
    std::unique_ptr<UsbDeviceHandle> open(const UsbDeviceInfo& device) override {
        auto ctx = context();
        DeviceList list(ctx->ctx);
        for (libusb_device* dev : list) {
            if (libusb_get_bus_number(dev) != device.bus || libusb_get_device_address(dev) != device.address) continue;
            libusb_device_handle* h = nullptr;
            check(libusb_open(dev, &h), "cannot open the device");
            return std::make_unique<LibusbHandle>(ctx, h);
        }
        throw UsbError(UsbFailure::NoDevice, "the device is no longer connected");
    }

private:
    // Starts libusb on first use and keeps it for later calls. If the start fails, ctx_ stays
    // empty and the next call tries again.
    std::shared_ptr<LibusbContext> context() {
        if (!ctx_) ctx_ = std::make_shared<LibusbContext>();
        return ctx_;
    }
    std::shared_ptr<LibusbContext> ctx_;
};

}  // namespace

// Each call makes a separate backend with its own context; libusb itself is not started until
// devices are listed or opened.
std::shared_ptr<UsbBackend> libusb_backend() { return std::make_shared<LibusbBackend>(); }

}  // namespace tallyslip
