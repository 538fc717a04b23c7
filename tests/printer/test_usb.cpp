// USB printers without USB hardware: the device choice over described
// buses, and the claim/transfer/release sequence against a fake bus that
// records every call a real libusb would see.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tallyslip/printer/status.hpp"
#include "tallyslip/printer/usb.hpp"
#include "printer/test_printing_support.hpp"
#include "support/expect_throw_msg.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using ::testing::ElementsAre;

namespace {

// Transfer types as USB endpoint descriptors number them. The choice of a device has to tell the
// two apart, since an interrupt endpoint cannot take a print job.
constexpr std::uint8_t BULK = 2, INTERRUPT = 3;

// The alternate setting comes last here and second in UsbInterfaceInfo, so that only interfaces
// with a setting other than 0 need to name it.
UsbInterfaceInfo iface(int number, std::uint8_t cls, std::vector<UsbEndpointInfo> eps, int alt = 0) {
    return UsbInterfaceInfo{number, alt, cls, std::move(eps)};
}

// Every device sits on bus 1, which is why all expected messages read "bus 1"; the address alone
// tells two devices with the same ids apart.
UsbDeviceInfo device(std::uint16_t vid, std::uint16_t pid, std::uint8_t address, std::vector<UsbInterfaceInfo> ifs) {
    return UsbDeviceInfo{vid, pid, 1, address, std::move(ifs)};
}

// A bus with a hub, a keyboard, two printers and some odd devices.
std::vector<UsbDeviceInfo> sample_bus() {
    // The order matters, because the first match wins: address 4 is the default printer only while
    // no earlier device has a printer-class interface with a bulk OUT endpoint, and address 5
    // hides its twin at 6. In an endpoint address the high bit means IN, so 0x81 is read from and
    // 0x01 written to.
    return {
        device(0x1d6b, 0x0002, 1, {iface(0, 9, {{0x81, INTERRUPT}})}),           // hub
        device(0x046d, 0xc31c, 2, {iface(0, 3, {{0x81, INTERRUPT}})}),           // keyboard
        device(0x0416, 0x5011, 3, {iface(0, 7, {{0x81, BULK}})}),                // printer class, IN only
        device(0x04b8, 0x0202, 4, {iface(0, 7, {{0x81, BULK}, {0x01, BULK}})}),  // printer
        device(0x1fc9, 0x2016, 5, {iface(0, 255, {{0x02, BULK}}), iface(1, 7, {{0x03, BULK}})}),
        device(0x1fc9, 0x2016, 6, {iface(0, 7, {{0x04, BULK}})}),  // same ids, later
        device(0x0483, 0x5743, 7, {iface(0, 255, {{0x82, BULK}, {0x02, INTERRUPT}, {0x03, BULK}})}),
        device(0x0fe6, 0x811e, 8, {iface(0, 7, {{0x81, BULK}}), iface(0, 7, {{0x05, BULK}}, 1)}),
    };
}

TEST(UsbDeviceChoice, ByIdsAndByPrinterClass) {
    struct Case {
        std::optional<UsbIds> ids;
        int address;
        int interface_number;
        int alt;
        int endpoint;
        std::optional<std::uint8_t> in_endpoint;  // for the printer's answers
    };
    // For example, 1fc9:2016 gives address 5, where interface 0 has a bulk OUT endpoint but class
    // 255, so interface 1 with class 7 and endpoint 0x03 is taken. For 0483:5743 the endpoints
    // 0x82 (IN) and 0x02 (interrupt) are passed over and 0x03 is left.
    const Case cases[] = {
        // The default device: the first with a printer-class interface that can
        // take data (the IN-only one at address 3 cannot).
        {std::nullopt, 4, 0, 0, 0x01, 0x81},
        // The first device with the ids, through its printer-class interface,
        // which has no way back.
        {UsbIds{0x1fc9, 0x2016}, 5, 1, 0, 0x03, std::nullopt},
        // No printer class: the first interface with a bulk OUT endpoint,
        // skipping IN and interrupt endpoints.
        {UsbIds{0x0483, 0x5743}, 7, 0, 0, 0x03, 0x82},
        // The bulk OUT endpoint sits in an alternate setting; the IN endpoint
        // of the other setting is not there to read.
        {UsbIds{0x0fe6, 0x811e}, 8, 0, 1, 0x05, std::nullopt},
        {UsbIds{0x04b8, 0x0202}, 4, 0, 0, 0x01, 0x81},
    };
    for (const Case& c : cases) {
        UsbTarget t = choose_usb_device(sample_bus(), c.ids);
        EXPECT_EQ(t.device.address, c.address);
        EXPECT_EQ(t.interface_number, c.interface_number);
        EXPECT_EQ(t.alt_setting, c.alt);
        EXPECT_EQ(t.endpoint, c.endpoint);
        EXPECT_EQ(t.in_endpoint, c.in_endpoint) << c.address;
    }
}

TEST(UsbDeviceChoice, FailuresSayWhatWasLookedFor) {
    struct Case {
        std::vector<UsbDeviceInfo> bus;
        std::optional<UsbIds> ids;
        std::string message;
    };
    // The third row guards against cutting ids to 16 bits: 0x12016 would become 0x2016 and match a
    // device that is there. The last row has a bulk OUT endpoint that would serve if asked for by
    // ids, but without ids only the printer class counts.
    const Case cases[] = {
        {sample_bus(), UsbIds{0x1234, 0xabcd}, "no USB printer with vendor id 1234 and product id abcd is connected"},
        {sample_bus(), UsbIds{0x0416, 0x5011}, "the USB device 0416:5011 has no bulk OUT endpoint to print through"},
        {sample_bus(), UsbIds{0x1fc9, 0x12016}, "no USB printer with vendor id 1fc9 and product id 12016 is connected"},
        {{}, std::nullopt, "no USB printer is connected (no device has a printer-class interface)"},
        {{device(0x0483, 0x5743, 7, {iface(0, 255, {{0x03, BULK}})})},
         std::nullopt,
         "no USB printer is connected (no device has a printer-class interface)"},
    };
    for (const Case& c : cases) {
        EXPECT_THROW_MSG(choose_usb_device(c.bus, c.ids), PrinterError, c.message);
    }
}

// Records every call in the order libusb would receive it.
struct FakeBus : UsbBackend {
    std::vector<UsbDeviceInfo> devices = sample_bus();
    // The order of entries is what the tests compare. Consecutive bulk writes to one endpoint
    // share a single entry; their number and sizes are in `transfers`.
    std::vector<std::string> calls;
    Bytes received;
    std::vector<size_t> transfers;
    // Stays as the test set it: detaching and attaching are recorded but do not change what the
    // next query answers.
    bool kernel_driver = false;
    // An empty value lets the call succeed. A set one makes every such call throw, so it has to be
    // chosen before the transport reaches that step.
    std::optional<UsbFailure> open_fails, claim_fails, release_fails, kernel_query_fails;
    // Must be set whenever transfer_fails_at_byte is lowered, as bulk_write dereferences it once
    // the limit would be passed.
    std::optional<UsbFailure> transfer_fails_at_byte_failure;
    // Counted over all bytes received so far, not per write; SIZE_MAX means the limit is never
    // reached.
    size_t transfer_fails_at_byte = SIZE_MAX;
    size_t max_per_transfer = SIZE_MAX;
    // What the printer puts on its IN endpoint for each DLE EOT n it is
    // sent, and what is there now.
    std::map<int, Bytes> status_answers;
    // A queue: bulk_write appends answers at the end and bulk_read takes them from the front, so
    // bytes not fetched by one read wait for the next.
    Bytes to_host;
    std::optional<UsbFailure> read_fails;

