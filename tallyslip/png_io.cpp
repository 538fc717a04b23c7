#include "tallyslip/png_io.hpp"

#include "tallyslip/atomic_file.hpp"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#include <png.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace tallyslip {

RgbImage::RgbImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) : width(w), height(h) {
    if (w < 0 || h < 0) throw std::invalid_argument("image size must not be negative");
    const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
    if (r == g && g == b) {
        pixels.assign(size, r);  // one pass over the memory, not a zero fill first
    } else {
        pixels.resize(size);
        for (size_t i = 0; i < pixels.size(); i += 3) {
            pixels[i] = r;
            pixels[i + 1] = g;
            pixels[i + 2] = b;
        }
    }
}

namespace {

// ---------------------------------------------------------------- reading

// libpng reports errors by longjmp; the functions that call into it keep only
// trivially destructible locals, and the message travels back in this record.
struct PngErrorState {
    std::jmp_buf jump;
    char message[256];
};

void on_png_error(png_structp png, png_const_charp msg) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", msg ? msg : "unknown libpng error");
    std::longjmp(state->jump, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Memory owned by the caller's frame, so nothing needs destroying if libpng
// jumps out half way.
struct ReadTarget {
    RgbImage* image;
    std::vector<std::uint8_t>* scratch;      // RGBA rows when the file has alpha
    std::vector<png_bytep>* rows;
};

bool decode_png(FILE* f, ReadTarget target, PngErrorState& state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(state.message, sizeof state.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(state.message, sizeof state.message, "out of memory");
        return false;
    }
    if (setjmp(state.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);

    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    int color_type = png_get_color_type(png, info);
    int bit_depth = png_get_bit_depth(png, info);

    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_strip_16(png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const int channels = png_get_channels(png, info);
    if (png_get_bit_depth(png, info) != 8 || (channels != 3 && channels != 4)) {
        std::snprintf(state.message, sizeof state.message, "unsupported pixel format");
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }

    *target.image = RgbImage(static_cast<int>(width), static_cast<int>(height));
    target.rows->resize(height);
    std::uint8_t* base = target.image->pixels.data();
    if (channels == 4) {
        target.scratch->resize(static_cast<size_t>(width) * height * 4);
        base = target.scratch->data();
    }
    const size_t stride = static_cast<size_t>(width) * channels;
    for (png_uint_32 y = 0; y < height; ++y) (*target.rows)[y] = base + y * stride;
    png_read_image(png, target.rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Transparent pixels stand on white paper.
void flatten_on_white(const std::vector<std::uint8_t>& rgba, RgbImage& out) {
    const size_t n = static_cast<size_t>(out.width) * out.height;
    for (size_t i = 0; i < n; ++i) {
        const unsigned a = rgba[i * 4 + 3];
        for (int c = 0; c < 3; ++c) {
            const unsigned v = rgba[i * 4 + c] * a + 255u * (255u - a);
            out.pixels[i * 3 + c] = static_cast<std::uint8_t>((v + 127) / 255);
        }
    }
}

// Decodes the open file `f` (closed here in every case).
RgbImage read_open_png(FILE* f, const std::string& path) {
    png_byte signature[8];
    const size_t got = std::fread(signature, 1, sizeof signature, f);
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
        std::fclose(f);
        throw std::runtime_error("not a PNG image: " + path);
    }
    std::rewind(f);

    RgbImage image;
    std::vector<std::uint8_t> scratch;
    std::vector<png_bytep> rows;
    PngErrorState state{};
    bool ok = decode_png(f, ReadTarget{&image, &scratch, &rows}, state);
    std::fclose(f);
    if (!ok) throw std::runtime_error("cannot read PNG image " + path + ": " + state.message);
    if (!scratch.empty()) flatten_on_white(scratch, image);
    return image;
}

// ---------------------------------------------------------------- writing

// Receipts are mostly white with black text, and deflate dominates what a
// receipt costs. Rows go unfiltered (filters cost more on both sides and gain
// little on such pictures) through ISA-L at level 1, which compresses these
// rows several times faster than zlib at its fastest level, to a similar size.
//
// The zlib stream of a file is built from pieces: each piece is raw deflate
// data ending on a byte boundary in a block that is not the last, so pieces
// made separately can follow one another; an empty final block and the
// Adler-32 of all rows close the stream. A receipt stacked from bands this
// process has just written reuses the bands' pieces instead of compressing
// the same rows a second time.
constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};       // deflate, 32 KiB window, fastest
constexpr std::uint8_t kFinalEmptyBlock[2] = {0x03, 0x00};  // last block, fixed codes, end of block
constexpr int kDeflateLevel = 1;
constexpr size_t kMaxChunkData = 0x7fffffff;           // a PNG chunk length is 31 bits
constexpr size_t kMaxPieceInput = size_t{1} << 30;     // ISA-L counts input in 32 bits
// Scratch memory that one encoding leaves for the next; a rare huge image
// does not pin its buffers for the rest of the process.
constexpr size_t kKeptScratch = size_t{32} << 20;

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

struct VectorStateGuard {
    VectorStateGuard() = default;
    VectorStateGuard(const VectorStateGuard&) = delete;
    VectorStateGuard& operator=(const VectorStateGuard&) = delete;
    ~VectorStateGuard() {
#if defined(TALLYSLIP_CLEAR_VECTOR_STATE)
        if (has_avx()) clear_upper_vector_state();
#endif
    }
};

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The Adler-32 of two byte strings one after the other, from theirs.
std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
    constexpr std::uint64_t base = 65521;
    const std::uint64_t rem = second_length % base;
    std::uint64_t sum1 = first & 0xffff;
    std::uint64_t sum2 = (rem * sum1) % base;
    sum1 += (second & 0xffff) + base - 1;
    sum2 += ((first >> 16) & 0xffff) + ((second >> 16) & 0xffff) + base - rem;
    if (sum1 >= base) sum1 -= base;
    if (sum1 >= base) sum1 -= base;
    if (sum2 >= (base << 1)) sum2 -= (base << 1);
    if (sum2 >= base) sum2 -= base;
    return static_cast<std::uint32_t>(sum1 | (sum2 << 16));
}

// Compressed rows: raw deflate data, byte aligned, no final block; and the
// Adler-32 and length of the rows (filter bytes included) it holds.
struct CompressedRows {
    const std::uint8_t* data = nullptr;
    size_t size = 0;
    std::uint32_t adler = 1;
    std::uint64_t length = 0;
    size_t offset = 0;  // where the compressor's output buffer holds them
};

// A PNG file as a list of memory pieces for writev: the pieces of the zlib
// stream are not copied, only framed into IDAT chunks.
class PngPieces {
public:
    PngPieces(int width, int height) {
        std::uint8_t* head = small(8 + 8 + 13 + 4);
        std::memcpy(head, kSignature, 8);
        put_be32(head + 8, 13);
        std::memcpy(head + 12, "IHDR", 4);
        put_be32(head + 16, static_cast<std::uint32_t>(width));
        put_be32(head + 20, static_cast<std::uint32_t>(height));
        head[24] = 8;   // bits per sample
        head[25] = 2;   // colour type RGB
        head[26] = 0;   // deflate
        head[27] = 0;   // adaptive filtering
        head[28] = 0;   // not interlaced
        put_be32(head + 29, crc32_gzip_refl(0, head + 12, 17));
        push(head, 33);
        open_chunk();
        add(kZlibHeader, sizeof kZlibHeader);
    }

    void add_rows(const CompressedRows& rows) {
        add(rows.data, rows.size);
        adler_ = adler32_combine(adler_, rows.adler, rows.length);
    }

    // The end of the zlib stream, the last IDAT chunk and IEND.
    const std::vector<iovec>& finish() {
        std::uint8_t* tail = small(sizeof kFinalEmptyBlock + 4);
        std::memcpy(tail, kFinalEmptyBlock, sizeof kFinalEmptyBlock);
        put_be32(tail + sizeof kFinalEmptyBlock, adler_);
        add(tail, sizeof kFinalEmptyBlock + 4);
        close_chunk();
        std::uint8_t* end = small(12);
        put_be32(end, 0);
        std::memcpy(end + 4, "IEND", 4);
        put_be32(end + 8, crc32_gzip_refl(0, end + 4, 4));
        push(end, 12);
        return pieces_;
    }

private:
    std::uint8_t* small(size_t n) {
        smalls_.emplace_back(n);
        return smalls_.back().data();
    }
    void push(const std::uint8_t* p, size_t n) { pieces_.push_back(iovec{const_cast<std::uint8_t*>(p), n}); }

    void open_chunk() {
        chunk_head_ = small(8);
        std::memcpy(chunk_head_ + 4, "IDAT", 4);
        push(chunk_head_, 8);
        chunk_length_ = 0;
        chunk_crc_ = crc32_gzip_refl(0, chunk_head_ + 4, 4);
    }
    void close_chunk() {
        put_be32(chunk_head_, static_cast<std::uint32_t>(chunk_length_));
        std::uint8_t* crc = small(4);
        put_be32(crc, chunk_crc_);
        push(crc, 4);
    }
    void add(const std::uint8_t* p, size_t n) {
        while (n > 0) {
            if (chunk_length_ == kMaxChunkData) {
                close_chunk();
                open_chunk();
            }
            const size_t take = std::min(n, kMaxChunkData - chunk_length_);
            push(p, take);
            chunk_crc_ = crc32_gzip_refl(chunk_crc_, p, take);
            chunk_length_ += take;
            p += take;
            n -= take;
        }
    }

    std::vector<iovec> pieces_;
    std::deque<std::vector<std::uint8_t>> smalls_;  // frames and trailers; addresses stay put
    std::uint8_t* chunk_head_ = nullptr;
    size_t chunk_length_ = 0;
    std::uint32_t chunk_crc_ = 0;
    std::uint32_t adler_ = 1;
};

// Compresses rows for PNG files. One per thread, so that buffers and the
// compressor's tables are reused from image to image.
class RowCompressor {
public:
    RowCompressor() : stream_(std::make_unique<isal_zstream>()), level_buf_(ISAL_DEF_LVL1_DEFAULT) {}

    // Room for the rows of `rows` x `row_bytes` pixels bytes, each row led
    // by its filter byte (None); valid until the next call.
    std::uint8_t* raw_rows(size_t rows, size_t row_bytes) {
        const size_t size = rows * (row_bytes + 1);
        if (raw_.size() < size) raw_.resize(size);
        return raw_.data();
    }

    // Compresses raw[0, n) into the thread's output buffer, after what the
    // calls since reset_output() put there. The result's `offset` tells
    // where: the buffer may move with every call, so pointers into it are
    // taken from output() once all compressing is done.
    CompressedRows compress(const std::uint8_t* raw, size_t n) {
        CompressedRows total{nullptr, 0, 1, 0, used_};
        while (n > 0) {
            const size_t take = std::min(n, kMaxPieceInput);
            const CompressedRows piece = compress_piece(raw, take);
            total.adler = adler32_combine(total.adler, piece.adler, piece.length);
            total.length += piece.length;
            raw += take;
            n -= take;
        }
        total.size = used_ - total.offset;
        return total;
    }

    const std::uint8_t* output() const { return out_.data(); }

    void reset_output() { used_ = 0; }

    void release_if_large() {
        if (raw_.capacity() > kKeptScratch) std::vector<std::uint8_t>().swap(raw_);
        if (out_.capacity() > kKeptScratch) {
            std::vector<std::uint8_t>().swap(out_);
            used_ = 0;
        }
    }

private:
    CompressedRows compress_piece(const std::uint8_t* raw, size_t n) {
        // At worst deflate stores the rows, with a block header every 64 KiB.
        const size_t bound = n + 5 * (n / 65535 + 1) + 64;
        if (out_.size() < used_ + bound) out_.resize(std::max(used_ + bound, out_.size() + out_.size() / 2));
        isal_zstream& s = *stream_;
        isal_deflate_stateless_init(&s);
        s.level = kDeflateLevel;
        s.level_buf = level_buf_.data();
        s.level_buf_size = static_cast<std::uint32_t>(level_buf_.size());
        s.gzip_flag = IGZIP_DEFLATE;
        s.end_of_stream = 0;
        s.flush = FULL_FLUSH;  // byte aligned, and the last block is not final
        s.next_in = const_cast<std::uint8_t*>(raw);
        s.avail_in = static_cast<std::uint32_t>(n);
        s.next_out = out_.data() + used_;
        s.avail_out = static_cast<std::uint32_t>(std::min(out_.size() - used_, size_t{0xffffffff}));
        const int status = isal_deflate_stateless(&s);
        if (status != COMP_OK || s.avail_in != 0) {
            throw std::runtime_error("the compressor refused the image rows (ISA-L status " + std::to_string(status) + ")");
        }
        const size_t produced = static_cast<size_t>(s.next_out - (out_.data() + used_));
        used_ += produced;
        return CompressedRows{nullptr, produced, isal_adler32(1, raw, n), n, 0};
    }

    std::unique_ptr<isal_zstream> stream_;
    std::vector<std::uint8_t> level_buf_;
    std::vector<std::uint8_t> raw_;  // filter byte + pixels of every row
    std::vector<std::uint8_t> out_;
    size_t used_ = 0;
};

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

// Which file a path named when it was written or looked at.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0;
    long mtime_nsec = 0;

    explicit FileIdentity(const struct stat& st)
        : device(st.st_dev), inode(st.st_ino), size(st.st_size), mtime_sec(st.st_mtim.tv_sec),
          mtime_nsec(st.st_mtim.tv_nsec) {}
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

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

// ---------------------------------------------------------------- remembered images

// An image written with write_png_remembered, and the compressed rows of its
// file, kept together.
struct KeptImage {
    RgbImage image;
    std::vector<std::uint8_t> deflate;
    std::uint32_t adler = 1;
    std::uint64_t length = 0;

    CompressedRows rows() const { return CompressedRows{deflate.data(), deflate.size(), adler, length}; }
};

class RememberedImages {
public:
    void remember(const std::string& path, const FileIdentity& identity, std::shared_ptr<const KeptImage> kept) {
        std::lock_guard lock(mutex_);
        erase(path);
        const size_t bytes = size_of(*kept);
        if (bytes > kBudgetBytes) return;
        while (!entries_.empty() && (bytes_ + bytes > kBudgetBytes || entries_.size() >= kMaxEntries)) {
            auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.last_use < b.second.last_use;
            });
            erase(oldest->first);
        }
        bytes_ += bytes;
        entries_.emplace(path, Entry{identity, std::move(kept), ++clock_});
    }

    bool has(const std::string& path) {
        std::lock_guard lock(mutex_);
        return entries_.count(path) != 0;
    }

    // What was last written to `path`, whatever has become of the file since.
    std::shared_ptr<const KeptImage> latest(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        return it == entries_.end() ? nullptr : it->second.kept;
    }

    // The image kept for `path` if the file is still the one written; a kept
    // image of a file that has changed since is dropped.
    std::shared_ptr<const KeptImage> find(const std::string& path, const FileIdentity& identity) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end()) return nullptr;
        if (!(it->second.identity == identity)) {
            erase(path);
            return nullptr;
        }
        it->second.last_use = ++clock_;
        return it->second.kept;
    }

    // The kept image whose pixels are `image`, however it was reached.
    std::shared_ptr<const KeptImage> find(const RgbImage* image) {
        std::lock_guard lock(mutex_);
        for (const auto& [path, entry] : entries_) {
            if (&entry.kept->image == image) return entry.kept;
        }
        return nullptr;
    }

    void forget(const std::string& path) {
        std::lock_guard lock(mutex_);
        erase(path);
    }

