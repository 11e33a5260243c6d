#pragma once
// Reads GPU images as the CUDA toolchain packs them: a fat-binary container of entries (machine code
// as ELF, intermediate code as PTX) or a single ELF image; from an ELF image its kernels (registers,
// launch bound, parameter layout) and its module variables (section, offset, size).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vt::gpu_image {

struct Entry {
    enum class Kind { elf, ptx, other };
    Kind kind = Kind::other;
    unsigned arch = 0;  // major * 10 + minor
    bool compressed = false;
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t flags = 0;  // a fat-binary entry's flags (compression among them); 0 for a single image
};

// Flags of a fat-binary entry whose payload is compressed, by method.
inline constexpr uint64_t FATBIN_FLAG_LZ4 = 0x2000;
inline constexpr uint64_t FATBIN_FLAG_ZSTD = 0x8000;

struct Param {
    unsigned offset = 0;
    unsigned size = 0;
};

struct Kernel {
    std::string name;
    unsigned registers = 0;
    unsigned max_threads = 0;  // the declared launch bound; 0 when none is declared
    unsigned param_bytes = 0;
    std::vector<Param> params;  // in parameter order
};

struct Variable {
    std::string name;
    unsigned section = 0;  // index into Cubin::sections
    uint64_t offset = 0;
    uint64_t size = 0;
};

// A data section that holds module variables (constant banks, globals) and its initial bytes.
struct DataSection {
    std::string name;
    std::vector<uint8_t> init;  // zeros for a section without file contents
};

struct Cubin {
    unsigned arch = 0;
    unsigned abi_version = 0;
    std::vector<Kernel> kernels;
    std::vector<Variable> variables;
    std::vector<DataSection> sections;

    const Kernel* kernel(std::string_view name) const;
    const Variable* variable(std::string_view name) const;
};

// The entries of an image in memory: a fat binary's entries in their order, or the single ELF image.
// The image's own headers give its extent.
Result<std::vector<Entry>> image_entries(const void* image);
Result<Cubin> parse_cubin(const uint8_t* data, size_t size);

// The machine code a device of the given capability runs: same major, the highest minor not above
// the device's. Null when the image has none.
const Entry* entry_for_device(const std::vector<Entry>& entries, unsigned device_arch);

// Largest block the kernel accepts on a device with 64K registers per multiprocessor: its launch
// bound, and the register file (allocated per warp in units of 256 registers).
unsigned kernel_thread_limit(const Kernel& k);

// Blocks of `block` threads that fit one multiprocessor together (64K registers, allocated per warp in
// units of 256 registers, and at most 1536 threads): what the kernel's register count allows.
unsigned resident_blocks(const Kernel& k, unsigned block);

}  // namespace vt::gpu_image
