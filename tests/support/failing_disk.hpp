#pragma once

// A SQLite VFS for the tests that stands over the default one and, once told
// to, fails as a full disk does (every write: SQLITE_FULL) or as a read-only
// folder does (every write and truncation: SQLITE_READONLY, and a database or
// journal opened for writing is opened for reading only). The tests run as
// root, whom neither a full quota nor a folder's mode stops; an order queue
// goes through this VFS when its QueueOptions::vfs is failing_disk_vfs().

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>

namespace tallyslip::testing {

enum class DiskFault { none, full, read_only };

namespace failing_disk_detail {

inline std::atomic<DiskFault> fault{DiskFault::none};
inline sqlite3_vfs* base = nullptr;

// An open file is this VFS's sqlite3_file, then the default VFS's own file
// right behind it, in one block of szOsFile bytes.
constexpr std::size_t kOwnSize =
    (sizeof(sqlite3_file) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

inline sqlite3_file* real(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kOwnSize);
}

inline int write_fault() {
    switch (fault.load()) {
    case DiskFault::full: return SQLITE_FULL;
    case DiskFault::read_only: return SQLITE_READONLY;
    case DiskFault::none: break;
    }
    return SQLITE_OK;
}

inline int close_file(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int read_file(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), data, amount, offset);
}
inline int write_file(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    if (const int code = write_fault()) return code;
    return real(f)->pMethods->xWrite(real(f), data, amount, offset);
}
inline int truncate_file(sqlite3_file* f, sqlite3_int64 size) {
    // A full disk still lets a file shrink.
    if (fault.load() == DiskFault::read_only) return SQLITE_READONLY;
    return real(f)->pMethods->xTruncate(real(f), size);
}
inline int sync_file(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
inline int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
inline int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
inline int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
inline int check_reserved_lock(sqlite3_file* f, int* held) {
    return real(f)->pMethods->xCheckReservedLock(real(f), held);
}
inline int file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
inline int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
inline int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** mapped) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, mapped);
}
inline int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
inline int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** page) {
    return real(f)->pMethods->xFetch(real(f), offset, amount, page);
}
inline int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

// The default VFS's files have all of these (version 3: shared memory and
// memory-mapped reads); open_file checks.
inline const sqlite3_io_methods methods = {
    3,
    close_file,
    read_file,
    write_file,
    truncate_file,
    sync_file,
    file_size,
    lock,
    unlock,
    check_reserved_lock,
    file_control,
    sector_size,
    device_characteristics,
    shm_map,
    shm_lock,
    shm_barrier,
    shm_unmap,
    fetch,
    unfetch,
};

inline int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    const int kept_files = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;
    if (fault.load() == DiskFault::read_only && (flags & kept_files) && (flags & SQLITE_OPEN_READWRITE))
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    f->pMethods = nullptr;
    real(f)->pMethods = nullptr;  // stays so when the default VFS cannot open it
    const int rc = base->xOpen(base, name, real(f), flags, out_flags);
    if (real(f)->pMethods) {
        if (real(f)->pMethods->iVersion < 3) {
            real(f)->pMethods->xClose(real(f));
            return SQLITE_CANTOPEN;
        }
        f->pMethods = &methods;
    }
    return rc;
}

}  // namespace failing_disk_detail

// The VFS's name, registered (not as the default) at the first call.
inline const char* failing_disk_vfs() {
    namespace d = failing_disk_detail;
    static const char* const name = [] {
        d::base = sqlite3_vfs_find(nullptr);
        if (!d::base) throw std::runtime_error("SQLite has no default VFS");
        static sqlite3_vfs vfs = *d::base;
        vfs.zName = "tallyslip-failing-disk";
        vfs.szOsFile = static_cast<int>(d::kOwnSize) + d::base->szOsFile;
        vfs.xOpen = d::open_file;
        vfs.pNext = nullptr;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register the failing VFS");
        return vfs.zName;
    }();
    return name;
}

// The fault files opened through failing_disk_vfs() meet while this lives.
class DiskFaultWhile {
public:
    explicit DiskFaultWhile(DiskFault fault) { failing_disk_detail::fault = fault; }
    ~DiskFaultWhile() { failing_disk_detail::fault = DiskFault::none; }
    DiskFaultWhile(const DiskFaultWhile&) = delete;
    DiskFaultWhile& operator=(const DiskFaultWhile&) = delete;
};

}  // namespace tallyslip::testing
