#include "gpu_host/kernels/image_reader.hpp"

#include <cstring>

namespace vt::gpu_image {
namespace {

constexpr uint32_t FATBIN_MAGIC = 0xBA55ED50u;
constexpr uint16_t EM_CUDA = 190;
constexpr uint8_t ELFOSABI_CUDA_V8 = 0x41;
constexpr uint64_t FATBIN_FLAG_COMPRESSED = FATBIN_FLAG_LZ4 | FATBIN_FLAG_ZSTD;

// .nv.info attributes read here.
constexpr uint8_t EIATTR_MAX_THREADS = 0x05;
constexpr uint8_t EIATTR_KPARAM_INFO = 0x17;
constexpr uint8_t EIATTR_PARAM_CBANK_SIZE = 0x19;
constexpr uint8_t EIATTR_REGCOUNT = 0x2F;
constexpr uint8_t EIFMT_SVAL = 4;

template <typename T>
T rd(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct Section {
    std::string name;
    uint32_t type;
    uint64_t offset, size;
    uint32_t link, info;
};

}  // namespace

const Kernel* Cubin::kernel(std::string_view name) const {
    for (const auto& k : kernels)
        if (k.name == name)
            return &k;
    return nullptr;
}

const Variable* Cubin::variable(std::string_view name) const {
    for (const auto& v : variables)
        if (v.name == name)
            return &v;
    return nullptr;
}

static size_t elf_extent(const uint8_t* p) {
    const uint64_t shoff = rd<uint64_t>(p + 0x28);
    const uint16_t shentsize = rd<uint16_t>(p + 0x3A), shnum = rd<uint16_t>(p + 0x3C);
    size_t end = shoff + size_t{shentsize} * shnum;
    for (unsigned i = 0; i < shnum; ++i) {
        const uint8_t* sh = p + shoff + size_t{i} * shentsize;
        if (rd<uint32_t>(sh + 4) == 8)
            continue;  // no file contents
        end = std::max<size_t>(end, rd<uint64_t>(sh + 0x18) + rd<uint64_t>(sh + 0x20));
    }
    return end;
}

static bool is_elf(const uint8_t* p) {
    return std::memcmp(p,
                       "\x7f"
                       "ELF",
                       4) == 0;
}

Result<std::vector<Entry>> image_entries(const void* image) {
    if (image == nullptr)
        return fail("no image");
    const auto* p = static_cast<const uint8_t*>(image);
    std::vector<Entry> out;
    if (is_elf(p)) {
        if (p[4] != 2 || p[5] != 1)
            return fail("not a 64-bit little-endian ELF image");
        auto cubin = parse_cubin(p, elf_extent(p));
        if (!cubin)
            return std::unexpected(cubin.error());
        out.push_back({Entry::Kind::elf, cubin->arch, false, p, elf_extent(p)});
        return out;
    }
    if (rd<uint32_t>(p) != FATBIN_MAGIC)
        return fail("not a fat binary or ELF image");
    const uint16_t header = rd<uint16_t>(p + 6);
    const uint64_t total = rd<uint64_t>(p + 8);
    for (uint64_t off = header; off < header + total;) {
        const uint8_t* e = p + off;
        const uint16_t kind = rd<uint16_t>(e);
        const uint32_t ehdr = rd<uint32_t>(e + 4);
        const uint64_t size = rd<uint64_t>(e + 8);
        if (ehdr < 64 || ehdr + size > header + total - off)
            return fail("truncated fat-binary entry");
        Entry entry;
        entry.kind = kind == 2 ? Entry::Kind::elf : kind == 1 ? Entry::Kind::ptx : Entry::Kind::other;
        entry.arch = rd<uint32_t>(e + 28);
        entry.flags = rd<uint64_t>(e + 40);
        entry.compressed = (entry.flags & FATBIN_FLAG_COMPRESSED) != 0;
        entry.data = e + ehdr;
        entry.size = size;
        if (entry.kind == Entry::Kind::elf && (entry.compressed || !is_elf(entry.data)))
            entry.kind = Entry::Kind::other;  // compressed machine code is not read here
        out.push_back(entry);
        off += ehdr + size;
    }
    return out;
}

const Entry* entry_for_device(const std::vector<Entry>& entries, unsigned device_arch) {
    const Entry* best = nullptr;
    for (const auto& e : entries) {
        if (e.kind != Entry::Kind::elf)
            continue;
        if (e.arch / 10 != device_arch / 10 || e.arch > device_arch)
            continue;
        if (best == nullptr || e.arch > best->arch)
            best = &e;
    }
    return best;
}

unsigned kernel_thread_limit(const Kernel& k) {
    const unsigned regs = std::max(1u, (k.registers + 7) / 8 * 8);
    const unsigned per_warp = (regs * 32 + 255) / 256 * 256;
    unsigned limit = std::min(1024u, 65536u / per_warp * 32);
    if (k.max_threads != 0)
        limit = std::min(limit, k.max_threads);
    return limit;
}

unsigned resident_blocks(const Kernel& k, unsigned block) {
    if (block == 0)
        return 0;
    const unsigned regs = std::max(1u, (k.registers + 7) / 8 * 8);
    const unsigned per_warp = (regs * 32 + 255) / 256 * 256;
    const unsigned per_block = (block + 31) / 32 * per_warp;
    return std::min(65536u / per_block, 1536u / block);
}

Result<Cubin> parse_cubin(const uint8_t* p, size_t size) {
    if (size < 64 || !is_elf(p) || p[4] != 2 || p[5] != 1)
        return fail("not a 64-bit ELF image");
    if (rd<uint16_t>(p + 0x12) != EM_CUDA)
        return fail("not a CUDA ELF image");
    Cubin c;
    const uint32_t flags = rd<uint32_t>(p + 0x30);
    c.abi_version = p[8];
    c.arch = p[7] == ELFOSABI_CUDA_V8 ? (flags >> 8) & 0xFF : flags & 0xFF;

    const uint64_t shoff = rd<uint64_t>(p + 0x28);
    const uint16_t shentsize = rd<uint16_t>(p + 0x3A), shnum = rd<uint16_t>(p + 0x3C),
                   shstrndx = rd<uint16_t>(p + 0x3E);
    if (shentsize < 64 || shoff + size_t{shentsize} * shnum > size || shstrndx >= shnum)
        return fail("bad ELF section table");
    std::vector<Section> secs(shnum);
    for (unsigned i = 0; i < shnum; ++i) {
        const uint8_t* sh = p + shoff + size_t{i} * shentsize;
        secs[i] = {{},
                   rd<uint32_t>(sh + 4),
                   rd<uint64_t>(sh + 0x18),
                   rd<uint64_t>(sh + 0x20),
                   rd<uint32_t>(sh + 0x28),
                   rd<uint32_t>(sh + 0x2C)};
        if (secs[i].type != 8 && secs[i].offset + secs[i].size > size)
            return fail("bad ELF section");
    }
    auto str = [&](const Section& tab, uint32_t off) -> std::string {
        if (off >= tab.size)
            return {};
        const char* s = reinterpret_cast<const char*>(p + tab.offset + off);
        return std::string(s, strnlen(s, tab.size - off));
    };
    for (auto& s : secs) {
        const uint8_t* sh = p + shoff + size_t(&s - secs.data()) * shentsize;
        s.name = str(secs[shstrndx], rd<uint32_t>(sh));
    }

    std::vector<int> data_index(shnum, -1);
    auto data_section = [&](unsigned idx) -> unsigned {
        if (data_index[idx] < 0) {
            DataSection d;
            d.name = secs[idx].name;
            d.init.assign(secs[idx].size, 0);
            if (secs[idx].type != 8 && secs[idx].size)
                std::memcpy(d.init.data(), p + secs[idx].offset, secs[idx].size);
            data_index[idx] = static_cast<int>(c.sections.size());
            c.sections.push_back(std::move(d));
        }
        return static_cast<unsigned>(data_index[idx]);
    };

    for (const auto& s : secs) {
        if (s.type != 2 || s.link >= shnum)
            continue;  // SHT_SYMTAB
        const Section& strtab = secs[s.link];
        for (uint64_t off = 0; off + 24 <= s.size; off += 24) {
            const uint8_t* sym = p + s.offset + off;
            const uint8_t info = sym[4];
            const uint16_t shndx = rd<uint16_t>(sym + 6);
            const unsigned bind = info >> 4, type = info & 0xF;
            if (shndx == 0 || shndx >= shnum)
                continue;
            const std::string name = str(strtab, rd<uint32_t>(sym));
            if (type == 2 && bind != 0) {  // STT_FUNC, global or weak: an entry
                Kernel k;
                k.name = name;
                k.registers = secs[shndx].info >> 24;
                c.kernels.push_back(std::move(k));
            } else if (type == 1) {  // STT_OBJECT: module constants are local symbols
                c.variables.push_back(
                    {name, data_section(shndx), rd<uint64_t>(sym + 8), rd<uint64_t>(sym + 16)});
            }
        }
    }

    // Register counts: the module-wide .nv.info (symbol index, count); older images also keep them in
    // the top byte of the code section's sh_info, read above.
    std::vector<std::string> sym_names;
    for (const auto& s : secs) {
        if (s.type != 2 || s.link >= shnum)
            continue;
        for (uint64_t off = 0; off + 24 <= s.size; off += 24)
            sym_names.push_back(str(secs[s.link], rd<uint32_t>(p + s.offset + off)));
        break;
    }
    for (const auto& s : secs) {
        if (s.name != ".nv.info")
            continue;
        const uint8_t* d = p + s.offset;
        for (uint64_t i = 0; i + 4 <= s.size;) {
            const uint8_t fmt = d[i], attr = d[i + 1];
            if (fmt != EIFMT_SVAL) {
                i += 4;
                continue;
            }
            const uint16_t len = rd<uint16_t>(d + i + 2);
            if (i + 4 + len > s.size)
                break;
            if (attr == EIATTR_REGCOUNT && len >= 8) {
                const uint32_t sym = rd<uint32_t>(d + i + 4), regs = rd<uint32_t>(d + i + 8);
                for (auto& k : c.kernels)
                    if (sym < sym_names.size() && sym_names[sym] == k.name)
                        k.registers = regs;
            }
            i += 4 + len;
        }
    }

    for (auto& k : c.kernels) {
        for (const auto& s : secs) {
            if (s.name != ".nv.info." + k.name)
                continue;
            const uint8_t* d = p + s.offset;
            for (uint64_t i = 0; i + 4 <= s.size;) {
                const uint8_t fmt = d[i], attr = d[i + 1];
                if (fmt != EIFMT_SVAL) {
                    if (fmt == 3 && attr == EIATTR_PARAM_CBANK_SIZE)
                        k.param_bytes = rd<uint16_t>(d + i + 2);
                    i += 4;
                    continue;
                }
                const uint16_t len = rd<uint16_t>(d + i + 2);
                const uint8_t* v = d + i + 4;
                if (i + 4 + len > s.size)
                    break;
                if (attr == EIATTR_MAX_THREADS && len >= 12) {
                    k.max_threads = rd<uint32_t>(v) * rd<uint32_t>(v + 4) * rd<uint32_t>(v + 8);
                } else if (attr == EIATTR_KPARAM_INFO && len >= 12) {
                    const unsigned ordinal = rd<uint16_t>(v + 4), offset = rd<uint16_t>(v + 6);
                    const unsigned psize = rd<uint32_t>(v + 8) >> 18;
                    if (k.params.size() <= ordinal)
                        k.params.resize(ordinal + 1);
                    k.params[ordinal] = {offset, psize};
                }
                i += 4 + len;
            }
        }
    }
    return c;
}

}  // namespace vt::gpu_image