private:
    // A receipt's bands come to about one receipt's pixels (2 MB) and their
    // compressed rows to a tenth of that; this keeps a few receipts' worth,
    // and stays the same however long a batch runs.
    static constexpr size_t kBudgetBytes = size_t{8} << 20;
    static constexpr size_t kMaxEntries = 64;

    struct Entry {
        FileIdentity identity;
        std::shared_ptr<const KeptImage> kept;
        std::uint64_t last_use;
    };

    static size_t size_of(const KeptImage& kept) { return kept.image.pixels.size() + kept.deflate.size(); }

    void erase(const std::string& path) {
        auto it = entries_.find(path);
        if (it == entries_.end()) return;
        bytes_ -= size_of(*it->second.kept);
        entries_.erase(it);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    size_t bytes_ = 0;
    std::uint64_t clock_ = 0;
};

RememberedImages& remembered_images() {
    static RememberedImages images;
    return images;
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

RgbImage read_png(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        throw std::system_error(errno, std::generic_category(), "cannot open image " + path);
    }
    return read_open_png(f, path);
}

void write_png(const std::string& path, const RgbImage& image) {
    const VectorStateGuard clean_exit;
    RememberedImages& images = remembered_images();
    const bool written_before = images.has(path);
    if (written_before) images.forget(path);
    encode_and_write(path, image, nullptr, written_before);
}

