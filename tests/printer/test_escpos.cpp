// The ESC/POS encoding, byte for byte, and the printer handle's framing and
// network transport, against loopback sockets of the test's own.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <thread>

#include "printer/test_printing_support.hpp"
#include "support/expect_throw_msg.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;

namespace {

// Takes ints so that characters and hex values can be mixed in one list without narrowing errors;
// each is cut to its low eight bits.
Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// Pixels are three bytes each, in the order red, green, blue. Nothing here checks the coordinates,
// so x and y must lie inside the image.
void paint(RgbImage& img, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = img.row(y) + 3 * x;
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

// Band headers found in a raster stream: rows of each band, in order.
std::vector<int> band_rows(const Bytes& bytes, size_t row_bytes) {
    std::vector<int> rows;
    size_t at = 0;
    // Hops from header to header, trusting each one's row count to find the next. With 72 bytes a
    // row and 257 rows, the first band takes 8 + 72 * 256 = 18440 bytes, the second 8 + 72 = 80,
    // and the walk ends at 18520.
    while (at < bytes.size()) {
        EXPECT_EQ(Bytes(bytes.begin() + at, bytes.begin() + at + 4), B({0x1d, 'v', '0', 0}));
        EXPECT_EQ(bytes[at + 4] | (bytes[at + 5] << 8), static_cast<int>(row_bytes));
        int h = bytes[at + 6] | (bytes[at + 7] << 8);
        rows.push_back(h);
        at += 8 + row_bytes * static_cast<size_t>(h);
    }
    // The walk must stop exactly at the end: a band whose header promises more rows than were sent
    // would overshoot.
    EXPECT_EQ(at, bytes.size());
    return rows;
}

TEST(EscposEncoding, InitialiseAndCut) {
    EXPECT_EQ(escpos::initialize(), B({0x1b, '@'}));
    // Three line feeds, then feed to the cutter and cut in full.
    EXPECT_EQ(escpos::cut(), B({0x1b, 'd', 3, 0x1d, 'V', 'A', 0}));
}

TEST(EscposEncoding, RasterBitsAreMostSignificantFirstAndPaddedWhite) {
    RgbImage img(10, 2);
    paint(img, 0, 0, 0, 0, 0);
    paint(img, 9, 0, 0, 0, 0);
    paint(img, 7, 1, 100, 100, 100);
    // Ten pixels need two bytes a row. Pixel 0 is the top bit of the first byte (0x80), pixel 9
    // the second bit of the next (0x40), and pixel 7 of the second row the lowest bit (0x01). The
    // six spare bits and the unpainted pixels stay 0, which is white.
    EXPECT_EQ(escpos::raster_image(img), B({0x1d, 'v', '0', 0, 2, 0, 2, 0, 0x80, 0x40, 0x01, 0x00}));
}

TEST(EscposEncoding, LuminanceThreshold) {
    struct Case {
        std::uint8_t r, g, b;
        bool dark;
    };
    // The figures below follow from weights of 0.299 for red, 0.587 for green and 0.114 for blue:
    // 200, 100, 50 gives 59.8 + 58.7 + 5.7 = 124.2. A pixel is dark when strictly below 128, so an
    // even grey of 128 is white.
    const Case cases[] = {
        {0, 0, 0, true},        {255, 255, 255, false}, {127, 127, 127, true},
        {128, 128, 128, false}, {128, 128, 127, true},  // 127.886: just below the threshold
        {255, 0, 0, true},                              // red: 76
        {0, 255, 0, false},                             // green: 150
        {0, 0, 255, true},                              // blue: 29
        {255, 255, 0, false},                           // yellow: 226
        {200, 100, 50, true},                           // 124.2
    };
    for (const Case& c : cases) {
        RgbImage img(1, 1);
        paint(img, 0, 0, c.r, c.g, c.b);
        Bytes bytes = escpos::raster_image(img);
        // Eight header bytes and one byte of dots, in which the single pixel is the top bit.
        ASSERT_EQ(bytes.size(), 9u);
        EXPECT_EQ(bytes[8] == 0x80, c.dark) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        // The same pixel inside a whole byte of dots, which is packed apart.
        RgbImage row(16, 1);
        // Pixel 11 falls into the second byte as its fourth bit, 0x80 >> 3 = 0x10; the first byte
        // stays white.
        paint(row, 11, 0, c.r, c.g, c.b);
        bytes = escpos::raster_image(row);
        ASSERT_EQ(bytes.size(), 10u);
        EXPECT_EQ(bytes[8], 0x00);
        EXPECT_EQ(bytes[9], c.dark ? 0x10 : 0x00) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

TEST(EscposEncoding, WideImagesAreCroppedAtTheLineWidthNeverScaled) {
    struct Case {
        int width;
        int line_width;
        size_t row_bytes;
    };
    // The widths lie on both sides of the 576-dot line, with two narrow images that need padding
    // and one narrower line. 576 dots make 72 bytes, 384 make 48, and 13 pixels round up to 2
    // bytes.
    for (Case c : {Case{580, 576, 72}, Case{576, 576, 72}, Case{577, 576, 72}, Case{13, 576, 2}, Case{1, 576, 1},
                   Case{400, 384, 48}}) {
        // Black everywhere except column 0 of every row: the crop shows as the
        // count of bits, and any scaling would move the white column.
        RgbImage img(c.width, 3, 0, 0, 0);
        for (int y = 0; y < 3; ++y) paint(img, 0, y, 255, 255, 255);
        Bytes bytes = escpos::raster_image(img, c.line_width);
        ASSERT_EQ(bytes.size(), 8 + 3 * c.row_bytes) << c.width;
        EXPECT_EQ(bytes[4] | (bytes[5] << 8), static_cast<int>(c.row_bytes));
        int kept = std::min(c.width, c.line_width);
        for (int y = 0; y < 3; ++y) {
            const std::uint8_t* row = bytes.data() + 8 + y * c.row_bytes;
            for (size_t bit = 0; bit < c.row_bytes * 8; ++bit) {
                bool on = row[bit / 8] & (0x80 >> (bit % 8));
                // Set bits run from 1 to kept - 1. For a width of 13, bits 1 to 12 are on, while 0
                // is the white column and 13 to 15 are padding. A padding bit left on would print
                // a black edge.
                bool want = bit != 0 && static_cast<int>(bit) < kept;
                ASSERT_EQ(on, want) << "width " << c.width << " row " << y << " bit " << bit;
            }
        }
    }
}

TEST(EscposEncoding, LongImagesGoInBandsOfAtMost256Rows) {
    struct Case {
        int height;
        std::vector<int> bands;
    };
    // The heights step over the 256-row limit: 256 still fits one band, 257 leaves a band of a
    // single row, and 1311 is five full bands and 31 rows.
    for (const Case& c : {Case{1, {1}}, Case{256, {256}}, Case{257, {256, 1}}, Case{600, {256, 256, 88}},
                          Case{1311, {256, 256, 256, 256, 256, 31}}}) {
        RgbImage img(580, c.height);
        paint(img, 5, c.height - 1, 0, 0, 0);  // the last row must arrive too
        // No line width is given, and the rows still come out at 72 bytes, so the default crops
        // this 580-pixel image to 576 dots.
        Bytes bytes = escpos::raster_image(img);
        EXPECT_EQ(band_rows(bytes, 72), c.bands) << c.height;
        // The byte 72 from the end is the first of the last row, and pixel 5 is its bit 0x80 >> 5
        // = 0x04.
        EXPECT_EQ(bytes[bytes.size() - 72], 0x04) << c.height;
    }
}

TEST(EscposEncoding, EmptyImageGivesNoBytes) {
    // With either side zero there is not even a header, so the printer is not sent a raster
    // command of no size.
    EXPECT_TRUE(escpos::raster_image(RgbImage(0, 10)).empty());
    EXPECT_TRUE(escpos::raster_image(RgbImage(10, 0)).empty());
}

TEST(EscposEncoding, QrCodeIsModelTwoStoredThenPrinted) {
    EXPECT_EQ(escpos::qr_code("AB", 5), B({0x1d, '(', 'k', 4, 0, '1', 'A', '2', 0,         // model 2
                                           0x1d, '(', 'k', 3, 0, '1', 'C', 5,              // module size
                                           0x1d, '(', 'k', 3, 0, '1', 'E', '0',            // level L
                                           0x1d, '(', 'k', 5, 0, '1', 'P', '0', 'A', 'B',  // store
                                           0x1d, '(', 'k', 3, 0, '1', 'Q', '0'}));         // print
    // A text of 300 characters pushes the stored length past 255, so the high length byte is
    // tested as well: 303 is 47 + 1 * 256.
    std::string long_text(300, 'x');
    Bytes bytes = escpos::qr_code(long_text, 16, QrErrorLevel::H);
    // The first command takes 9 bytes and the next two 8 each, so the module size is byte 16, the
    // error level byte 24 and the stored length bytes 28 and 29. Level H is sent as the character
    // '3', which is 51.
    EXPECT_EQ(bytes[16], 16);
    EXPECT_EQ(bytes[24], 51);
    EXPECT_EQ(bytes[28] | (bytes[29] << 8), 303);  // length counts "1P0" too
    // 33 bytes come before the data, then the 300 characters, then the 8 bytes of the print
    // command.
    EXPECT_EQ(bytes.size(), 33u + 300 + 8);
}

TEST(EscposEncoding, QrCodeRejectsWhatNoPrinterCanPrint) {
    EXPECT_THROW(escpos::qr_code("", 5), std::invalid_argument);
    // The data limit is tested from both sides, one byte over it and exactly at it. Module sizes
    // run from 1 to 16, so 0 and 17 are refused.
    EXPECT_THROW(escpos::qr_code(std::string(MAX_QR_DATA_BYTES + 1, '1'), 5), std::invalid_argument);
    EXPECT_NO_THROW(escpos::qr_code(std::string(MAX_QR_DATA_BYTES, '1'), 5));
    EXPECT_THROW(escpos::qr_code("x", 0), std::invalid_argument);
    EXPECT_THROW(escpos::qr_code("x", 17), std::invalid_argument);
}

TEST(EscposPrinterFraming, ResetTravelsWithTheFirstCommandOnly) {
    // The log is shared because the transport moves into the printer and is destroyed with it; the
    // test reads the writes and closes afterwards.
    auto log = std::make_shared<RecordingTransport::Log>();
    {
        EscposPrinter printer(std::make_unique<RecordingTransport>(log));
        RgbImage img(8, 1, 0, 0, 0);
        printer.image(img);
        printer.qr("hello", 5);
        printer.cut();
        printer.close();
        printer.close();
        // A command after close() throws and sends nothing, which is why three writes are still
        // expected below.
        EXPECT_THROW(printer.cut(), PrinterError);
    }
    ASSERT_EQ(log->writes.size(), 3u);
    // The reset is joined to the first command in a single write, not sent separately. The later
    // writes are the bare commands.
    EXPECT_EQ(log->writes[0], B({0x1b, '@', 0x1d, 'v', '0', 0, 1, 0, 1, 0, 0xff}));
    EXPECT_EQ(log->writes[1], escpos::qr_code("hello", 5));
    EXPECT_EQ(log->writes[2], escpos::cut());
    EXPECT_EQ(log->closes, 1);  // neither the second close nor the destructor closes again
}

// A receipt taller than one band goes out band by band, so the printer can
// start before the rest is converted; the bytes are those of raster_image.
TEST(EscposPrinterFraming, TallImagesAreSentOneBandAtATime) {
    RgbImage img(580, RASTER_BAND_ROWS * 2 + 3);
    // One dot every seven rows, moving right with y, makes the bands differ, so a swapped or
    // repeated band would show up in the byte comparison.
    for (int y = 0; y < img.height; y += 7) paint(img, y, y % 580, 0, 0, 0);
    auto log = std::make_shared<RecordingTransport::Log>();
    EscposPrinter printer(std::make_unique<RecordingTransport>(log));
    printer.image(img);
    ASSERT_EQ(log->writes.size(), 3u);
    // A full band is an 8-byte header and 72 bytes for each row. The first write is longer by the
    // reset, and the last holds the three rows left over.
    const size_t band_bytes = 8 + 72 * static_cast<size_t>(RASTER_BAND_ROWS);
    EXPECT_EQ(log->writes[0].size(), escpos::initialize().size() + band_bytes);
    EXPECT_EQ(log->writes[1].size(), band_bytes);
    EXPECT_EQ(log->writes[2].size(), 8 + 72 * 3u);
    Bytes expected = escpos::initialize();
    const Bytes raster = escpos::raster_image(img);
    expected.insert(expected.end(), raster.begin(), raster.end());
    EXPECT_EQ(concat(log->writes), expected);
    // A start row equal to the height gives no bytes, which a loop over the bands can take as its
    // end.
    EXPECT_TRUE(escpos::raster_band(img, img.height).empty());
}

TEST(EscposPrinterFraming, CutAloneStillResetsFirst) {
    auto log = std::make_shared<RecordingTransport::Log>();
    EscposPrinter printer(std::make_unique<RecordingTransport>(log));
    printer.cut();
    ASSERT_EQ(log->writes.size(), 1u);
    // A cut as the first command carries the reset in the same write, just as an image does.
    EXPECT_EQ(log->writes[0], B({0x1b, '@', 0x1b, 'd', 3, 0x1d, 'V', 'A', 0}));
}

TEST(EscposPrinterFraming, DestructorClosesAnUnclosedPrinter) {
    auto log = std::make_shared<RecordingTransport::Log>();
    { EscposPrinter printer(std::make_unique<RecordingTransport>(log)); }
    // Nothing was printed and close() was not called, so the single close recorded comes from the
    // destructor.
    EXPECT_EQ(log->closes, 1);
}

TEST(EscposPrinterFraming, ImageFromFileIsReadAndEncoded) {
    TempDir dir("escpos");
    // At 300 rows the picture needs two bands, so the path through a file covers band splitting
    // too.
    RgbImage img(580, 300);
    for (int y = 0; y < 300; ++y) paint(img, y, y, 0, 0, 0);
    std::string path = (dir.path() / "r.png").string();
    write_png(path, img);

    auto log = std::make_shared<RecordingTransport::Log>();
    EscposPrinter printer(std::make_unique<RecordingTransport>(log));
    // PNG is lossless, so the pixels read back are the ones painted and the bytes must equal those
    // made from the image in memory.
    printer.image(path);
    Bytes expected = escpos::initialize();
    Bytes raster = escpos::raster_image(img);
    expected.insert(expected.end(), raster.begin(), raster.end());
    EXPECT_EQ(concat(log->writes), expected);

    EXPECT_THROW_MSG_HAS(printer.image((dir.path() / "missing.png").string()), std::exception, "missing.png");
}

TEST(PrinterAddress, PortAfterColonOrDefault) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    // 9100 stands in when there is no colon. The lowest and highest ports, 1 and 65535, are
    // accepted.
    for (Case c : {Case{"192.168.0.200", "192.168.0.200", 9100}, Case{"127.0.0.1:9101", "127.0.0.1", 9101},
                   Case{"10.0.0.7:1", "10.0.0.7", 1}, Case{"10.0.0.7:65535", "10.0.0.7", 65535}}) {
        PrinterAddress a = parse_printer_address(c.text);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port) << c.text;
    }
    // A colon with nothing after it is an error, not a request for the default port. Host names,
    // IPv6 and surrounding spaces are refused too, and the message quotes the text exactly as
    // given.
    for (const char* bad :
         {"", "printer.local", "1.2.3", "1.2.3.4.5", "256.1.1.1", "127.0.0.1:", ":9100", "127.0.0.1:0",
          "127.0.0.1:65536", "127.0.0.1:91a", "127.0.0.1:-1", "127.0.0.1:9100:1", " 127.0.0.1", "::1"}) {
        EXPECT_THROW_MSG_HAS(parse_printer_address(bad), PrinterError,
                             "invalid network printer address \"" + std::string(bad) + "\"")
            << bad;
    }
}

// A loopback listener of the test's own.
struct Listener {
    int fd = -1;
    int port = 0;
    // With listening false the socket is bound but accepts nothing: connecting to it is refused,
    // and the port stays reserved so that no other program can answer there.
    explicit Listener(bool listening = true, int backlog = 8) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        // The address was bound with port 0, which asks the system for a free port, so the chosen
        // number has to be read back from the socket.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Once listening, the kernel completes connections into the backlog by itself, so a client
        // can connect before accept() is called.
        if (listening) ::listen(fd, backlog);
    }
    ~Listener() { ::close(fd); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // A pending connection, without waiting.
    bool connection_pending() {
        // A timeout of zero makes poll return at once with the present state.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

TEST(TcpTransport, ConnectsAtTheFirstWriteAndDeliversEverything) {
    Listener listener;
    TcpTransport transport(listener.address());
    EXPECT_EQ(transport.description(), "network printer at " + listener.address());
    EXPECT_FALSE(transport.connected());
    EXPECT_FALSE(listener.connection_pending());  // making the handle contacted nobody

    // This may be more than the socket buffers hold, so a write with nobody reading could block;
    // hence the reader thread below.
    Bytes data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // The peer reads on its own thread, as a printer would.
    Bytes received;
    std::thread reader([&] {
        pollfd p{listener.fd, POLLIN, 0};
        ::poll(&p, 1, VirtualPrinterProcess::WAIT_LIMIT_MS);
        // The accept comes after a poll with a time limit, which gives the sender time to connect.
        int c = ::accept(listener.fd, nullptr, nullptr);
        std::uint8_t buf[8192];
        for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // Zero means the sender has ended the stream and a negative value means an error; both
            // end the reading.
            if (n <= 0) break;
            received.insert(received.end(), buf, buf + n);
        }
        ::close(c);
    });
    transport.write(data);
    EXPECT_TRUE(transport.connected());
    // The close has to come before the join, because the reader loops until the stream ends. The
    // join in turn has to come before received is looked at, since the thread writes to it.
    transport.close();
    reader.join();
    EXPECT_EQ(received, data);
    EXPECT_NO_THROW(transport.close());
}

// This process's TCP connection to loopback `port`: the sender's end of it.
int connection_to(int port) {
    // On Linux this directory has an entry for each open descriptor of the process, named by its
    // number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // getpeername fails for files and for the listening socket, which have no peer, so they
        // are passed over. The accepted end is also in this process, but its peer is the sender's
        // own port, so the sender's end is the one that matches.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

// The printer learns of the receipt's end from the stream itself, before the
// sender closes: finish() sends the end after the data, which the printer
// acknowledges at once with everything before it, and every command goes
// out as it is written (no Nagle), so the last one never waits out a delayed
// acknowledgement. Without that each receipt of a burst lingers at its end.
TEST(TcpTransport, ThePrinterSeesTheEndOfTheStreamBeforeTheClose) {
    Listener listener;
    TcpTransport transport(listener.address());
    Bytes data(200000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    // The peer reads to the end of the stream and says so, then waits for
    // the sender's close.
    std::promise<Bytes> read_to_end;
    // The future is taken before the thread starts, because the promise is from then on used by
    // the reader.
    std::future<Bytes> end_seen = read_to_end.get_future();
    std::thread reader([&] {
        pollfd p{listener.fd, POLLIN, 0};
        ::poll(&p, 1, VirtualPrinterProcess::WAIT_LIMIT_MS);
        const int c = ::accept(listener.fd, nullptr, nullptr);
        Bytes received;
        std::uint8_t buf[8192];
        ssize_t n = -1;
        for (;;) {
            // Each wait has a limit, so a stream that does not end cannot hold the reader, and the
            // join below, for ever.
            pollfd in{c, POLLIN, 0};
            if (::poll(&in, 1, VirtualPrinterProcess::WAIT_LIMIT_MS) <= 0) break;
            n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.insert(received.end(), buf, buf + n);
        }
        // An orderly end is a recv of exactly 0. After a timeout n still has its starting -1 or
        // the size of the last piece, so it cannot be mistaken for the end.
        if (n == 0) read_to_end.set_value(std::move(received));
        else read_to_end.set_exception(std::make_exception_ptr(std::runtime_error("no orderly end")));
        ::close(c);
    });
    transport.write(data);
    const int sender = connection_to(listener.port);
    ASSERT_GE(sender, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0) << "Nagle is on: a command waits for the one before it to be acknowledged";
    transport.finish();
    // Still connected: only the end of the stream can have told the printer.
    EXPECT_TRUE(transport.connected());
    // The wait comes before close(), so an end seen in this time must come from finish(). Ready
    // means that the reader has reported, with data or with an error, and get() rethrows the
    // error.
    const bool ended = end_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the printer saw no end of the stream before the close";
    transport.close();
    reader.join();
    if (ended) {
        EXPECT_EQ(end_seen.get(), data);
    }
}

TEST(TcpTransport, RefusedConnectionFailsAtTheWriteAndLeaksNothing) {
    Listener closed_port(/*listening=*/false);
    // Counted after the listener is open, so its descriptor is in both counts and a difference
    // would come from the transport.
    int fds = open_fd_count();
    TcpTransport transport(closed_port.address());
    ASSERT_THROW_MSG(transport.write(escpos::initialize()), PrinterError,
                     "cannot connect to the printer at " + closed_port.address() + ": Connection refused");
    // A failed connection is not retried behind the caller's back.
    EXPECT_THROW(transport.write(escpos::initialize()), PrinterError);
    transport.close();
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(TcpTransport, MalformedAddressFailsAtTheWrite) {
    // The constructor accepts the text as it is; the address is examined at the first write, so
    // the error appears there.
    TcpTransport transport("printer.local:9100");
    EXPECT_THROW_MSG_HAS(transport.write(escpos::initialize()), PrinterError,
                         "\"printer.local\" is not an IPv4 address");
}

TEST(TcpTransport, LoopbackOnlyGuardRefusesOtherAddressesBeforeAnySocket) {
    IsolatedEnv env;
    ScopedEnv loopback_only("TALLYSLIP_LOOPBACK_ONLY", "1");
    int fds = open_fd_count();
    // An address outside loopback, with no port. The refusal must leave the descriptor count
    // unchanged.
    TcpTransport transport("192.168.0.200");
    ASSERT_THROW_MSG(transport.write(escpos::initialize()), PrinterError,
                     "refusing to contact the printer at 192.168.0.200: TALLYSLIP_LOOPBACK_ONLY allows loopback "
                     "addresses only");
    EXPECT_EQ(open_fd_count(), fds);

    Listener listener;
    TcpTransport local(listener.address());
    // Nobody accepts here: the kernel completes the connection from the backlog, and the two reset
    // bytes fit its buffer.
    EXPECT_NO_THROW(local.write(escpos::initialize()));
}

}  // namespace
