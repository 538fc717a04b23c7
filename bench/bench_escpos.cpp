// Sending a receipt: encoding it as ESC/POS, and its whole trip through the
// virtual printer over loopback (connect, send, cut, the printer parsing it
// and writing its page). Run by hand:
//   build/bench/bench_escpos
// Only 127.0.0.1 is ever contacted.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tallyslip/printer/escpos.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/startup.hpp"
#include "tallyslip/printer/transport.hpp"
#include "image/test_renderer_sample.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tallyslip;

namespace {

fs::path g_scratch;

// The sample receipt, rendered once.
const std::string& receipt_path() {
    static const std::string path =
        create_full_image(testing::sample_receipt_blocks(), (g_scratch / "receipt.png").string());
    return path;
}

const RgbImage& receipt() {
    static const RgbImage image = read_png(receipt_path());
    return image;
}

void BM_EncodeReceipt(benchmark::State& state) {
    const RgbImage& image = receipt();
    size_t bytes = 0;
    for (auto _ : state) {
        Bytes out = escpos::initialize();
        Bytes raster = escpos::raster_image(image);
        Bytes cut = escpos::cut();
        out.insert(out.end(), raster.begin(), raster.end());
        out.insert(out.end(), cut.begin(), cut.end());
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes_per_receipt"] = static_cast<double>(bytes);
    state.counters["receipt_rows"] = image.height;
}
BENCHMARK(BM_EncodeReceipt)->Unit(benchmark::kMicrosecond);

// What print_image does before the first byte leaves: read the PNG, encode.
void BM_ReadAndEncodeReceipt(benchmark::State& state) {
    const std::string& path = receipt_path();
    for (auto _ : state) {
        Bytes raster = escpos::raster_image(read_png(path));
        benchmark::DoNotOptimize(raster.data());
    }
}
BENCHMARK(BM_ReadAndEncodeReceipt)->Unit(benchmark::kMicrosecond);

// The virtual printer as a child process on a free loopback port.
class VirtualPrinter {
public:
    VirtualPrinter() {
        fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "virtual-printer";
        std::string out_dir = (g_scratch / "paper").string();
        std::vector<std::string> args = {program.string(), "--port", "0", "--out", out_dir};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + program.string());
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
        std::string first = next_line();
        port_ = std::stoi(first.substr(first.find("127.0.0.1:") + 10));
    }
    ~VirtualPrinter() {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string next_line() {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error("the virtual printer is silent");
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("the virtual printer ended");
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    void wait_for_page() {
        for (;;) {
            if (next_line().rfind("page-", 0) == 0) return;
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::string buffer_;
};

// One receipt per connection, as print_image sends it; the time ends when
// the printer has written the page.
void BM_ReceiptThroughVirtualPrinter(benchmark::State& state) {
    VirtualPrinter printer;
    const RgbImage& image = receipt();
    for (auto _ : state) {
        EscposPrinter handle(std::make_unique<TcpTransport>(printer.address()));
        handle.image(image);
        handle.cut();
        handle.close();
        printer.wait_for_page();
    }
}
BENCHMARK(BM_ReceiptThroughVirtualPrinter)->Unit(benchmark::kMillisecond);

// The sender's share alone: connect, send, cut and the printer taking the
// last byte; the printer draws and writes its page afterwards.
void BM_ReceiptSendOnly(benchmark::State& state) {
    VirtualPrinter printer;
    const RgbImage& image = receipt();
    for (auto _ : state) {
        EscposPrinter handle(std::make_unique<TcpTransport>(printer.address()));
        handle.image(image);
        handle.cut();
        handle.close();
        state.PauseTiming();
        printer.wait_for_page();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ReceiptSendOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Intermediate images and pages go to a scratch folder, and no slip can
    // send anything beyond loopback.
    std::string tmpl = (fs::temp_directory_path() / "tallyslip-bench-escpos-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    g_scratch = tmpl;
    ::setenv("TEMP_PATH", tmpl.c_str(), 1);
    ::setenv("TALLYSLIP_LOOPBACK_ONLY", "1", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_scratch, ec);
    return 0;
}