std::shared_ptr<const RgbImage> write_png_remembered(const std::string& path, RgbImage image) {
    const VectorStateGuard clean_exit;
    RememberedImages& images = remembered_images();
    // The same picture written to the same file again, as the rule after
    // every block of a receipt is, needs no compressing again.
    std::shared_ptr<const KeptImage> frozen = images.latest(path);
    const bool written_before = frozen != nullptr;
    if (frozen && frozen->image.width == image.width && frozen->image.height == image.height &&
        frozen->image.pixels == image.pixels) {
        PngPieces pieces(image.width, image.height);
        pieces.add_rows(frozen->rows());
        images.forget(path);
        images.remember(path, write_pieces(path, pieces.finish(), true), frozen);
        return std::shared_ptr<const RgbImage>(frozen, &frozen->image);
    }
    auto kept = std::make_shared<KeptImage>();
    kept->image = std::move(image);
    if (written_before) images.forget(path);
    const FileIdentity identity = encode_and_write(path, kept->image, kept.get(), written_before);
    frozen = std::move(kept);
    images.remember(path, identity, frozen);
    return std::shared_ptr<const RgbImage>(frozen, &frozen->image);
}

std::shared_ptr<const RgbImage> read_png_remembered(const std::string& path) {
    RememberedImages& images = remembered_images();
    if (images.has(path)) {
        // Looked at, not opened: the file's identity is all it takes to know
        // that the kept image is what the file holds.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (auto kept = images.find(path, FileIdentity(st))) {
                return std::shared_ptr<const RgbImage>(kept, &kept->image);
            }
        }
    }
    return std::make_shared<const RgbImage>(read_png(path));
}

