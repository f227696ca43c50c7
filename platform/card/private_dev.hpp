#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace plio::card {

// Gives the calling thread, and every thread it starts afterwards, a /dev of its own: a
// private mount namespace with an empty tmpfs on /dev (through a user namespace when not
// root). Threads that already exist keep the machine's /dev, so call it before the process
// starts any thread.
std::expected<void, std::string> enter_private_dev();

// Whether the calling thread sees the private /dev. Nothing of the simulated card touches
// /dev otherwise.
bool private_dev_active();

// An entry of the private /dev, removed again when the object goes.
class DevEntry {
public:
    enum class Kind { file, fifo };

    // Throws std::runtime_error outside the private /dev or when the entry cannot be made.
    explicit DevEntry(const std::string& name, Kind kind = Kind::file);
    ~DevEntry();
    DevEntry(const DevEntry&) = delete;
    DevEntry& operator=(const DevEntry&) = delete;

    const std::filesystem::path& path() const { return entry; }

private:
    std::filesystem::path entry;
};

}  // namespace plio::card
