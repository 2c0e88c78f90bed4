// SPDX-License-Identifier: MIT
// What the benchmark programs share: clock readings in nanoseconds, the summary of a set
// of samples (median, p99, max), and the rows of the one table that the harness prints,
// in which each figure of the library stands beside the machine's floor measured in the
// same run.
//
// Threads: the clock functions may be called from any thread; a Summary and the Report
// belong to the thread that builds them.
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/thread/xtime.hpp>

namespace korvane_bench {

/// CLOCK_REALTIME in nanoseconds since 1970: the clock of the library's deadlines.
inline std::int64_t RealNowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/// CLOCK_MONOTONIC in nanoseconds: for durations measured across threads.
inline std::int64_t MonoNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline std::int64_t XTimeToNs(const boost::xtime& t) {
    return static_cast<std::int64_t>(t.sec) * 1000000000 + t.nsec;
}

inline boost::xtime NsToXTime(std::int64_t ns) {
    boost::xtime t{};
    t.sec = ns / 1000000000;
    t.nsec = static_cast<boost::xtime::xtime_nsec_t>(ns % 1000000000);
    return t;
}

/// The time from one clock reading to another, in microseconds.
inline double MicrosecondsBetween(std::int64_t fromNs, std::int64_t toNs) {
    return static_cast<double>(toNs - fromNs) / 1000.0;
}

/// Sleeps until the absolute CLOCK_REALTIME time `deadlineNs`, as a thread of the host
/// would: the floor of every timed figure.
void SleepUntilRealNs(std::int64_t deadlineNs);

/// Median, 99th percentile (nearest rank) and maximum of a set of samples.
struct Summary {
    std::size_t count = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};
Summary Summarise(std::vector<double> samples);

/// One line of the table: a statistic of the library beside the same statistic of the
/// floor. `target` is empty for lines without a target; `met` is read only when it is not.
struct Row {
    std::string figure;     // e.g. "1 slot lateness, SequenceTimeGrid 2 ms"
    std::string statistic;  // e.g. "p99"
    std::string unit;       // e.g. "us"
    double library = 0;
    double floor = 0;
    std::string floorName;  // what the floor is, e.g. "clock_nanosleep"
    std::string target;     // e.g. "<= 1.2 x floor"
    bool met = false;
};

/// The rows of one run, in the order of the figures.
class Report {
public:
    void Add(const Row& row) { rows.push_back(row); }
    /// Adds median, p99 and max of `library` beside those of `floor`; the target, if any,
    /// applies to the p99 line. Returns the index of the p99 line.
    std::size_t AddSummary(const std::string& figure, const std::string& unit,
                           const Summary& library, const Summary& floor,
                           const std::string& floorName);
    std::vector<Row>& Rows() { return rows; }

    void PrintTable(std::ostream& out) const;
    void WriteJson(std::ostream& out, const std::string& machine) const;

private:
    std::vector<Row> rows;
};

/// The CPUs this process may run on (its affinity mask), at least 1.
long UsableCpus();

/// One line on the machine: CPU model, number of CPUs (and how many this process may
/// use), kernel, load average.
std::string DescribeMachine();

}  // namespace korvane_bench
