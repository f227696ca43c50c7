#include "platform/card/private_dev.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace plio::card {
namespace {

// The device number of the tmpfs mounted on /dev; 0 until it is made.
std::atomic<dev_t> private_dev{0};

std::unexpected<std::string> failure(const char* step) {
    return std::unexpected(fmt::format("{}: {}", step, std::strerror(errno)));
}

bool write_file(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.close();
    return static_cast<bool>(file);
}

// Without root: a user namespace that maps us to root, and the mount namespace it owns.
std::expected<void, std::string> enter_user_namespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !write_file("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
        return std::unexpected(std::string("cannot write the user namespace's id maps"));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> enter_private_dev() {
    if (private_dev_active()) return {};
    if (geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
    } else if (auto entered = enter_user_namespace(); !entered) {
        return entered;
    }
    // Private first, so that nothing mounted here reaches the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making / private");
    if (::mount("plio-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=16m") != 0) {
        return failure("mounting a tmpfs on /dev");
    }
    struct stat status {};
    if (::stat("/dev", &status) != 0) return failure("stat /dev");
    private_dev = status.st_dev;
    return {};
}

bool private_dev_active() {
    struct stat status {};
    return private_dev != 0 && ::stat("/dev", &status) == 0 && status.st_dev == private_dev;
}

DevEntry::DevEntry(const std::string& name, Kind kind) : entry(std::filesystem::path("/dev") / name) {
    if (!private_dev_active()) throw std::runtime_error("the simulated card works only in the private /dev");
    int made;
    if (kind == Kind::fifo) {
        made = ::mkfifo(entry.c_str(), 0600);
    } else {
        made = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made >= 0) made = ::close(made);
    }
    if (made != 0) throw std::runtime_error(fmt::format("cannot create {}: {}", entry.native(), std::strerror(errno)));
}

DevEntry::~DevEntry() {
    // A thread outside the private /dev would see the machine's entry of that name.
    if (!private_dev_active()) return;
    std::error_code ignored;
    std::filesystem::remove(entry, ignored);
}

}  // namespace plio::card
