#pragma once

// Collects Google Benchmark results by name and prints the figure lines:
// name, our time, floor or peer time, ratio, target.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// The least of the repetitions: load from other work on the machine only ever
// adds time, so the minimum is the steadiest estimate of a cost.
double minOf(const std::vector<double> &v);

// Prints the usual console table and remembers the minimum real time
// (seconds) over the repetitions of every benchmark; with a single
// repetition, that run's time.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override;
    // Seconds per iteration, or a negative number when it did not run.
    double seconds(const std::string &name) const;

private:
    std::map<std::string, double> min_, single_;
};

// One figure line on stdout, followed by its tab-separated twin for the
// table and the plot:
//   RESULT  fig  name  n  ours  floor  ratio  target  verdict
// limit <= 0 means a figure without a target (a peer shown side by side).
void figure(const std::string &fig, const std::string &name, long n, double ours, double floor,
            double limit, const std::string &target);

// A line for a measured quantity other than time (bytes).
void figureBytes(const std::string &fig, const std::string &name, long n, double ours,
                 double floor, double bound, const std::string &target);

// A point of the scaling plot: "SERIES  name  n  seconds" on stdout.
void series(const std::string &name, long n, double seconds);

std::string human(double seconds);

}  // namespace bench
