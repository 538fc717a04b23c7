#pragma once

// The byte pipes that carry ESC/POS data to a printer. The printer driver
// writes bytes, reads the few that a printer sends back (its status) and
// closes, so a printer on the network, one on USB and the recording fake of
// the tests all look the same to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallyslip {

class PrinterLock;

class Transport {
public:
    virtual ~Transport() = default;
    // Sends every byte or throws; a transport may open its connection here.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    // Takes what the printer has sent back, at most `into.size()` bytes,
    // waiting at most `limit` for the first; gives how many came, 0 when
    // none did in time. May open the connection as write does, and throws
    // PrinterError as write does when the connection fails. A transport
    // with no way back from the printer gives 0 at once.
    virtual size_t read(std::span<std::uint8_t> into, std::chrono::milliseconds limit);
    // The end of the stream: nothing more is written. Waits until the
    // printer has taken everything, so that a printer that stops reading
    // near the end of a receipt is noticed instead of the rest silently
    // dying in a socket buffer.
    virtual void finish() {}
    // Releases the connection or device. Closing twice, or closing a
    // transport that never opened, does nothing.
    virtual void close() = 0;
    // Gives up the connection at once after a failure: whatever is still
    // queued for the printer is discarded instead of delivered late, where it
    // would print an abandoned receipt or run into the next one. Never
    // throws; afterwards the transport counts as closed.
    virtual void abort() noexcept;
    // "network printer at 127.0.0.1:9100", for messages and tests.
    virtual std::string description() const = 0;
};

// Raised for every failure to reach or feed a printer.
class PrinterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint16_t DEFAULT_PRINTER_PORT = 9100;

struct PrinterAddress {
    std::string host;  // dotted IPv4 address
    std::uint16_t port = DEFAULT_PRINTER_PORT;
};

// "192.168.0.200" or "192.168.0.200:9101" (print servers expose one port per
// printer). Throws PrinterError for anything else.
PrinterAddress parse_printer_address(std::string_view text);

// A printer that speaks raw ESC/POS over TCP. Nothing is contacted until the
// first write, so a printer that is off-line fails like any other printing
// step instead of when the handle is made. The connection is made holding
// the printer's lock (PrinterLock) and the lock goes with it: the time
// spent waiting for another print never counts as the printer stalling.
//
// With the environment variable TALLYSLIP_LOOPBACK_ONLY set to anything but
// the empty text, only 127.0.0.0/8 is ever contacted: test and demo runs set
// it so that no slip in their settings can reach a real shop printer.
class TcpTransport : public Transport {
public:
    explicit TcpTransport(std::string address);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    void write(std::span<const std::uint8_t> bytes) override;
    // Reads on the connection the receipt goes through: printers answer
    // there. The end of the printer's side counts as no answer.
    size_t read(std::span<std::uint8_t> into, std::chrono::milliseconds limit) override;
    void finish() override;
    void close() override;
    void abort() noexcept override;
    std::string description() const override;

    const std::string& address() const { return address_; }
    bool connected() const { return fd_ >= 0; }

private:
    // Connects unless connected; throws when this connection already failed.
    void open();
    void connect();
    // Waits until the socket takes more data; the time-out restarts whenever
    // the printer takes some, so a slow but steady printer is never cut off.
    void wait_for_room();

    std::string address_;
    std::unique_ptr<PrinterLock> lock_;
    int fd_ = -1;
    bool failed_ = false;
};

struct NetworkTimeouts {
    std::chrono::milliseconds connect{5000};
    // Longest wait for the printer to take more data; a printer that reads
    // nothing for this long is treated as stalled.
    std::chrono::milliseconds write{5000};
};

NetworkTimeouts network_timeouts();

// Aborts every printer connection of the process that is open right now, as
// TcpTransport::abort does, without closing the descriptors: for a program
// ending on a signal while another thread prints. Safe in a signal handler.
void abort_open_printer_connections() noexcept;

namespace test_hooks {
// Fault tests shorten the time-outs so that a stalled printer fails fast.
void set_network_timeouts(NetworkTimeouts timeouts);
}  // namespace test_hooks

}  // namespace tallyslip
