#include "tallyslip/queue/queue_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "tallyslip/queue/queue_error.hpp"
#include "tallyslip/system/user_folders.hpp"

namespace tallyslip {

namespace {

constexpr std::size_t kTokenBytes = 16;
const std::string kLockSuffix = ".lock";

std::string random_token() {
    unsigned char bytes[kTokenBytes];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw QueueError(std::string("cannot make an owner token for the order queue: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

// Tokens come back from the database; only our own form may name a file.
bool is_token(const std::string& text) {
    if (text.size() != 2 * kTokenBytes) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Whether the lock file at `path` is still held by its owner. Checkers take a
// shared lock, owners an exclusive one, so two checkers at the same moment
// never take each other for the owner.
enum class Holder { running, ended, missing };

Holder holder_of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Holder::missing : Holder::running;
    int rc;
    do rc = ::flock(fd, LOCK_SH | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    const bool held = rc != 0;
    ::close(fd);
    return held ? Holder::running : Holder::ended;
}

}  // namespace

QueueOwner::QueueOwner(std::string folder) : folder_(std::move(folder)), token_(random_token()) {
    try {
        make_private_folders(folder_);
    } catch (const std::system_error& e) {
        throw QueueError(std::string("cannot keep the order queue's owners: ") + e.what());
    }
    // The file is locked under a name nobody looks at, then renamed into
    // place: a checker can never find it before it is locked and take its
    // owner for ended.
    const std::string fresh = folder_ + "/" + token_ + ".new";
    const std::string path = lock_path(token_);
    fd_ = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw QueueError("cannot create the order queue's owner file " + fresh + ": " + std::strerror(errno));
    const std::string pid = std::to_string(::getpid()) + "\n";  // for a person looking at the folder
    if (::flock(fd_, LOCK_EX) != 0 || ::write(fd_, pid.data(), pid.size()) < 0 ||
        ::rename(fresh.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(fresh.c_str());
        ::close(fd_);
        throw QueueError("cannot lock the order queue's owner file " + path + ": " + std::strerror(err));
    }
}

QueueOwner::~QueueOwner() {
    ::unlink(lock_path(token_).c_str());
    ::close(fd_);
}

std::string QueueOwner::lock_path(const std::string& token) const { return folder_ + "/" + token + kLockSuffix; }

bool QueueOwner::is_running(const std::string& token) const {
    if (token == token_) return true;
    if (!is_token(token)) return false;
    return holder_of(lock_path(token)) == Holder::running;
}

void QueueOwner::remove_ended_owners() const noexcept {
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= kLockSuffix.size() ||
            name.compare(name.size() - kLockSuffix.size(), std::string::npos, kLockSuffix) != 0)
            continue;
        const std::string token = name.substr(0, name.size() - kLockSuffix.size());
        if (token != token_ && is_token(token) && holder_of(lock_path(token)) == Holder::ended)
            ::unlink(lock_path(token).c_str());
    }
    ::closedir(dir);
}

}  // namespace tallyslip
