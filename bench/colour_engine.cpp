// The cost of keeping colours: one 12 MP camera JPEG cleaned without a profile (the plain
// re-encode), with an sRGB profile (recognised, no conversion) and with wide-gamut profiles
// that must be converted, on each vector kernel the machine has. Prints the fastest of
// ROUNDS runs of each, the ratios to the plain re-encode (of the fastest runs, and the
// median of each round's own), and whether the converted ones stay within 15% of its CPU
// time on the kernel the machine runs.
#include "metadata/codec/codec.h"
#include "metadata/colour.h"
#include "metadata/metadata.h"
#include "support/fd.h"

#include <lcms2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using korvello::metadata::Bytes;
using korvello::metadata::colour::KernelLimit;
using korvello::metadata::colour::Kernels;

namespace {

Bytes profile(cmsCIExyY white, cmsCIExyYTRIPLE primaries, cmsToneCurve* curve)
{
    cmsToneCurve* curves[3]{curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    Bytes out(size);
    cmsSaveProfileToMem(p, out.data(), &size);
    cmsCloseProfile(p);
    cmsFreeToneCurve(curve);
    return out;
}

// `jpeg` with its ICC segments replaced by `icc` (none when empty).
Bytes with_profile(Bytes const& jpeg, Bytes const& icc)
{
    Bytes out{0xFF, 0xD8};
    if (!icc.empty()) {
        std::string const id{"ICC_PROFILE\0\1\1", 14};
        std::size_t const len = 2 + id.size() + icc.size();
        std::string const header{'\xFF', '\xE2', static_cast<char>(len >> 8),
                                 static_cast<char>(len & 0xFF)};
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), id.begin(), id.end());
        out.insert(out.end(), icc.begin(), icc.end());
    }
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        std::size_t const len = jpeg[at + 2] << 8 | jpeg[at + 3];
        bool const is_icc =
            jpeg[at + 1] == 0xE2 && len > 14 &&
            std::equal(jpeg.begin() + at + 4, jpeg.begin() + at + 15, "ICC_PROFILE");
        if (!is_icc) {
            out.insert(out.end(), jpeg.begin() + at, jpeg.begin() + at + 2 + len);
        }
        at += 2 + len;
    }
    out.insert(out.end(), jpeg.begin() + at, jpeg.end());
    return out;
}

double cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Timing {
    double wall = 1e30, cpu = 1e30;  // fastest of the rounds, each on its own
    std::vector<double> cpu_by_round;
};

template <class F> void time_once(Timing& best, F&& run)
{
    auto const t0 = std::chrono::steady_clock::now();
    double const c0 = cpu_ms();
    run();
    double const c1 = cpu_ms();
    auto const t1 = std::chrono::steady_clock::now();
    best.wall = std::min(best.wall, std::chrono::duration<double, std::milli>(t1 - t0).count());
    best.cpu = std::min(best.cpu, c1 - c0);
    best.cpu_by_round.push_back(c1 - c0);
}

// The median over the rounds of `t`'s CPU time over `base`'s in the same round: a round runs
// the variants back to back, so the machine's slow spells cancel out of each ratio.
double median_ratio(Timing const& t, Timing const& base)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < t.cpu_by_round.size(); ++i) {
        ratios.push_back(t.cpu_by_round[i] / base.cpu_by_round[i]);
    }
    std::sort(ratios.begin(), ratios.end());
    auto const n = ratios.size();
    return n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s photo.jpg [rounds]\n", argv[0]);
        return 2;
    }
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::ifstream in{argv[1], std::ios::binary};
    Bytes const photo{std::istreambuf_iterator<char>(in), {}};

    cmsCIExyY const d65{0.3127, 0.3290, 1.0};
    cmsFloat64Number const srgb_curve[5]{2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    struct Variant {
        std::string label;
        Bytes file;
        Kernels widest = Kernels::Avx512;
    };
    std::vector<Variant> variants{
        {"no profile (plain re-encode)", with_profile(photo, {})},
        {"sRGB profile (recognised)",
         with_profile(photo, profile(d65, {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}},
                                     cmsBuildParametricToneCurve(nullptr, 4, srgb_curve)))},
    };
    std::size_t const first_converted = variants.size();
    Bytes const p3 =
        with_profile(photo, profile(d65, {{0.68, 0.32, 1}, {0.265, 0.69, 1}, {0.15, 0.06, 1}},
                                    cmsBuildParametricToneCurve(nullptr, 4, srgb_curve)));
    Bytes const adobe =
        with_profile(photo, profile(d65, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                                    cmsBuildGamma(nullptr, 563.0 / 256.0)));
    // The machine's own kernel first: the goal is judged on it.
    struct Kernel {
        Kernels widest;
        char const* name;
        bool present;
    };
    Kernel const kernels[]{
        {Kernels::Avx512, "AVX-512",
         __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")},
        {Kernels::Avx2, "AVX2", __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")},
        {Kernels::Portable, "portable", true},
    };
    char const* machine = nullptr;
    for (auto const& k : kernels) {
        if (!k.present) {
            continue;
        }
        machine = machine ? machine : k.name;
        variants.push_back({std::string{"Display P3, "} + k.name, p3, k.widest});
        variants.push_back({std::string{"Adobe RGB, "} + k.name, adobe, k.widest});
    }

    auto const decoded = korvello::metadata::codec::decode(photo);
    std::printf("photo: %s, %u x %u (%.1f MP), fastest of %d\n", argv[1], decoded.image.width,
                decoded.image.height, decoded.image.width * 1e-6 * decoded.image.height, rounds);
    // Each variant is read from a memory file, as the host reads a file it holds.
    std::vector<korvello::support::Fd> inputs;
    for (auto const& v : variants) {
        inputs.push_back(korvello::support::memory_file("bench-input", v.file));
    }
    // Rounds interleave the variants, so that a busy spell of the machine hits them alike.
    std::vector<Timing> timings(variants.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            time_once(timings[i], [&] {
                KernelLimit const limit{variants[i].widest};
                auto const out = korvello::support::memory_file("bench-copy", {});
                korvello::metadata::strip_metadata(
                    "p.jpg", korvello::metadata::Input{inputs[i].get()}, out.get());
            });
        }
    }
    std::printf("%-32s %10s %10s %8s %8s %10s\n", "", "wall ms", "cpu ms", "wall x", "cpu x",
                "paired x");
    for (std::size_t i = 0; i < variants.size(); ++i) {
        auto const& t = timings[i];
        std::printf("%-32s %10.1f %10.1f %8.3f %8.3f %10.3f\n", variants[i].label.c_str(), t.wall,
                    t.cpu, t.wall / timings[0].wall, t.cpu / timings[0].cpu,
                    median_ratio(t, timings[0]));
    }
    // The goal: a converted copy within 15% of the plain re-encode's CPU time on the machine's
    // own kernel, judged by the paired ratio.
    double worst = 0;
    for (std::size_t i = first_converted; i < first_converted + 2; ++i) {
        worst = std::max(worst, median_ratio(timings[i], timings[0]));
    }
    std::printf("conversion cost on %s: %+.1f ms CPU at worst, paired ratio %.3f (goal <= 1.150: "
                "%s)\n",
                machine, (worst - 1) * timings[0].cpu, worst, worst <= 1.15 ? "met" : "NOT met");
    return 0;
}
