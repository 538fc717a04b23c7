#include "tallyslip/image/png_io.hpp"

#include "tallyslip/system/atomic_file.hpp"
#include "tallyslip/system/helper_thread.hpp"
#include "tallyslip/image/png_encoding.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <exception>
#include <filesystem>
#include <system_error>

namespace tallyslip {
namespace png_encoding {
namespace {

// ISA-L's AVX routines return with the upper halves of the vector registers
// in use. Until something clears them, every SSE instruction that follows
// pays for merging into them: the plain floating-point code that resamples a
// QR band or blends glyphs ran at half speed after each PNG written. Every
// writer below therefore clears them on its way out.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TALLYSLIP_CLEAR_VECTOR_STATE 1
__attribute__((target("avx"))) void clear_upper_vector_state() { _mm256_zeroupper(); }

// Asked on first use, not when the library loads: in a virtual machine every
// CPUID is a trip to the hypervisor, and `cli --version` needs none.
bool has_avx() {
    static const bool avx = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
        const bool osxsave = (ecx & bit_OSXSAVE) != 0;
        if (!osxsave || (ecx & bit_AVX) == 0) return false;
        // The system must save the vector registers' upper halves.
        unsigned xcr0_low = 0, xcr0_high = 0;
        __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
        return (xcr0_low & 0x6) == 0x6;
    }();
    return avx;
}
#endif

}  // namespace

VectorStateGuard::~VectorStateGuard() {
#if defined(TALLYSLIP_CLEAR_VECTOR_STATE)
    if (has_avx()) clear_upper_vector_state();
#endif
}

RowCompressor& thread_compressor() {
    thread_local RowCompressor compressor;
    return compressor;
}

void check_writable(const std::string& path, const RgbImage& image) {
    if (image.width <= 0 || image.height <= 0) {
        throw std::invalid_argument("cannot write an empty image to " + path);
    }
    if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
        throw std::invalid_argument("image pixels do not match its size, not writing " + path);
    }
}

// Writes the pieces of a PNG file atomically; returns the identity of the
// file that `path` then names.
FileIdentity write_pieces(const std::string& path, const std::vector<iovec>& pieces, bool likely_there) {
    std::filesystem::path temp_name;
    const int fd = detail::open_temp_beside(path, temp_name);
    std::vector<iovec> left(pieces);
    size_t next = 0;
    while (next < left.size()) {
        const int count = static_cast<int>(std::min<size_t>(left.size() - next, IOV_MAX));
        const ssize_t n = ::writev(fd, left.data() + next, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            detail::discard_temp(fd, temp_name);
            throw std::system_error(err, std::generic_category(), "cannot write " + path);
        }
        size_t done = static_cast<size_t>(n);
        while (next < left.size() && done >= left[next].iov_len) done -= left[next++].iov_len;
        if (done > 0) {
            left[next].iov_base = static_cast<std::uint8_t*>(left[next].iov_base) + done;
            left[next].iov_len -= done;
        }
    }
    // Moving the file into place keeps its inode, size and modification
    // time, so this is the identity of the file that `path` then names.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        detail::discard_temp(fd, temp_name);
        throw std::system_error(err, std::generic_category(), "cannot write " + path);
    }
    if (::close(fd) != 0) detail::fail_replacing(errno, temp_name, path);
    detail::put_in_place(temp_name, path, likely_there);
    return FileIdentity(st);
}

RememberedImages& remembered_images() {
    static RememberedImages images;
    return images;
}

}  // namespace png_encoding

struct DeferredPngWrites::Pending {
    std::string path;
    std::unique_ptr<HelperJob> job;
};

// The innermost DeferredPngWrites alive on this thread, and what it may do.
struct DeferredWriting {
    static thread_local DeferredPngWrites* innermost;

    static bool pending_for(const std::string& path) {
        for (const DeferredPngWrites* d = innermost; d; d = d->outer_) {
            for (const auto& pending : d->pending_) {
                if (pending.path == path) return true;
            }
        }
        return false;
    }
    static void settle() {
        for (DeferredPngWrites* d = innermost; d; d = d->outer_) d->finish();
    }
    static void add(DeferredPngWrites& to, std::string path, std::function<void()> write) {
        // The scope waits for its jobs before it goes, so they may use it.
        auto job = [&failed = to.failed_, write = std::move(write)] {
            if (failed) return;
            try {
                write();
            } catch (...) {
                failed = true;
                throw;
            }
        };
        to.pending_.push_back(DeferredPngWrites::Pending{std::move(path), std::make_unique<HelperJob>(std::move(job))});
    }
};

thread_local DeferredPngWrites* DeferredWriting::innermost = nullptr;

DeferredPngWrites::DeferredPngWrites() : outer_(DeferredWriting::innermost) { DeferredWriting::innermost = this; }

