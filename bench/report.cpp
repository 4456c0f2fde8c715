/*
 * Reduces timing samples to ratio figures and prints them on stdout. pairedMany calls our sample
 * and its rivals in alternating rounds, summarise turns the collected times into medians, a median
 * ratio and quartiles, and figure gives the verdict and prints it. Byte and count figures skip the
 * sampling but end in the same record call, each with its own verdict rules. A -1 stands for "not
 * measured" from the samples through to the printout, so a failed run shows up as MISSING instead
 * of as a very fast one.
 */
#include "report.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "workload.h"

namespace bench {

// Takes v by value because it sorts it: callers keep their round order. An even count averages the
// middle two, so {1, 2, 4, 10} gives 3.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The q-quantile of sorted v, interpolated between neighbours.
static double quantile(const std::vector<double> &v, double q) {
    if (v.empty()) return -1;
    // Position among the n - 1 gaps: with 4 values and q = 0.25 it is 0.75, three quarters of the
    // way from v[0] to v[1].
    const double at = q * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(at);
    // The clamp keeps q = 1 or a single value from reading past the end.
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

int pairsWanted() {
    const char *e = getenv("BENCH_PAIRS");
    const int n = e ? atoi(e) : 15;
    // atoi gives 0 for text that is no number, so such a setting falls back to 15, as does one
    // below 3.
    return n >= 3 ? n : 15;
}

Sample timed(std::function<void()> f) {
    // Calibrated on the first call: a sample repeats f until it lasts about
    // 20 ms, so that short operations are not measured at the clock's grain.
    auto reps = std::make_shared<int>(0);
    // Copies of the returned sample share reps through the pointer, so a calibration made through
    // one copy holds for the others.
    return [f, reps]() {
        // A call of 3 ms gives 0.02 / 0.003 = 6.67, hence 7 repeats. The lower bound of 1e-7
        // avoids a division by zero when the clock has not moved, and holds the count to about
        // 200000. The calibrating call itself is not part of the result.
        if (*reps == 0) {
            const double t0 = nowSeconds();
            f();
            const double once = nowSeconds() - t0;
            *reps = once >= 0.02 ? 1 : static_cast<int>(0.02 / std::max(once, 1e-7)) + 1;
        }
        const double t0 = nowSeconds();
        for (int i = 0; i < *reps; ++i) f();
        return (nowSeconds() - t0) / *reps;
    };
}

// Entry i of both series must come from the same round. The scales divide each side first: 6 s
// over scale 2 against 4 s over scale 1 is a ratio of 0.75.
static Paired summarise(const std::vector<double> &ours, const std::vector<double> &floor,
                        double oursScale, double floorScale) {
    Paired p;
    p.oursTimes = ours;
    p.floorTimes = floor;
    std::vector<double> ratios;
    // A round in which either side failed (-1) yields no ratio, so pairs can be lower than the
    // number of rounds run.
    for (size_t i = 0; i < ours.size() && i < floor.size(); ++i)
        if (ours[i] > 0 && floor[i] > 0)
            ratios.push_back((ours[i] / oursScale) / (floor[i] / floorScale));
    p.pairs = static_cast<int>(ratios.size());
    // Without a usable pair the figures stay at -1 and pairs at 0, which figure reports as
    // MISSING.
    if (ratios.empty()) return p;
    p.ours = median(ours) / oursScale;
    p.floor = median(floor) / floorScale;
    // quantile needs sorted input; median sorts only its own copy.
    std::sort(ratios.begin(), ratios.end());
    p.ratio = median(ratios);
    p.q1 = quantile(ratios, 0.25);
    p.q3 = quantile(ratios, 0.75);
    return p;
}

std::vector<Paired> pairedMany(const Sample &ours, const std::vector<Sample> &others, int pairs) {
    // The results of this round are dropped: it warms caches and lets samples from timed calibrate
    // themselves outside the measured rounds.
    ours();
    for (const Sample &o : others) o();
    std::vector<double> a;
    std::vector<std::vector<double>> b(others.size());
    for (int i = 0; i < pairs; ++i) {
        a.push_back(ours());
        for (size_t k = 0; k < others.size(); ++k) b[k].push_back(others[k]());
    }
    std::vector<Paired> out;
    for (const auto &side : b) out.push_back(summarise(a, side, 1, 1));
    return out;
}

Paired paired(const Sample &ours, const Sample &floor, int pairs) {
    // pairedMany returns one entry per rival, so with one rival index 0 exists.
    return pairedMany(ours, {floor}, pairs)[0];
}

Paired pairedOf(const std::vector<double> &ours, double oursScale, const std::vector<double> &floor,
                double floorScale) {
    return summarise(ours, floor, oursScale, floorScale);
}

Paired pairedFactors(const std::vector<double> &ours, const std::vector<double> &floor) {
    Paired p = summarise(ours, floor, 1, 1);
    // Changes only the printing: values appear as "1.250x" and the unit field becomes x.
    p.factors = true;
    return p;
}

// Picks the unit by size: 0.0005 prints as 500.0 us and 0.25 as 250.00 ms.
std::string human(double s) {
    char buf[64];
    if (s < 0)
        snprintf(buf, sizeof buf, "-");
    else if (s < 1e-3)
        snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
    else if (s < 1)
        snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
    else
        snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

// The machine-readable twin of a figure line, for bench/run's table and plot
// (the sandbox keeps no file that a benchmark writes, so it goes to stdout).
static void record(const std::string &fig, const std::string &name, long n, double ours,
                   double floor, double ratio, const std::string &target, const char *verdict,
                   double q1 = -1, double q3 = -1, int pairs = 0, const char *unit = "s") {
    // Nothing is escaped, so fig, name and target must hold no tab or newline. The unit comes
    // last: s, x, B or n.
    printf("RESULT\t%s\t%s\t%ld\t%.9g\t%.9g\t%.6g\t%s\t%s\t%.6g\t%.6g\t%d\t%s\n", fig.c_str(),
           name.c_str(), n, ours, floor, ratio, target.c_str(), verdict, q1, q3, pairs, unit);
    fflush(stdout);
}

static std::string side(const Paired &p, double v) {
    if (!p.factors) return human(v);
    char buf[32];
    snprintf(buf, sizeof buf, "%.3fx", v);
    return buf;
}

void figure(const std::string &fig, const std::string &name, long n, const Paired &p, double limit,
            const std::string &target) {
    // Tested before the limit, so a failed measurement reads MISSING even for a figure without a
    // target. Only limit decides the verdict; target is just the text shown.
    const bool measured = p.pairs > 0 && p.ratio > 0;
    const char *verdict = !measured          ? "MISSING"
                          : limit <= 0       ? "info"
                          : p.ratio <= limit ? "met"
                                             : "MISSED";
    printf(
        "FIGURE %-4s %-44s ours %10s  floor/peer %10s  ratio %7.3f (IQR %.3f-%.3f, %d pairs)  "
        "target %-14s %s\n",
        fig.c_str(), name.c_str(), side(p, p.ours).c_str(), side(p, p.floor).c_str(), p.ratio, p.q1,
        p.q3, p.pairs, target.c_str(), verdict);
    fflush(stdout);
    record(fig, name, n, p.ours, p.floor, p.ratio, target, verdict, p.q1, p.q3, p.pairs,
           p.factors ? "x" : "s");
}

void series(const std::string &name, long n, double seconds) {
    // A failed run leaves no point in the plot.
    if (seconds <= 0) return;
    printf("SERIES\t%s\t%ld\t%.9g\n", name.c_str(), n, seconds);
    fflush(stdout);
}

void figureBytes(const std::string &fig, const std::string &name, long n, double ours, double floor,
                 double bound, const std::string &target) {
    const double ratio = floor > 0 ? ours / floor : -1;
    // Here a target of "-" makes the figure informational, not the bound. Zero counts as missing,
    // since peakBytes stays 0 when a process did not run.
    const char *verdict = ours <= 0       ? "MISSING"
                          : target == "-" ? "info"
                          : ours <= bound ? "met"
                                          : "MISSED";
    printf("FIGURE %-4s %-44s ours %7.1f MiB  reference %7.1f MiB  ratio %7.3f  target %-14s %s\n",
           fig.c_str(), name.c_str(), ours / 1048576.0, floor / 1048576.0, ratio, target.c_str(),
           verdict);
    fflush(stdout);
    record(fig, name, n, ours, floor, ratio, target, verdict, -1, -1, 0, "B");
}

void figureCount(const std::string &fig, const std::string &name, long n, double ours,
                 double reference, double bound, const std::string &target) {
    const double ratio = reference > 0 ? ours / reference : -1;
    // Zero is a valid count, so only a negative value is missing.
    const char *verdict = ours < 0        ? "MISSING"
                          : bound <= 0    ? "info"
                          : ours <= bound ? "met"
                                          : "MISSED";
    printf("FIGURE %-4s %-44s ours %10.1f  reference %10.1f  target %-14s %s\n", fig.c_str(),
           name.c_str(), ours, reference, target.c_str(), verdict);
    fflush(stdout);
    record(fig, name, n, ours, reference, ratio, target, verdict, -1, -1, 0, "n");
}

}  // namespace bench