    std::vector<UsbDeviceInfo> list_devices() override {
        calls.push_back("list");
        return devices;
    }
    // Defined below FakeHandle, because creating the handle needs its complete type.
    std::unique_ptr<UsbDeviceHandle> open(const UsbDeviceInfo& d) override;
};

// Refers to the bus without owning it, so the bus must outlive the handle. The tests see to this
// by holding their own shared_ptr, declared before the transport.
struct FakeHandle : UsbDeviceHandle {
    FakeBus& bus;
    explicit FakeHandle(FakeBus& b) : bus(b) {}
    // Closing has no method of its own: the "close" entry appears when the transport destroys the
    // handle, so its place in the list shows when that happened.
    ~FakeHandle() override { bus.calls.push_back("close"); }
    // Records before it throws, so a refused call is still in the list: the busy interface test
    // expects "claim 0" although that claim fails.
    void call(const std::string& what, const std::optional<UsbFailure>& failure = std::nullopt) {
        bus.calls.push_back(what);
        if (failure) throw UsbError(*failure, "libusb says no");
    }
    bool kernel_driver_active(int i) override {
        call("kernel_driver_active " + std::to_string(i), bus.kernel_query_fails);
        return bus.kernel_driver;
    }
    void detach_kernel_driver(int i) override { call("detach " + std::to_string(i)); }
    void attach_kernel_driver(int i) override { call("attach " + std::to_string(i)); }
    void claim_interface(int i) override { call("claim " + std::to_string(i), bus.claim_fails); }
    void set_alt_setting(int i, int alt) override { call("alt " + std::to_string(i) + " " + std::to_string(alt)); }
    void release_interface(int i) override { call("release " + std::to_string(i), bus.release_fails); }
    size_t bulk_write(std::uint8_t ep, const std::uint8_t* data, size_t length, unsigned timeout_ms) override {
        char name[32];
        std::snprintf(name, sizeof name, "bulk 0x%02x", ep);
        // Without this merging a long receipt would fill the list with one entry per chunk. Any
        // other call in between, such as a read, starts a new entry.
        if (bus.calls.empty() || bus.calls.back() != name) bus.calls.push_back(name);
        EXPECT_EQ(timeout_ms, USB_WRITE_TIMEOUT_MS);
        size_t n = std::min(length, bus.max_per_transfer);
        // A transfer that would cross the limit is refused whole. With a limit of 20000, the first
        // 16384 bytes are kept and the second chunk throws, as 32768 is over the limit.
        if (bus.received.size() + n > bus.transfer_fails_at_byte) {
            throw UsbError(*bus.transfer_fails_at_byte_failure, "libusb says no");
        }
        bus.received.insert(bus.received.end(), data, data + n);
        bus.transfers.push_back(n);
        // A status request is recognised only when it arrives as a transfer of exactly these three
        // bytes; one sent together with other data would get no answer. An n without an entry in
        // status_answers leaves the printer silent.
        if (n == 3 && data[0] == 0x10 && data[1] == 0x04) {
            auto answer = bus.status_answers.find(data[2]);
            if (answer != bus.status_answers.end()) {
                bus.to_host.insert(bus.to_host.end(), answer->second.begin(), answer->second.end());
            }
        }
        return n;
    }
    size_t bulk_read(std::uint8_t ep, std::uint8_t* data, size_t length, unsigned timeout_ms) override {
        char name[32];
        std::snprintf(name, sizeof name, "read 0x%02x", ep);
        // Reads are not merged as bulk writes are: each attempt gets its entry, even one that
        // fails.
        bus.calls.push_back(name);
        // Never 0, which libusb takes for no time-out at all.
        EXPECT_GE(timeout_ms, 1u);
        EXPECT_LE(timeout_ms, static_cast<unsigned>(STATUS_ANSWER_LIMIT.count()));
        EXPECT_EQ(length, USB_READ_BYTES);
        if (bus.read_fails) throw UsbError(*bus.read_fails, "libusb says no");
        // Silence is reported at once instead of after the time-out, so tests of a mute printer do
        // not wait.
        if (bus.to_host.empty()) throw UsbError(UsbFailure::Timeout, "nothing came");
        const size_t n = std::min(length, bus.to_host.size());
        std::copy_n(bus.to_host.begin(), n, data);
        bus.to_host.erase(bus.to_host.begin(), bus.to_host.begin() + static_cast<long>(n));
        return n;
    }
};

std::unique_ptr<UsbDeviceHandle> FakeBus::open(const UsbDeviceInfo& d) {
    // The entry comes before the failure, so a refused open leaves "open" without a "close": no
    // handle was ever made.
    calls.push_back("open " + d.describe());
    if (open_fails) throw UsbError(*open_fails, "libusb says no");
    return std::make_unique<FakeHandle>(*this);
}

// Starts 7, 38, 69 and runs through all 256 byte values before repeating, since 31 is odd. No
// pattern begins with the bytes of a status request, so the fake bus never answers one.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

// The inner block ends before the check, so closing and destroying a transport that never wrote
// must leave the bus alone too, not just creating it.
TEST(UsbTransport, NothingHappensUntilTheFirstWrite) {
    auto bus = std::make_shared<FakeBus>();
    {
        UsbTransport t(bus, UsbIds{0x1fc9, 0x2016});
        EXPECT_EQ(t.description(), "USB printer 1fc9:2016");
        t.close();
    }
    UsbTransport d(bus, std::nullopt);
    EXPECT_EQ(d.description(), "default USB printer");
    EXPECT_TRUE(bus->calls.empty());
}

TEST(UsbTransport, DetachesClaimsSendsInChunksAndGivesTheDeviceBack) {
    auto bus = std::make_shared<FakeBus>();
    bus->kernel_driver = true;
    UsbTransport t(bus, UsbIds{0x1fc9, 0x2016});
    // 40000 bytes go out as 16384 + 16384 + 7232. The 10 bytes of the second write are a transfer
    // of their own and are not held back to fill a chunk.
    Bytes first = pattern(40000), second = pattern(10);
    t.write(first);
    t.write(second);
    t.close();
    t.close();
    // The single "bulk 0x03" stands for all four transfers. There is no "alt" entry because the
    // chosen interface uses setting 0, and the second close adds nothing.
    EXPECT_THAT(bus->calls, ElementsAre("list", "open 1fc9:2016 (bus 1, device 5)", "kernel_driver_active 1",
                                        "detach 1", "claim 1", "bulk 0x03", "release 1", "attach 1", "close"));
    EXPECT_THAT(bus->transfers, ElementsAre(16384, 16384, 7232, 10));
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(bus->received, all);
}

TEST(UsbTransport, NoKernelDriverNothingToDetachOrReattach) {
    // Two ways to have no driver: the query answers false, or it throws NotSupported. Both must
    // give the same calls, with no "detach" and no "attach".
    for (std::optional<UsbFailure> query : {std::optional<UsbFailure>(), std::optional(UsbFailure::NotSupported)}) {
        auto bus = std::make_shared<FakeBus>();
        bus->kernel_query_fails = query;
        UsbTransport t(bus, UsbIds{0x0fe6, 0x811e});
        t.write(pattern(5));
        t.close();
        // This printer's bulk OUT endpoint exists only in alternate setting 1, which is selected
        // after the claim and before the first transfer.
        EXPECT_THAT(bus->calls, ElementsAre("list", "open 0fe6:811e (bus 1, device 8)", "kernel_driver_active 0",
                                            "claim 0", "alt 0 1", "bulk 0x05", "release 0", "close"));
    }
}

// The bus takes 4000 bytes at most, so the transport has to go by the returned count and send the
// remainder from there: 4000, 4000, then the last 2000.
TEST(UsbTransport, ShortTransfersAreContinued) {
    auto bus = std::make_shared<FakeBus>();
    bus->max_per_transfer = 4000;
    UsbTransport t(bus, std::nullopt);
    Bytes data = pattern(10000);
    t.write(data);
    EXPECT_THAT(bus->transfers, ElementsAre(4000, 4000, 2000));
    EXPECT_EQ(bus->received, data);
}

TEST(UsbTransport, PermissionDeniedSaysHowToGrantAccess) {
    auto bus = std::make_shared<FakeBus>();
    bus->open_fails = UsbFailure::Access;
    UsbTransport t(bus, UsbIds{0x1fc9, 0x2016});
    try {
        t.write(pattern(3));
        FAIL();
    } catch (const UsbError& e) {
        EXPECT_EQ(e.failure(), UsbFailure::Access);
        EXPECT_EQ(std::string(e.what()),
                  "no permission to use the USB printer 1fc9:2016 (bus 1, device 5): add a udev rule such as "
                  "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"1fc9\", ATTRS{idProduct}==\"2016\", MODE=\"0660\", "
                  "GROUP=\"lp\" in /etc/udev/rules.d/ and replug the printer, or add this user to the group that "
                  "owns the device (usually lp or plugdev) and log in again");
    }
    EXPECT_THROW(t.write(pattern(3)), PrinterError);  // no second attempt behind the caller's back
    t.close();
    // One "list" and one "open" after two writes: the second write failed without touching the
    // bus. With no handle opened, close has nothing to release.
    EXPECT_THAT(bus->calls, ElementsAre("list", "open 1fc9:2016 (bus 1, device 5)"));
}

TEST(UsbTransport, BusyInterfaceIsReportedAndTheKernelDriverRestored) {
    auto bus = std::make_shared<FakeBus>();
    bus->kernel_driver = true;
    bus->claim_fails = UsbFailure::Busy;
    UsbTransport t(bus, std::nullopt);
    ASSERT_THROW_MSG(t.write(pattern(3)), UsbError,
                     "the USB printer 04b8:0202 (bus 1, device 4) is in use by another program or driver: close it "
                     "and retry");
    // Checked before any close by the test: the failed write itself puts the driver back and frees
    // the handle. "release 0" is absent because the interface was never claimed.
    EXPECT_THAT(bus->calls, ElementsAre("list", "open 04b8:0202 (bus 1, device 4)", "kernel_driver_active 0",
                                        "detach 0", "claim 0", "attach 0", "close"));
}

TEST(UsbTransport, TransferFailuresNameThePrinterAndTheCause) {
    struct Case {
        UsbFailure failure;
        std::string message;
    };
    const Case cases[] = {
        {UsbFailure::Timeout,
         "the USB printer 04b8:0202 (bus 1, device 4) took no data for 5 s (stalled, off-line or out of paper)"},
        {UsbFailure::NoDevice, "the USB printer 04b8:0202 (bus 1, device 4) was disconnected while printing"},
        {UsbFailure::Other, "cannot send to the USB printer 04b8:0202 (bus 1, device 4): libusb says no"},
    };
    for (const Case& c : cases) {
        auto bus = std::make_shared<FakeBus>();
        bus->transfer_fails_at_byte = 20000;
        bus->transfer_fails_at_byte_failure = c.failure;
        // An unplugged printer has nothing left to release: closing stays quiet.
        if (c.failure == UsbFailure::NoDevice) bus->release_fails = UsbFailure::NoDevice;
        UsbTransport t(bus, std::nullopt);
        try {
            t.write(pattern(40000));
            // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
            ADD_FAILURE() << c.message;
        } catch (const UsbError& e) {
            EXPECT_EQ(e.failure(), c.failure);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Only the first chunk arrived; the failed second one is neither counted nor sent again.
        EXPECT_EQ(bus->received.size(), 16384u);
        EXPECT_NO_THROW(t.close());
        EXPECT_EQ(bus->calls.back(), "close");
    }
}

TEST(UsbTransport, OtherReleaseFailuresReachTheCallerOfClose) {
    auto bus = std::make_shared<FakeBus>();
    bus->release_fails = UsbFailure::Other;
    UsbTransport t(bus, std::nullopt);
    t.write(pattern(10));
    // Unlike NoDevice after an unplugged printer, this failure is not swallowed by close.
    ASSERT_THROW_MSG(t.close(), UsbError, "cannot release the USB printer 04b8:0202 (bus 1, device 4): libusb says no");
    EXPECT_EQ(bus->calls.back(), "close");  // the handle is freed all the same
    // The failed close has already given up the handle, so a second one finds nothing to release
    // and must not report the failure again.
    EXPECT_NO_THROW(t.close());
}

TEST(UsbTransport, ReceiptFramingReachesTheEndpointUnchanged) {
    auto bus = std::make_shared<FakeBus>();
    RgbImage receipt(580, 700);
    // Blackens the first 200 pixels of every third row, at three bytes a pixel, so the raster is
    // not uniform.
    for (int y = 0; y < 700; y += 3) std::fill_n(receipt.row(y), 3 * 200, 0);
    {
        // The printer owns the transport, and both are gone at the end of the block; the test can
        // still look at the bus through its own shared_ptr.
        EscposPrinter printer(std::make_unique<UsbTransport>(bus, UsbIds{0x04b8, 0x0202}));
        printer.image(receipt);
        printer.cut();
        printer.close();
    }
    // The test never asks for the initialize bytes: the printer sends them by itself, once, ahead
    // of the image.
    Bytes expected = escpos::initialize();
    for (const Bytes& part : {escpos::raster_image(receipt), escpos::cut()}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(bus->received, expected);
    EXPECT_EQ(bus->calls.back(), "close");
}

TEST(UsbTransport, StatusAnswersComeOnTheBulkInEndpoint) {
    struct Case {
        const char* name;
        std::map<int, Bytes> answers;
        PrinterState state;
    };
    // Answers are keyed by the n of the request. In the second row the 0x00 ahead of 0x1a must be
    // skipped rather than taken as the answer. With no answers the reads time out, which has to
    // end as Unknown and not as an exception.
    const Case cases[] = {
        {"ready", {{1, {0x12}}, {2, {0x12}}, {4, {0x12}}}, PrinterState::Ready},
        // One transfer may bring more than the answer; the rest is read on.
        {"paper out, other bytes first", {{1, {0x00, 0x1a}}, {2, {0x32}}, {4, {0x7e}}}, PrinterState::PaperOut},
        {"no answer", {}, PrinterState::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bus = std::make_shared<FakeBus>();
        bus->status_answers = c.answers;
        UsbTransport t(bus, UsbIds{0x04b8, 0x0202});
        EXPECT_EQ(query_printer_status(t).state, c.state);
        t.close();
        EXPECT_EQ(bus->calls.back(), "close");
        // Holds for the silent printer as well: a read must be tried before the state is given as
        // unknown.
        EXPECT_NE(std::find(bus->calls.begin(), bus->calls.end(), "read 0x81"), bus->calls.end());
    }
}

TEST(UsbTransport, StatusOfAPrinterThatCannotAnswer) {
    // No IN endpoint on the interface: nothing to read, and no waiting.
    auto bus = std::make_shared<FakeBus>();
    UsbTransport no_way_back(bus, UsbIds{0x1fc9, 0x2016});
    EXPECT_EQ(query_printer_status(no_way_back).state, PrinterState::Unknown);
    no_way_back.close();
    // The request is still written, as "bulk 0x03" shows, but no "read" follows it.
    EXPECT_THAT(bus->calls, ElementsAre("list", "open 1fc9:2016 (bus 1, device 5)", "kernel_driver_active 1", "claim 1",
                                        "bulk 0x03", "release 1", "close"));
    // An endpoint that refuses to be read is no answer either; the receipt
    // still goes through.
    auto refusing = std::make_shared<FakeBus>();
    refusing->read_fails = UsbFailure::Other;
    UsbTransport t(refusing, std::nullopt);
    EXPECT_EQ(query_printer_status(t).state, PrinterState::Unknown);
    t.write(pattern(5));
    t.close();
    // Three bytes of a single status request and five of the receipt: after the refused read no
    // further request is sent.
    EXPECT_EQ(refusing->received.size(), 3u + 5u);
}

TEST(UsbTransport, PrinterUnpluggedWhileAskedFailsLikeAWrite) {
    auto bus = std::make_shared<FakeBus>();
    bus->read_fails = UsbFailure::NoDevice;
    // With the device gone the release fails too; close has to pass over this, as the last check
    // expects.
    bus->release_fails = UsbFailure::NoDevice;
    UsbTransport t(bus, std::nullopt);
    try {
        query_printer_status(t);
        FAIL();
    } catch (const UsbError& e) {
        EXPECT_EQ(e.failure(), UsbFailure::NoDevice);
        // The wording differs from a failed transfer, which adds "while printing": here only the
        // state was being asked for.
        EXPECT_EQ(std::string(e.what()), "the USB printer 04b8:0202 (bus 1, device 4) was disconnected");
    }
    EXPECT_THROW(t.write(pattern(3)), PrinterError);  // no second attempt behind the caller's back
    EXPECT_NO_THROW(t.close());
}

TEST(LibusbBackend, ListsWithoutHardware) {
    // No USB bus in the test machine: libusb still starts and finds nothing
    // that is a printer, so the default printer is reported missing.
    IsolatedEnv env;
    // Creating the transport looks for nothing; the write below does the listing through the real
    // library. As ids are given, the error names them, and other USB devices on the machine do not
    // matter unless they carry these ids.
    UsbTransport t(libusb_backend(), UsbIds{0xfffe, 0xfffd});
    EXPECT_THROW_MSG_HAS(t.write(pattern(1)), PrinterError,
                         "no USB printer with vendor id fffe and product id fffd is connected");
}

}  // namespace
