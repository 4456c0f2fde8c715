#pragma once

// Collects Google Benchmark results by name and prints the figure lines:
// name, our time, floor or peer time, ratio, target.

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

// One sample of an operation: the seconds it took (what is timed is the
// operation's choice: set-up such as removing the previous install is not).
using Sample = std::function<double()>;
// Times f, called as often as a sample needs (see paired).
Sample timed(std::function<void()> f);

// A ratio measured in pairs: ours and its floor (or peer) run alternately,
// A B A B ..., so that the two sides of one pair see the same machine; the
// figure is the median of the per-pair ratios with its interquartile range.
// Load from other work moves both sides of a pair together, so the ratio
// holds where times measured apart did not.
struct Paired {
    double ours = -1, floor = -1;  // median seconds of each side
    double ratio = -1, q1 = -1, q3 = -1;
    int pairs = 0;
    std::vector<double> oursTimes, floorTimes;
    bool factors = false;  // the two sides are ratios themselves, not seconds
};
// Runs pairs rounds of ours then floor, after one warm-up round.
Paired paired(const Sample &ours, const Sample &floor, int pairs = 15);
// As paired, for several sides in one round (ours first): every other side's
// ratio is ours over it. For an operation with two floors or peers.
std::vector<Paired> pairedMany(const Sample &ours, const std::vector<Sample> &others,
                               int pairs = 15);
// The ratio of the medians of two series already measured side by side
// (the per-package cost at two sizes), paired by round.
Paired pairedOf(const std::vector<double> &ours, double oursScale, const std::vector<double> &floor,
                double floorScale);
// The same for two series of ratios (a growth against a growth), paired by round.
Paired pairedFactors(const std::vector<double> &ours, const std::vector<double> &floor);
// The median of v.
double median(std::vector<double> v);
// Pairs to run: 15, or BENCH_PAIRS from the environment (at least 3).
int pairsWanted();

// One figure line on stdout, followed by its tab-separated twin for the
// table and the plot:
//   RESULT  fig  name  n  ours  floor  ratio  target  verdict  q1  q3  pairs
// limit <= 0 means a figure without a target (a peer shown side by side).
void figure(const std::string &fig, const std::string &name, long n, const Paired &p, double limit,
            const std::string &target);

// A line for a measured quantity other than time (bytes).
void figureBytes(const std::string &fig, const std::string &name, long n, double ours, double floor,
                 double bound, const std::string &target);

// A line for a count (system calls); bound <= 0: no target.
void figureCount(const std::string &fig, const std::string &name, long n, double ours,
                 double reference, double bound, const std::string &target);

// A point of the scaling plot: "SERIES  name  n  seconds" on stdout.
void series(const std::string &name, long n, double seconds);

std::string human(double seconds);

}  // namespace bench
