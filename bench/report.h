#pragma once

// Collects Google Benchmark results by name and prints the figure lines:
// name, our time, floor or peer time, ratio, target.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace bench {

// Prints the usual console table and remembers the median real time (seconds)
// of every benchmark; with a single repetition, that run's time.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override;
    // Seconds per iteration, or a negative number when it did not run.
    double seconds(const std::string &name) const;

private:
    std::map<std::string, double> median_, single_;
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
