/*
 * Loads a whole shared library into memory, checks that it is a 64-bit ELF file, and reads its
 * section headers to find two things: the symbols its dynamic symbol table defines and exports,
 * and the DT_RUNPATH in its dynamic section. Both public readers go through for_each_section,
 * which pairs each section of one type with the string table that its sh_link names. Every
 * fixed-size read goes through at(), which throws rather than read past the image. symbols_of_ours
 * then filters the demangled names down to the project's own.
 */
#include "tests/support/exported_symbols.hpp"

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace plio::testing {
namespace {

// C names fail to demangle and come back unchanged; a successful result is malloc'd by the ABI
// call, so it is copied and then freed here.
std::string demangle(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !text) return name;
    std::string result(text);
    std::free(text);
    return result;
}

template <typename T>
T at(const std::string& image, std::size_t offset) {
    // A header field that points past the end, such as an e_shoff beyond the file size, throws
    // here instead of reading stray memory.
    if (offset + sizeof(T) > image.size()) throw std::runtime_error("truncated ELF file");
    T value;
    // Copying rather than casting avoids misaligned reads, since offsets into the image need not
    // suit the alignment of T.
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// The bytes of a 64-bit ELF file.
std::string elf_image(const std::filesystem::path& library) {
    std::ifstream file(library, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto header = at<Elf64_Ehdr>(image, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error(library.string() + " is not a 64-bit ELF file");
    return image;
}

// Calls `visit` with each section of `type` and the string table that it refers to.
template <typename Visit>
void for_each_section(const std::string& image, unsigned type, Visit&& visit) {
    auto header = at<Elf64_Ehdr>(image, 0);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        auto section = at<Elf64_Shdr>(image, header.e_shoff + i * sizeof(Elf64_Shdr));
        if (section.sh_type != type) continue;
        // sh_link is the index of the section's string table, so that table's header sits sh_link
        // entries past e_shoff.
        visit(section, at<Elf64_Shdr>(image, header.e_shoff + section.sh_link * sizeof(Elf64_Shdr)));
    }
}

const char* string_at(const std::string& image, const Elf64_Shdr& strings, std::size_t offset) {
    if (strings.sh_offset + offset >= image.size()) throw std::runtime_error("bad string offset");
    return image.c_str() + strings.sh_offset + offset;
}

}  // namespace

std::vector<std::string> exported_symbols(const std::filesystem::path& library) {
    auto image = elf_image(library);
    std::vector<std::string> result;
    for_each_section(image, SHT_DYNSYM, [&](const Elf64_Shdr& section, const Elf64_Shdr& strings) {
        // Entry 0 of a symbol table is the reserved null symbol, so counting starts at 1; a table
        // with sh_size 96 holds 96 / 24 = 4 entries, of which entries 1 to 3 are read.
        for (std::size_t k = 1; k < section.sh_size / sizeof(Elf64_Sym); ++k) {
            auto symbol = at<Elf64_Sym>(image, section.sh_offset + k * sizeof(Elf64_Sym));
            auto binding = ELF64_ST_BIND(symbol.st_info);
            bool visible = ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT ||
                           ELF64_ST_VISIBILITY(symbol.st_other) == STV_PROTECTED;
            // Skips undefined symbols (imports), hidden or internal ones, and any binding other
            // than global, weak or unique.
            if (symbol.st_shndx == SHN_UNDEF || !visible ||
                (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE))
                continue;
            result.push_back(demangle(string_at(image, strings, symbol.st_name)));
        }
    });
    return result;
}

std::string dynamic_runpath(const std::filesystem::path& library) {
    auto image = elf_image(library);
    std::string runpath;
    for_each_section(image, SHT_DYNAMIC, [&](const Elf64_Shdr& section, const Elf64_Shdr& strings) {
        for (std::size_t k = 0; k < section.sh_size / sizeof(Elf64_Dyn); ++k) {
            auto entry = at<Elf64_Dyn>(image, section.sh_offset + k * sizeof(Elf64_Dyn));
            if (entry.d_tag == DT_RUNPATH) runpath = string_at(image, strings, entry.d_un.d_val);
        }
    });
    return runpath;
}

std::vector<std::string> symbols_of_ours(const std::vector<std::string>& symbols) {
    static const std::set<std::string> linker = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    std::vector<std::string> ours;
    for (const auto& name : symbols) {
        bool cxx = name.find("::") != std::string::npos || name.find('(') != std::string::npos ||
                   name.find(' ') != std::string::npos;
        // C++ names are recognised by "::", "(" or a space: "plio::open()" is kept,
        // "std::vector<int>::~vector()" is dropped, "_init" is dropped as a linker symbol, and any
        // other plain C name is kept.
        if (cxx ? name.find("plio") != std::string::npos : !linker.contains(name)) ours.push_back(name);
    }
    return ours;
}

}  // namespace plio::testing
