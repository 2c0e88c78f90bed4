// SPDX-License-Identifier: MIT
#include "BenchSupport.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace korvane_bench {

// Splits the deadline into seconds and nanoseconds: 1500000000 becomes 1 s and 500000000 ns. A
// deadline already past returns at once.
void SleepUntilRealNs(std::int64_t deadlineNs) {
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
    deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
    // clock_nanosleep returns the error number itself instead of setting errno. As the deadline is
    // absolute, a sleep broken by a signal is repeated unchanged and gathers no drift; another
    // error ends the loop.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Takes the samples by value because it sorts them. An empty set gives a count of 0 and zeros
// throughout.
Summary Summarise(std::vector<double> samples) {
    Summary summary;
    summary.count = samples.size();
    if (samples.empty()) {
        return summary;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // With 5 samples this is samples[2]; with 4 it is the mean of samples[1] and samples[2].
    summary.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    // The rank counts from 1, hence the subtraction below. 100 samples give rank 99, index 98; 50
    // give 49.5, rounded up to rank 50, which is the maximum. Under 100 samples p99 therefore
    // equals max.
    const std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
    summary.p99 = samples[std::max<std::size_t>(rank, 1) - 1];
    summary.max = samples.back();
    return summary;
}

// Appends three rows with the same figure text, which PrintTable relies on to group them. Target
// and met stay at their defaults; the caller can set them through Rows() with the returned index,
// which holds as long as rows are only appended. The n in the label is the library's sample count,
// not the floor's.
std::size_t Report::AddSummary(const std::string& figure, const std::string& unit,
                               const Summary& library, const Summary& floor,
                               const std::string& floorName) {
    // Pairs each printed name with a pointer to the Summary member, so one loop reads the same
    // statistic from both summaries.
    const struct {
        const char* name;
        double Summary::*value;
    } statistics[] = {{"median", &Summary::median}, {"p99", &Summary::p99}, {"max", &Summary::max}};
    std::size_t p99Line = 0;
    for (const auto& statistic : statistics) {
        Row row;
        row.figure = figure + " (n=" + std::to_string(library.count) + ")";
        row.statistic = statistic.name;
        row.unit = unit;
        row.library = library.*statistic.value;
        row.floor = floor.*statistic.value;
        row.floorName = floorName;
        if (statistic.value == &Summary::p99) {
            // Taken before the push, so the size is the index the row is about to get.
            p99Line = rows.size();
        }
        rows.push_back(row);
    }
    return p99Line;
}

namespace {

// Fewer decimals as the value grows: 123.4 prints as 123, 45.67 as 45.7 and 3.14159 as 3.14. Only
// an exact zero prints as 0; 0.001 prints as 0.00.
std::string Format(double value) {
    std::ostringstream text;
    const double magnitude = std::fabs(value);
    if (value == 0) {
        text << "0";
    } else if (magnitude >= 100) {
        text << std::fixed << std::setprecision(0) << value;
    } else if (magnitude >= 10) {
        text << std::fixed << std::setprecision(1) << value;
    } else {
        text << std::fixed << std::setprecision(2) << value;
    }
    return text.str();
}

std::string Ratio(const Row& row) {
    // Avoids dividing by zero: two zeros count as equal, and a library value over a zero floor has
    // no ratio.
    if (row.floor == 0) {
        return row.library == 0 ? "1.00" : "-";
    }
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << row.library / row.floor;
    return text.str();
}

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    quoted += escaped;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\"";
}

std::string JsonNumber(double value) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) {
        return "null";
    }
    std::ostringstream text;
    // Six significant digits, so 1234567 is written as 1.23457e+06, which is still valid JSON.
    text << std::setprecision(6) << value;
    return text.str();
}

}  // namespace

