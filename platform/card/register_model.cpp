/*
 * Keeps a register window per model, with scripted reads, hooks and an access log, and defines the
 * test-side read_register and write_register that route each access to its model. Two shared
 * tables under registry_mutex find that model: one keyed by the window pointer that device() hands
 * out, one of node paths given to serve_node(). Each model's mutex is recursive, so load_text can
 * call set(), and hooks running under the lock can call back into the model.
 */
#include "platform/card/register_model.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <ostream>
#include <stdexcept>

namespace plio::testing {
namespace {

// The live models, by the window their device() maps, and by the nodes they serve.
std::mutex registry_mutex;
// Keyed by window.data(), which is also the handler's registers pointer, so any copy of device()
// finds its model.
std::unordered_map<const std::uint32_t*, RegisterModel*> registry;
// A vector, so several models may serve one path; the first entry in insertion order whose file
// matches wins.
std::vector<std::pair<std::filesystem::path, RegisterModel*>> served_nodes;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Matches by device and inode, with the name stat'ed anew at each access, so the handler must have
// opened the file that bears the name now. Handlers from device() carry fd -1 and return null
// without fstat.
RegisterModel* model_serving(int user_fd) {
    struct stat opened {};
    if (user_fd < 0 || ::fstat(user_fd, &opened) != 0) return nullptr;
    for (const auto& [node, model] : served_nodes) {
        struct stat named {};
        if (::stat(node.c_str(), &named) == 0 && same_file(opened, named)) return model;
    }
    return nullptr;
}

// The lock covers only the lookup; the returned model must stay alive for the access that follows.
RegisterModel& model_of(const xdma::handler& device) {
    std::lock_guard lock(registry_mutex);
    if (auto found = registry.find(device.registers); found != registry.end()) return *found->second;
    if (auto* model = model_serving(device.user_fd)) return *model;
    throw std::logic_error("register access through a handler that no RegisterModel owns");
}

// The range check comes before the masking: 0x1807 becomes 0x1804, and an offset equal to
// window_size throws.
std::uint32_t register_of(std::uint32_t offset) {
    if (offset >= xdma::window_size)
        throw std::out_of_range(fmt::format("register offset {:X} lies outside the window", offset));
    return offset & ~3u;
}

template <typename Hook>
void replace_hook(std::unordered_map<std::uint32_t, Hook>& hooks, std::uint32_t offset, Hook hook) {
    // An empty hook erases the entry instead of storing an empty function, because read() and
    // write() test only whether an entry exists.
    if (hook)
        hooks[register_of(offset)] = std::move(hook);
    else
        hooks.erase(register_of(offset));
}

}  // namespace

RegisterModel::RegisterModel() {
    std::lock_guard lock(registry_mutex);
    registry.emplace(window.data(), this);
}

RegisterModel::~RegisterModel() {
    std::lock_guard lock(registry_mutex);
    registry.erase(window.data());
    std::erase_if(served_nodes, [this](const auto& served) { return served.second == this; });
}

void RegisterModel::serve_node(std::filesystem::path user_node) {
    std::lock_guard lock(registry_mutex);
    served_nodes.emplace_back(std::move(user_node), this);
}

void RegisterModel::set(std::uint32_t offset, std::uint32_t value) {
    std::lock_guard lock(mutex);
    window[register_of(offset) / 4] = value;
}

std::uint32_t RegisterModel::get(std::uint32_t offset) const {
    std::lock_guard lock(mutex);
    return window[register_of(offset) / 4];
}

// Each character goes through set(), which takes the recursive mutex again. A text running past
// the window throws after the earlier characters are stored.
void RegisterModel::load_text(std::uint32_t offset, std::string_view text) {
    std::lock_guard lock(mutex);
    for (unsigned char c : text) {
        set(offset, c);
        offset += 4;
    }
}

// Five bytes fill two registers: bytes 0-3 go in the first, and byte 4 sits alone in bits 7-0 of
// the second.
void RegisterModel::load_packed(std::uint32_t offset, std::span<const unsigned char> bytes) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 4 && i + k < bytes.size(); ++k) word |= std::uint32_t{bytes[i + k]} << (8 * k);
        set(offset + static_cast<std::uint32_t>(i), word);
    }
}

// Appends, so a second call queues behind values not yet read.
void RegisterModel::script_reads(std::uint32_t offset, std::vector<std::uint32_t> values) {
    std::lock_guard lock(mutex);
    auto& queue = scripted[register_of(offset)];
    queue.insert(queue.end(), values.begin(), values.end());
}

void RegisterModel::on_read(std::uint32_t offset, ReadHook hook) {
    std::lock_guard lock(mutex);
    replace_hook(read_hooks, offset, std::move(hook));
}

void RegisterModel::on_write(std::uint32_t offset, WriteHook hook) {
    std::lock_guard lock(mutex);
    replace_hook(write_hooks, offset, std::move(hook));
}

RegisterModel::ReadHook RegisterModel::read_hook(std::uint32_t offset) const {
    std::lock_guard lock(mutex);
    auto hook = read_hooks.find(register_of(offset));
    return hook != read_hooks.end() ? hook->second : ReadHook{};
}

std::vector<RegisterModel::Access> RegisterModel::log() const {
    std::lock_guard lock(mutex);
    return accesses;
}

void RegisterModel::clear_log() {
    std::lock_guard lock(mutex);
    accesses.clear();
}

std::uint32_t RegisterModel::read(std::uint32_t offset) {
    std::lock_guard lock(mutex);
    auto reg = register_of(offset);
    std::uint32_t value = window[reg / 4];
    // While a read hook exists, scripted values stay queued, and a read never changes the stored
    // value. Calling through the copy keeps the function alive even if the hook erases or replaces
    // its own entry.
    if (auto hook = read_hooks.find(reg); hook != read_hooks.end()) {
        auto call = hook->second;  // the hook may replace itself
        value = call();
    } else if (auto queue = scripted.find(reg); queue != scripted.end() && !queue->second.empty()) {
        value = queue->second.front();
        queue->second.pop_front();
    }
    accesses.push_back(Access::read(reg, value));
    return value;
}

void RegisterModel::write(std::uint32_t offset, std::uint32_t value) {
    std::lock_guard lock(mutex);
    auto reg = register_of(offset);
    // The value is stored and logged before the hook runs, so the hook sees it through get(), and
    // any reads the hook makes are logged after this write.
    window[reg / 4] = value;
    accesses.push_back(Access::write(reg, value));
    if (auto hook = write_hooks.find(reg); hook != write_hooks.end()) {
        auto call = hook->second;  // the hook may replace itself
        call(value);
    }
}

// Lets GoogleTest print an Access in failure messages, with the offset and value in hex.
void PrintTo(const RegisterModel::Access& access, std::ostream* out) {
    *out << fmt::format("{} {:X} = {:X}", access.kind == RegisterModel::Kind::read ? "read" : "write", access.offset,
                        access.value);
}

}  // namespace plio::testing

namespace plio::xdma {

std::uint32_t read_register(handler& device, std::uint32_t offset) { return testing::model_of(device).read(offset); }

void write_register(handler& device, std::uint32_t offset, std::uint32_t value) {
    testing::model_of(device).write(offset, value);
}

}  // namespace plio::xdma
