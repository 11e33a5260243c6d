// Build step: verifies every embedded image against the catalogue (code per target, exported kernels,
// launch bounds, register budgets, blocks per multiprocessor, module constants, the compression of
// the bundles' intermediate code) and writes the resource report.
// Usage: check_images REPORT name=image ...   (names: energy compact prime y7s_89 y7s_120)

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu_host/kernels/image_reader.hpp"

namespace {

using vt::gpu_image::Cubin;
using vt::gpu_image::Entry;

struct KernelRule {
    std::string name;
    unsigned bound;           // required launch bound; 0: none declared
    unsigned max_regs;        // register budget
    unsigned min_blocks = 0;  // blocks of `bound` threads that must fit one multiprocessor together
};

struct TargetRule {
    unsigned arch;
    std::vector<KernelRule> kernels;
};

struct ImageRule {
    bool bundle;  // fat binary with 8.6, 8.9, PTX 12.0, 12.0 in that order
    std::vector<TargetRule> targets;
    std::map<std::string, unsigned> constants;  // name -> least size in bytes
};

std::string mining_name(char family, const char* tmpl) {
    return fmt::format(fmt::runtime(tmpl), family);
}

ImageRule mining_rule(char family) {
    const std::string mine0 = mining_name(family, "_ZN6mvnv_{}6k_mineILb0EEEvPKmPKhyjPjPyjPhNS_6mvn_spE");
    const std::string mine1 = mining_name(family, "_ZN6mvnv_{}6k_mineILb1EEEvPKmPKhyjPjPyjPhNS_6mvn_spE");
    const std::string mid = mining_name(family, "_ZN6mvnv_{}10k_midstateEPKhPm");
    const std::string mm = mining_name(family, "_ZN6mvnv_{}13k_midstate_mmEPKmPKhPm");
    const std::string full = mining_name(family, "_ZN6mvnv_{}11k_hash_fullEPKhPhi");
    ImageRule r{true, {}, {}};
    for (unsigned arch : {86u, 89u, 120u}) {
        const unsigned regs = arch == 120 ? 64 : 80;
        const unsigned bound = arch == 120 && family == 'e' ? 1024 : 256;
        // On 12.0 the energy family runs one block of 1024 threads per multiprocessor, the compact
        // family four of 256.
        const unsigned min_blocks = arch != 120 ? 0 : family == 'e' ? 1 : 4;
        r.targets.push_back({arch,
                             {{mine0, bound, regs, min_blocks},
                              {mine1, bound, regs, min_blocks},
                              {mid, 0, regs},
                              {mm, 0, regs},
                              {full, 0, regs}}});
    }
    const std::string ns = fmt::format("_ZN6mvnv_{}", family);
    r.constants = {{ns + "9MP_RC_INTE", 176},
                   {ns + "14MP_RC_EXT_INITE", 384},
                   {ns + "14MP_RC_EXT_TERME", 384},
                   {ns + "7MP_DIAGE", 96},
                   {ns + "5c_tgtE", 64},
                   {ns + "4c_mmE", 96},
                   {ns + "4gl322WkE", 4},
                   {ns + "6gl32v72WkE", 4},
                   {ns + "7gl32v102WkE", 4},
                   {ns + "3mp62WkE", 4}};
    return r;
}

std::map<std::string, ImageRule> catalogue() {
    std::map<std::string, ImageRule> c;
    c["energy"] = mining_rule('e');
    c["compact"] = mining_rule('c');
    c["prime"] = {false,
                  {{120, {{"mvn_search", 1024, 64}, {"mvn_hash", 0, 62}}}},
                  {{"RC_EXT0", 96},
                   {"RC_EXT", 864},
                   {"RC_INT", 184},
                   {"DIAG", 96},
                   {"RC_INTZ", 176},
                   {"ZERO", 4},
                   {"EPSR", 4}}};
    c["y7s_89"] = {false, {{89, {{"mvn_search", 0, 72}, {"y7probe", 256, 12}}}}, {{"KT", 226 * 8}}};
    c["y7s_120"] = {false, {{120, {{"mvn_search", 0, 72}, {"y7probe", 256, 72}}}}, {{"KT", 226 * 8}}};
    return c;
}

int check(const std::string& label, const std::vector<uint8_t>& bytes, const ImageRule& rule,
          std::string& report) {
    int errors = 0;
    auto problem = [&](const std::string& what) {
        std::fprintf(stderr, "check_images: %s: %s\n", label.c_str(), what.c_str());
        report += "  PROBLEM: " + what + "\n";
        ++errors;
    };
    auto entries = vt::gpu_image::image_entries(bytes.data());
    if (!entries) {
        problem(entries.error().full());
        return errors;
    }
    if (rule.bundle) {
        const std::vector<std::pair<Entry::Kind, unsigned>> want = {
            {Entry::Kind::elf, 86}, {Entry::Kind::elf, 89}, {Entry::Kind::ptx, 120}, {Entry::Kind::elf, 120}};
        bool same = entries->size() == want.size();
        for (size_t i = 0; same && i < want.size(); ++i)
            same = (*entries)[i].kind == want[i].first && (*entries)[i].arch == want[i].second;
        if (!same)
            problem("bundle entries are not sm_86, sm_89, compute_120 PTX, sm_120");
        // The intermediate code is stored zstd-compressed: the flag, and a zstd frame as the payload.
        for (const auto& e : *entries) {
            if (e.kind != Entry::Kind::ptx || e.arch != 120)
                continue;
            constexpr uint8_t zstd_magic[] = {0x28, 0xB5, 0x2F, 0xFD};
            const bool zstd = (e.flags & vt::gpu_image::FATBIN_FLAG_ZSTD) != 0 &&
                              (e.flags & vt::gpu_image::FATBIN_FLAG_LZ4) == 0 && e.size >= 4 &&
                              std::equal(std::begin(zstd_magic), std::end(zstd_magic), e.data);
            if (!zstd)
                problem(
                    fmt::format("the compute_120 PTX entry is not zstd-compressed (flags {:#x})", e.flags));
        }
    }
    for (const auto& e : *entries) {
        const char* kind = e.kind == Entry::Kind::elf ? "elf" : e.kind == Entry::Kind::ptx ? "ptx" : "other";
        const char* packing = !e.compressed                                      ? ""
                              : (e.flags & vt::gpu_image::FATBIN_FLAG_ZSTD) != 0 ? " compressed (zstd)"
                                                                                 : " compressed (lz4)";
        report += fmt::format("  entry {} {} {} bytes{}\n", kind, e.arch, e.size, packing);
    }
    for (const auto& t : rule.targets) {
        const Entry* e = nullptr;
        for (const auto& x : *entries)
            if (x.kind == Entry::Kind::elf && x.arch == t.arch)
                e = &x;
        if (e == nullptr) {
            problem(fmt::format("no machine code for {}", t.arch));
            continue;
        }
        auto cubin = vt::gpu_image::parse_cubin(e->data, e->size);
        if (!cubin) {
            problem(cubin.error().full());
            continue;
        }
        report += fmt::format("  sm_{} (ELF ABI {})\n", cubin->arch, cubin->abi_version);
        for (const auto& k : cubin->kernels)
            report += fmt::format("    {:<60} registers {:>3}  launch bound {:>4}  params {:>3} bytes\n",
                                  k.name, k.registers, k.max_threads, k.param_bytes);
        for (const auto& kr : t.kernels) {
            const auto* k = cubin->kernel(kr.name);
            if (k == nullptr) {
                problem(fmt::format("sm_{} does not export {}", t.arch, kr.name));
                continue;
            }
            if (k->registers > kr.max_regs)
                problem(fmt::format("sm_{} {}: {} registers, budget {}", t.arch, kr.name, k->registers,
                                    kr.max_regs));
            if (k->max_threads != kr.bound)
                problem(fmt::format("sm_{} {}: launch bound {}, expected {}", t.arch, kr.name, k->max_threads,
                                    kr.bound));
            if (kr.min_blocks != 0 && vt::gpu_image::resident_blocks(*k, kr.bound) < kr.min_blocks)
                problem(fmt::format("sm_{} {}: {} block(s) of {} threads fit a multiprocessor, needs {}",
                                    t.arch, kr.name, vt::gpu_image::resident_blocks(*k, kr.bound), kr.bound,
                                    kr.min_blocks));
        }
        for (const auto& [name, least] : rule.constants) {
            const auto* v = cubin->variable(name);
            if (v == nullptr)
                problem(fmt::format("sm_{} lacks the constant {}", t.arch, name));
            else if (v->size < least)
                problem(
                    fmt::format("sm_{} constant {} has {} bytes, needs {}", t.arch, name, v->size, least));
        }
    }
    return errors;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: check_images REPORT name=image ...\n");
        return 2;
    }
    const auto rules = catalogue();
    std::string report = "GPU images: exports, launch bounds and registers per target\n";
    int errors = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        const std::string label = arg.substr(0, eq), path = eq == std::string::npos ? "" : arg.substr(eq + 1);
        const auto rule = rules.find(label);
        std::ifstream in(path, std::ios::binary);
        if (rule == rules.end() || !in) {
            std::fprintf(stderr, "check_images: cannot check '%s'\n", arg.c_str());
            ++errors;
            continue;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes.resize(bytes.size() + 64);  // headers are read in place
        report += fmt::format("\n{} ({})\n", label, path);
        errors += check(label, bytes, rule->second, report);
    }
    std::ofstream(argv[1]) << report;
    return errors == 0 ? 0 : 1;
}