// Collects all cells as text first, because the column widths depend on the longest entry of each
// column.
void Report::PrintTable(std::ostream& out) const {
    // The order must match the cells pushed below, and no line may have more cells than this
    // header, since widths is sized from it.
    const char* header[] = {"figure", "stat",           "unit",   "korvane-seq", "floor",
                            "ratio",  "floor measured", "target", "met"};
    std::vector<std::vector<std::string> > cells;
    cells.push_back(std::vector<std::string>(std::begin(header), std::end(header)));
    std::string lastFigure;
    for (const Row& row : rows) {
        // A figure is printed once per run of equal rows. The blank first cell also tells the
        // printing loop that the line continues a group.
        const bool sameFigure = row.figure == lastFigure;
        lastFigure = row.figure;
        cells.push_back({sameFigure ? "" : row.figure, row.statistic, row.unit, Format(row.library),
                         Format(row.floor), Ratio(row), sameFigure ? "" : row.floorName, row.target,
                         row.target.empty() ? "" : (row.met ? "yes" : "NO")});
    }
    std::vector<std::size_t> widths(cells[0].size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    const auto rule = [&] {
        for (std::size_t i = 0; i < widths.size(); ++i) {
            // "-+-" is as wide as the " | " between cells, so the crossings line up.
            out << (i ? "-+-" : "") << std::string(widths[i], '-');
        }
        out << '\n';
    };
    for (std::size_t lineIndex = 0; lineIndex < cells.size(); ++lineIndex) {
        const auto& line = cells[lineIndex];
        // Rules go under the header and before each line that names a figure.
        if (lineIndex == 1 || (lineIndex > 1 && !line[0].empty())) {
            rule();
        }
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Numbers right-aligned, text left-aligned.
            const bool number = i >= 3 && i <= 5;
            // setw lasts for one output only, whereas left and right persist, so both are set for
            // each cell.
            out << (i ? " | " : "") << (number ? std::right : std::left)
                << std::setw(static_cast<int>(widths[i])) << line[i];
        }
        out << '\n';
    }
    rule();
}

// Unlike the table, each row repeats its figure and floor name, so that it can be read alone.
// Ratio is null for a zero floor, and target and met are null when there is no target.
void Report::WriteJson(std::ostream& out, const std::string& machine) const {
    out << "{\n  \"machine\": " << JsonString(machine) << ",\n  \"figures\": [\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        out << "    {\"figure\": " << JsonString(row.figure)
            << ", \"statistic\": " << JsonString(row.statistic)
            << ", \"unit\": " << JsonString(row.unit)
            << ", \"library\": " << JsonNumber(row.library)
            << ", \"floor\": " << JsonNumber(row.floor)
            << ", \"ratio\": " << (row.floor == 0 ? "null" : JsonNumber(row.library / row.floor))
            << ", \"floor_measured\": " << JsonString(row.floorName)
            << ", \"target\": " << (row.target.empty() ? "null" : JsonString(row.target))
            << ", \"met\": " << (row.target.empty() ? "null" : (row.met ? "true" : "false")) << "}"
            << (i + 1 < rows.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
}

long UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        // Without the affinity mask this falls back to the online CPUs; sysconf returns -1 on
        // failure, which max turns into 1.
        return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    }
    return std::max(1, CPU_COUNT(&set));
}

std::string DescribeMachine() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        // 10 is the length of "model name". The first match is used and the loop stops, so the
        // other CPUs' entries are not read.
        if (line.compare(0, 10, "model name") == 0) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                model = line.substr(line.find_first_not_of(" \t", colon + 1));
            }
            break;
        }
    }
    utsname system{};
    std::string kernel = "unknown kernel";
    if (uname(&system) == 0) {
        kernel = std::string(system.sysname) + " " + system.release;
    }
    // These stay at zero if the load file cannot be read.
    double load[3] = {0, 0, 0};
    std::ifstream loadavg("/proc/loadavg");
    loadavg >> load[0] >> load[1] >> load[2];
    std::ostringstream text;
    text << model << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs (" << UsableCpus()
         << " usable), " << kernel << ", load average " << std::fixed << std::setprecision(2)
         << load[0] << " " << load[1] << " " << load[2];
    return text.str();
}

}  // namespace korvane_bench
