#include "report.h"

#include <stdio.h>

#include <algorithm>

namespace bench {

static double toSeconds(double v, benchmark::TimeUnit unit) {
    switch (unit) {
    case benchmark::kNanosecond: return v * 1e-9;
    case benchmark::kMicrosecond: return v * 1e-6;
    case benchmark::kMillisecond: return v * 1e-3;
    case benchmark::kSecond: return v;
    }
    return v;
}

double minOf(const std::vector<double> &v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

void Collector::ReportRuns(const std::vector<Run> &runs) {
    for (const Run &r : runs) {
        if (r.error_occurred) continue;
        const std::string name = r.run_name.function_name +
                                 (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
        const double s = toSeconds(r.GetAdjustedRealTime(), r.time_unit);
        if (r.run_type == Run::RT_Aggregate) {
            if (r.aggregate_name == "min") min_[name] = s;
        } else {
            single_[name] = s;
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

double Collector::seconds(const std::string &name) const {
    auto m = min_.find(name);
    if (m != min_.end()) return m->second;
    auto s = single_.find(name);
    return s == single_.end() ? -1.0 : s->second;
}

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
                   double floor, double ratio, const std::string &target, const char *verdict) {
    printf("RESULT\t%s\t%s\t%ld\t%.9g\t%.9g\t%.6g\t%s\t%s\n", fig.c_str(), name.c_str(), n, ours,
           floor, ratio, target.c_str(), verdict);
    fflush(stdout);
}

void figure(const std::string &fig, const std::string &name, long n, double ours, double floor,
            double limit, const std::string &target) {
    const bool measured = ours > 0 && floor > 0;
    const double ratio = measured ? ours / floor : -1;
    const char *verdict = !measured ? "MISSING" : limit <= 0 ? "info" : ratio <= limit ? "met" : "MISSED";
    printf("FIGURE %-4s %-44s ours %10s  floor/peer %10s  ratio %7.3f  target %-14s %s\n",
           fig.c_str(), name.c_str(), human(ours).c_str(), human(floor).c_str(), ratio,
           target.c_str(), verdict);
    fflush(stdout);
    record(fig, name, n, ours, floor, ratio, target, verdict);
}

void series(const std::string &name, long n, double seconds) {
    if (seconds <= 0) return;
    printf("SERIES\t%s\t%ld\t%.9g\n", name.c_str(), n, seconds);
    fflush(stdout);
}

void figureBytes(const std::string &fig, const std::string &name, long n, double ours,
                 double floor, double bound, const std::string &target) {
    const double ratio = floor > 0 ? ours / floor : -1;
    const char *verdict = ours <= 0 ? "MISSING" : target == "-" ? "info" : ours <= bound ? "met" : "MISSED";
    printf("FIGURE %-4s %-44s ours %7.1f MiB  INFO total %7.1f MiB  ratio %7.3f  target %-14s %s\n",
           fig.c_str(), name.c_str(), ours / 1048576.0, floor / 1048576.0, ratio, target.c_str(),
           verdict);
    fflush(stdout);
    record(fig, name, n, ours, floor, ratio, target, verdict);
}

}  // namespace bench