void write_png_stacked(const std::string& path, int width, const std::vector<StackedBand>& bands) {
    const VectorStateGuard clean_exit;
    if (width <= 0) throw std::invalid_argument("cannot write an empty image to " + path);
    long long height = 0;
    for (const StackedBand& band : bands) {
        if (!band.image) throw std::invalid_argument("a band without an image, not writing " + path);
        check_writable(path, *band.image);
        height += band.image->height;
    }
    if (height <= 0 || height > 0x7fffffff) {
        throw std::invalid_argument("stacked bands " + std::to_string(height) + " pixels tall, not writing " + path);
    }
    RememberedImages& images = remembered_images();
    images.forget(path);

    RowCompressor& compressor = thread_compressor();
    struct Release {
        RowCompressor& compressor;
        ~Release() {
            compressor.reset_output();
            compressor.release_if_large();
        }
    } release{compressor};
    compressor.reset_output();

    // Each band becomes pieces of the stream in order: the compressed rows
    // of its own file when it fills whole rows of the canvas, or else its
    // rows drawn on the white canvas and compressed (runs of such bands
    // together).
    struct Part {
        std::shared_ptr<const KeptImage> kept;  // reused as it is
        size_t first_band = 0, end_band = 0;    // or drawn afresh
    };
    std::vector<Part> parts;
    for (size_t i = 0; i < bands.size(); ++i) {
        const StackedBand& band = bands[i];
        std::shared_ptr<const KeptImage> kept;
        if (band.x == 0 && band.image->width == width) kept = images.find(band.image);
        if (kept) {
            parts.push_back(Part{std::move(kept), 0, 0});
        } else if (!parts.empty() && !parts.back().kept) {
            parts.back().end_band = i + 1;
        } else {
            parts.push_back(Part{nullptr, i, i + 1});
        }
    }

    const size_t row_bytes = static_cast<size_t>(width) * 3;
    std::vector<CompressedRows> drawn;  // in the compressor's buffer, valid until written
    drawn.reserve(parts.size());
    for (const Part& part : parts) {
        if (part.kept) continue;
        long long rows = 0;
        for (size_t i = part.first_band; i < part.end_band; ++i) rows += bands[i].image->height;
        std::uint8_t* raw = compressor.raw_rows(static_cast<size_t>(rows), row_bytes);
        size_t y = 0;
        for (size_t i = part.first_band; i < part.end_band; ++i) {
            const RgbImage& image = *bands[i].image;
            const int x0 = std::max(0, bands[i].x);
            const int x1 = std::min(width, bands[i].x + image.width);
            for (int r = 0; r < image.height; ++r, ++y) {
                std::uint8_t* row = raw + y * (row_bytes + 1);
                row[0] = 0;  // filter type None
                if (x0 < x1) {
                    // white, the band's visible part, white
                    std::memset(row + 1, 0xff, static_cast<size_t>(x0) * 3);
                    std::memcpy(row + 1 + static_cast<size_t>(x0) * 3,
                                image.row(r) + static_cast<size_t>(x0 - bands[i].x) * 3,
                                static_cast<size_t>(x1 - x0) * 3);
                    std::memset(row + 1 + static_cast<size_t>(x1) * 3, 0xff, static_cast<size_t>(width - x1) * 3);
                } else {
                    std::memset(row + 1, 0xff, row_bytes);
                }
            }
        }
        drawn.push_back(compressor.compress(raw, y * (row_bytes + 1)));
    }
    for (CompressedRows& rows : drawn) rows.data = compressor.output() + rows.offset;

    PngPieces pieces(width, static_cast<int>(height));
    size_t next_drawn = 0;
    for (const Part& part : parts) pieces.add_rows(part.kept ? part.kept->rows() : drawn[next_drawn++]);
    write_pieces(path, pieces.finish(), false);
}

}  // namespace tallyslip