DeferredPngWrites::~DeferredPngWrites() {
    pending_.clear();  // each waits for its write
    DeferredWriting::innermost = outer_;
}

void DeferredPngWrites::finish() {
    std::exception_ptr first;
    for (Pending& pending : pending_) {
        try {
            pending.job->wait();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    pending_.clear();
    failed_ = false;
    if (first) std::rethrow_exception(first);
}

namespace png_encoding {

void settle_deferred_writes() { DeferredWriting::settle(); }

}  // namespace png_encoding

namespace {

using namespace png_encoding;

// All rows of `image`, compressed into the thread's output buffer.
CompressedRows compress_image(RowCompressor& compressor, const RgbImage& image) {
    const size_t row_bytes = static_cast<size_t>(image.width) * 3;
    std::uint8_t* raw = compressor.raw_rows(static_cast<size_t>(image.height), row_bytes);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* row = raw + static_cast<size_t>(y) * (row_bytes + 1);
        row[0] = 0;  // filter type None
        std::memcpy(row + 1, image.row(y), row_bytes);
    }
    return compressor.compress(raw, static_cast<size_t>(image.height) * (row_bytes + 1));
}

// Compresses and writes `image`; `kept`, when given, receives a copy of the
// compressed rows.
FileIdentity encode_and_write(const std::string& path, const RgbImage& image, KeptImage* kept, bool likely_there) {
    check_writable(path, image);
    RowCompressor& compressor = thread_compressor();
    struct Release {
        RowCompressor& compressor;
        ~Release() {
            compressor.reset_output();
            compressor.release_if_large();
        }
    } release{compressor};
    compressor.reset_output();
    CompressedRows rows;
    try {
        rows = compress_image(compressor, image);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot write PNG image " + path + ": " + e.what());
    }
    rows.data = compressor.output() + rows.offset;
    PngPieces pieces(image.width, image.height);
    if (kept) {
        kept->deflate.assign(rows.data, rows.data + rows.size);
        kept->adler = rows.adler;
        kept->length = rows.length;
        pieces.add_rows(kept->rows());
    } else {
        pieces.add_rows(rows);
    }
    return write_pieces(path, pieces.finish(), likely_there);
}

}  // namespace

void write_png(const std::string& path, const RgbImage& image) {
    settle_deferred_writes();
    const VectorStateGuard clean_exit;
    RememberedImages& images = remembered_images();
    const bool written_before = images.has(path);
    if (written_before) images.forget(path);
    encode_and_write(path, image, nullptr, written_before);
}

std::shared_ptr<const RgbImage> write_png_remembered(const std::string& path, RgbImage image) {
    // What is known of the file below must not change under a write still
    // on its way to it.
    if (DeferredWriting::pending_for(path)) settle_deferred_writes();
    const VectorStateGuard clean_exit;
    RememberedImages& images = remembered_images();
    // The same picture written to the same file again, as the rule after
    // every block of a receipt is, needs no compressing again.
    std::shared_ptr<const KeptImage> frozen = images.latest(path);
    const bool written_before = frozen != nullptr;
    const bool same_picture = frozen && frozen->image.width == image.width && frozen->image.height == image.height &&
                              frozen->image.pixels == image.pixels;
    if (same_picture) {
        // A file that is still the very one written then already holds these
        // bytes: the footer, the rules and any band that repeats from one
        // receipt to the next cost no file operations at all.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (auto same = images.find(path, FileIdentity(st)))
                return std::shared_ptr<const RgbImage>(same, &same->image);
        }
    }
    if (same_picture && frozen->has_rows()) {
        PngPieces pieces(image.width, image.height);
        pieces.add_rows(frozen->rows());
        images.forget(path);
        images.remember(path, write_pieces(path, pieces.finish(), true), frozen);
        return std::shared_ptr<const RgbImage>(frozen, &frozen->image);
    }
    auto kept = std::make_shared<KeptImage>();
    kept->image = std::move(image);
    if (written_before) images.forget(path);
    if (DeferredPngWrites* deferred = DeferredWriting::innermost) {
        check_writable(path, kept->image);
        // The pixels are final: the caller may use them at once, while only
        // the helper thread touches the compressed rows until the image is
        // remembered.
        DeferredWriting::add(*deferred, path, [path, kept, written_before] {
            const VectorStateGuard clean_exit_there;
            const FileIdentity identity = encode_and_write(path, kept->image, kept.get(), written_before);
            remembered_images().remember(path, identity, kept);
        });
        return std::shared_ptr<const RgbImage>(kept, &kept->image);
    }
    const FileIdentity identity = encode_and_write(path, kept->image, kept.get(), written_before);
    frozen = std::move(kept);
    images.remember(path, identity, frozen);
    return std::shared_ptr<const RgbImage>(frozen, &frozen->image);
}

}  // namespace tallyslip
