// SPDX-License-Identifier: MIT
#include "Timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace korvane_run {

namespace {

// Turns the record of one run into a single SVG picture, with time running left to right and one
// row per step. The record's times become milliseconds since the run's start, the longest of them
// fixes the scale, and every mark then goes through the same conversion to pixels. Shapes are
// appended to one text stream, and SVG paints in document order, so the order of the blocks
// decides what covers what. A shared shape count, spent in that same order, limits the size of the
// result.
constexpr double left = 260;  // room for the row labels
constexpr double plotWidth = 900;
constexpr double top = 70;
constexpr double rowHeight = 22;
// At 22 pixels a row, 200 rows already make the plot 4400 pixels high.
constexpr std::size_t maxRows = 200;
// Counts recorded events, not SVG elements: a dose with its two lines and its text uses one.
constexpr std::size_t maxShapes = 20000;

// The x-ray, offset and processing colours are written out again in the legend of TimelineSvg, so
// a change here has to be made there too. Kinds without a case of their own share the light grey
// of the default.
const char* KindColour(StepKind kind) {
    switch (kind) {
        case StepKind::XRay:
            return "#f2a900";
        case StepKind::Offset:
            return "#4a6fa5";
        case StepKind::Dummy:
        case StepKind::DelayedDummy:
            return "#9aa5b1";
        case StepKind::Tempo:
        case StepKind::DelayedTempo:
            return "#c7d3dd";
        case StepKind::Processing:
        case StepKind::ProcessingImage:
            return "#3c9d5d";
        default:
            return "#bbbbbb";
    }
}

// One decimal place is a tenth of a pixel for coordinates, which keeps the file small. Axis labels
// use it too, so a time of 200 ms reads "200.0 ms".
std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// A step of 1, 2 or 5 times a power of ten that gives about eight ticks.
double TickStep(double span) {
    // For a span of 1020 ms, raw is 127.5 and power is 100; 1 × 100 is too small, 2 × 100 is
    // enough, so the step is 200 and the ticks run from 0 to 1000.
    const double raw = span / 8;
    // The lower bound keeps log10 away from zero, where the result would be minus infinity.
    const double power = std::pow(10.0, std::floor(std::log10(std::max(raw, 1e-3))));
    // The 10 covers a raw step above 5 times the power: 700 has the power 100 and gets a step of
    // 1000.
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    return 10 * power;
}

}  // namespace

// Works byte by byte, so the multi-byte characters of UTF-8 text pass through unchanged. Both
// kinds of quote are replaced as well, which makes the result usable inside an attribute value.
std::string EscapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // XML 1.0 does not allow most control characters even when escaped, so they are
                // dropped; line breaks go with them and the tab stays. Without the cast, UTF-8
                // bytes from 0x80 up would be negative where char is signed and would be dropped
                // too.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
                    out += c;
                }
        }
    }
    return out;
}

// Measures first and draws second: rows and span must be final before the first shape is written,
// because the header already needs the height and every x position needs the scale. Labels and the
// title go through EscapeXml, since they are free text inside the markup.
std::string TimelineSvg(const Record& record, const std::string& title) {
    const boost::xtime& origin = record.start;
    auto at = [&](const boost::xtime& t) { return MillisecondsSince(origin, t); };

    // The rows: the leaf steps that ran, in the order of the description.
    std::map<unsigned, std::size_t> rowOf;
    for (const auto& run : record.runs) {
        // The 0 is a placeholder until the map is complete. A step that ran many times still gets
        // one entry, and so one row.
        rowOf[run.step] = 0;
    }
    for (const auto& preparation : record.preparations) {
        rowOf[preparation.step] = 0;
    }
    std::vector<unsigned> rows;
    // The map iterates by ascending step number, so the order in which steps ran does not matter:
    // steps recorded as 7, 2, 5 get rows 2, 0 and 1.
    for (auto& entry : rowOf) {
        if (rows.size() >= maxRows) {
            break;
        }
        entry.second = rows.size();
        rows.push_back(entry.first);
    }

    // At least 1 ms, so that a run that ended at once does not lead to a division by zero in the
    // scale.
    double span = std::max(1.0, at(record.end));
    for (const auto& run : record.runs) {
        // A run that has not ended has no usable end time, so its start stands in for it.
        span = std::max(span, at(run.ended ? run.end : run.start));
    }
    for (const auto& p : record.preparations) {
        span = std::max(span, at(p.called));
    }
    // Leaves 2 % of room after the last event. With a last event at 1000 ms the span is 1020 ms
    // and the scale about 0.88 pixels per millisecond.
    span *= 1.02;
    const double scale = plotWidth / span;
    // Doses, marks, pauses, cancels and log entries do not widen the span, so later ones are held
    // at the right edge, x = 1160. Events before the start may reach 18 pixels left of the plot,
    // which is 2 % of its width.
    auto x = [&](double ms) { return left + std::clamp(ms, -0.02 * span, span) * scale; };
    const double doseBand = top - 30;
    // A record without any step still gets the height of one row, so the axis and the lines across
    // the plot have somewhere to go.
    const double plotBottom = top + rowHeight * double(std::max<std::size_t>(rows.size(), 1));
    // The space below the plot holds the tick labels and the two lines of the legend.
    const double height = plotBottom + 110;
    const double width = left + plotWidth + 40;

    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Number(width) << "\" height=\""
        << Number(height) << "\" viewBox=\"0 0 " << Number(width) << ' ' << Number(height)
        << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"10\" y=\"18\" font-size=\"14\" font-weight=\"bold\">" << EscapeXml(title)
        << "</text>\n";

    // Rows and their labels.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double y = top + rowHeight * double(r);
        // The step numbers in runs and preparations must exist in record.steps; this lookup and
        // the one for the colour of a run rely on it.
        const StepInfo& step = record.steps.at(rows[r]);
        if (r % 2 == 0) {
            svg << "<rect x=\"" << Number(left) << "\" y=\"" << Number(y) << "\" width=\""
                << Number(plotWidth) << "\" height=\"" << Number(rowHeight)
                << "\" fill=\"#f6f7f9\"/>\n";
        }
        svg << "<text x=\"" << Number(left - 8) << "\" y=\"" << Number(y + rowHeight * 0.68)
            << "\" text-anchor=\"end\">" << EscapeXml(step.label) << "</text>\n";
    }

    // Time axis.
    const double tick = TickStep(span);
    svg << "<g stroke=\"#888\" stroke-width=\"0.5\">\n";
    // Lines and labels take separate passes because each group sets its own stroke or text
    // attributes once for all its members.
    for (double t = 0; t <= span; t += tick) {
        svg << "<line x1=\"" << Number(x(t)) << "\" y1=\"" << Number(doseBand) << "\" x2=\""
            << Number(x(t)) << "\" y2=\"" << Number(plotBottom + 4)
            << "\" stroke-dasharray=\"2,3\"/>\n";
    }
    svg << "</g>\n<g text-anchor=\"middle\" fill=\"#444\">\n";
    for (double t = 0; t <= span; t += tick) {
        // The unit depends on the tick step, not on the single time, so one axis never mixes
        // units: with a step of 500 the second tick reads "1000.0 ms", with a step of 2000 it
        // reads "2.0 s".
        svg << "<text x=\"" << Number(x(t)) << "\" y=\"" << Number(plotBottom + 16) << "\">"
            << (tick >= 1000 ? Number(t / 1000) + " s" : Number(t) + " ms") << "</text>\n";
    }
    svg << "</g>\n";

    std::size_t shapes = 0;
    // Dose changes: requested (red) and delivered (green), across every row.
    for (const auto& dose : record.doses) {
        // Once the limit is passed the count stays above it, so the later loops draw nothing more
        // and the note in the legend appears. Exactly maxShapes events still count as complete.
        if (++shapes > maxShapes) {
            break;
        }
        const double xr = x(at(dose.requested));
        svg << "<line x1=\"" << Number(xr) << "\" y1=\"" << Number(doseBand) << "\" x2=\""
            << Number(xr) << "\" y2=\"" << Number(plotBottom) << "\" stroke=\"#d62728\" "
            << "stroke-width=\"1.2\" stroke-dasharray=\"5,3\"/>\n";
        // The stream keeps up to six significant digits; Number would turn a dose of 0.04 into
        // 0.0.
        std::ostringstream doseText;
        doseText << dose.dose << " µGy";
        svg << "<text x=\"" << Number(xr + 3) << "\" y=\"" << Number(doseBand + 10)
            << "\" fill=\"#d62728\">" << EscapeXml(doseText.str()) << "</text>\n";
        // A dose that was requested but not delivered has no ready time and shows its red line
        // alone. The green line starts lower so that it does not cross the dose text.
        if (dose.ready) {
            const double xg = x(at(*dose.ready));
            svg << "<line x1=\"" << Number(xg) << "\" y1=\"" << Number(doseBand + 14) << "\" x2=\""
                << Number(xg) << "\" y2=\"" << Number(plotBottom) << "\" stroke=\"#2ca02c\" "
                << "stroke-width=\"1\" stroke-dasharray=\"2,2\"/>\n";
        }
    }

    // Step runs, with the grid time of their slot.
    for (const auto& run : record.runs) {
        auto row = rowOf.find(run.step);
        if (row == rowOf.end() || row->second >= rows.size() || ++shapes > maxShapes) {
            continue;
        }
        const double y = top + rowHeight * double(row->second);
        const double x0 = x(at(run.start));
        // The minimum width of 1.5 pixels keeps very short runs visible. It also gives an
        // unfinished run, which has no length here, a small box; its dashed outline tells it
        // apart.
        const double x1 = std::max(x0 + 1.5, x(at(run.ended ? run.end : run.start)));
        svg << "<rect x=\"" << Number(x0) << "\" y=\"" << Number(y + 5) << "\" width=\""
            << Number(x1 - x0) << "\" height=\"" << Number(rowHeight - 10) << "\" fill=\""
            << KindColour(record.steps.at(run.step).kind) << "\" stroke=\"#333\" "
            << "stroke-width=\"0.4\"" << (run.ended ? "" : " stroke-dasharray=\"1,1\"") << "/>\n";
        if (run.gridTime) {
            const double xt = x(at(*run.gridTime));
            svg << "<line x1=\"" << Number(xt) << "\" y1=\"" << Number(y + 1) << "\" x2=\""
                << Number(xt) << "\" y2=\"" << Number(y + rowHeight - 1)
                << "\" stroke=\"#000\" stroke-width=\"1.2\"/>\n";
            // The limit is in pixels, so the delay it hides grows with the span: about 0.57 ms at
            // 1020 ms, ten times that at 10200 ms.
            if (std::fabs(x0 - xt) > 0.5) {
                svg << "<line x1=\"" << Number(xt) << "\" y1=\"" << Number(y + rowHeight / 2)
                    << "\" x2=\"" << Number(x0) << "\" y2=\"" << Number(y + rowHeight / 2)
                    << "\" stroke=\"#000\" stroke-width=\"0.6\"/>\n";
            }
        }
    }

    // Preparations: the deadline (open circle) and the call (filled diamond).
    for (const auto& preparation : record.preparations) {
        auto row = rowOf.find(preparation.step);
        if (row == rowOf.end() || row->second >= rows.size() || ++shapes > maxShapes) {
            continue;
        }
        const double y = top + rowHeight * double(row->second) + rowHeight / 2;
        const double xc = x(at(preparation.called));
        // Without a deadline there is just the diamond of the call. The line between the two shows
        // how far apart they were, whichever came first.
        if (preparation.deadline) {
            const double xd = x(at(*preparation.deadline));
            svg << "<line x1=\"" << Number(xd) << "\" y1=\"" << Number(y) << "\" x2=\""
                << Number(xc) << "\" y2=\"" << Number(y) << "\" stroke=\"#7b2cbf\"/>\n";
        }
        // The path starts at the top corner, 5 pixels above the middle of the row, and its
        // relative moves keep the diamond centred on the call.
        svg << "<path d=\"M" << Number(xc) << ' ' << Number(y - 5) << " l4 5 l-4 5 l-4 -5 z\" "
            << "fill=\"#7b2cbf\"/>\n";
        if (preparation.deadline) {
            // Drawn over the call, which usually follows within a millisecond.
            svg << "<circle cx=\"" << Number(x(at(*preparation.deadline))) << "\" cy=\""
                << Number(y)
                << "\" r=\"4\" fill=\"none\" stroke=\"#3b0a6e\" stroke-width=\"1.2\"/>\n";
        }
    }

    // Processing marks.
    for (const auto& mark : record.marks) {
        if (++shapes > maxShapes) {
            break;
        }
        const double xm = x(at(mark.at));
        // Starts at the first row and not in the dose band, which leaves the dose texts readable.
        svg << "<line x1=\"" << Number(xm) << "\" y1=\"" << Number(top) << "\" x2=\"" << Number(xm)
            << "\" y2=\"" << Number(plotBottom) << "\" stroke=\"#3c9d5d\" stroke-width=\"0.8\"/>\n";
    }

    // The host's Cancel (solid) and the library's error lines (dotted), across every row,
    // labelled on the side where the label fits.
    auto label = [&](double at, double y, const std::string& text) {
        // The parameter is a pixel position and hides the outer function of the same name. Past
        // the middle of the plot, x = 710, the text ends at the line instead of starting there, so
        // it grows towards the inside.
        const bool right = at > left + plotWidth / 2;
        svg << "<text x=\"" << Number(right ? at - 3 : at + 3) << "\" y=\"" << Number(y)
            << "\" text-anchor=\"" << (right ? "end" : "start") << "\" fill=\"#b00020\">"
            << EscapeXml(text) << "</text>\n";
    };
    // The host's pauses: a grey band across every row, from Pause to Continue.
    for (const auto& pause : record.pauses) {
        if (++shapes > maxShapes) {
            break;
        }
        const double x0 = x(at(pause.start));
        // The length is added in milliseconds before the conversion, so a pause that outlasts the
        // span is cut at the right edge.
        const double x1 = x(at(pause.start) + pause.lengthMs);
        svg << "<rect x=\"" << Number(x0) << "\" y=\"" << Number(doseBand) << "\" width=\""
            << Number(std::max(1.0, x1 - x0)) << "\" height=\"" << Number(plotBottom - doseBand)
            << "\" fill=\"#555\" fill-opacity=\"0.15\"/>\n";
        // Pause, Cancel and error texts sit at different heights, 34, 10 and 22 pixels below the
        // top of the band, so that events close in time do not print over each other.
        svg << "<text x=\"" << Number(x0 + 3) << "\" y=\"" << Number(doseBand + 34)
            << "\" fill=\"#333\">Pause</text>\n";
    }
    for (const auto& cancel : record.cancels) {
        if (++shapes > maxShapes) {
            break;
        }
        const double xc = x(at(cancel));
        svg << "<line x1=\"" << Number(xc) << "\" y1=\"" << Number(doseBand) << "\" x2=\""
            << Number(xc) << "\" y2=\"" << Number(plotBottom) << "\" stroke=\"#b00020\" "
            << "stroke-width=\"2\"/>\n";
        label(xc, doseBand + 10, "Cancel");
    }
    for (const auto& entry : record.log) {
        // Searching backwards from position 0 can match just at the beginning, so this is a prefix
        // test. It comes before the count, so other log entries use up none of the shape limit.
        if (entry.text.rfind("[E] ", 0) != 0 || ++shapes > maxShapes) {
            continue;
        }
        const double xe = x(at(entry.at));
        svg << "<line x1=\"" << Number(xe) << "\" y1=\"" << Number(doseBand) << "\" x2=\""
            << Number(xe) << "\" y2=\"" << Number(plotBottom) << "\" stroke=\"#b00020\" "
            << "stroke-width=\"1\" stroke-dasharray=\"1,2\"/>\n";
        // Cuts off the four characters of the prefix tested above.
        label(xe, doseBand + 22, entry.text.substr(4));
    }

    // Legend.
    const double ly = plotBottom + 40;
    // Positions are fixed offsets from the left edge of the plot, chosen to fit these texts; a
    // longer text means moving the entries after it. Colours and dash patterns repeat those of the
    // drawing code above.
    svg << "<g font-size=\"11\">\n"
        << "<rect x=\"" << Number(left) << "\" y=\"" << Number(ly - 8)
        << "\" width=\"14\" height=\"10\" fill=\"#f2a900\" stroke=\"#333\" stroke-width=\"0.4\"/>"
        << "<text x=\"" << Number(left + 18) << "\" y=\"" << Number(ly) << "\">x-ray frame</text>\n"
        << "<rect x=\"" << Number(left + 100) << "\" y=\"" << Number(ly - 8)
        << "\" width=\"14\" height=\"10\" fill=\"#4a6fa5\" stroke=\"#333\" stroke-width=\"0.4\"/>"
        << "<text x=\"" << Number(left + 118) << "\" y=\"" << Number(ly)
        << "\">offset frame</text>\n"
        << "<rect x=\"" << Number(left + 205) << "\" y=\"" << Number(ly - 8)
        << "\" width=\"14\" height=\"10\" fill=\"#3c9d5d\" stroke=\"#333\" stroke-width=\"0.4\"/>"
        << "<text x=\"" << Number(left + 223) << "\" y=\"" << Number(ly) << "\">processing</text>\n"
        << "<line x1=\"" << Number(left + 305) << "\" y1=\"" << Number(ly - 10) << "\" x2=\""
        << Number(left + 305) << "\" y2=\"" << Number(ly + 2)
        << "\" stroke=\"#000\" stroke-width=\"1.2\"/>"
        << "<text x=\"" << Number(left + 311) << "\" y=\"" << Number(ly)
        << "\">grid time (line to the actual start)</text>\n"
        << "<circle cx=\"" << Number(left + 530) << "\" cy=\"" << Number(ly - 4)
        << "\" r=\"4\" fill=\"none\" stroke=\"#3b0a6e\" stroke-width=\"1.2\"/>"
        << "<path d=\"M" << Number(left + 548) << ' ' << Number(ly - 9)
        << " l4 5 l-4 5 l-4 -5 z\" fill=\"#7b2cbf\"/>"
        << "<text x=\"" << Number(left + 556) << "\" y=\"" << Number(ly)
        << "\">preparation deadline and call</text>\n"
        << "<line x1=\"" << Number(left) << "\" y1=\"" << Number(ly + 18) << "\" x2=\""
        << Number(left + 14) << "\" y2=\"" << Number(ly + 18)
        << "\" stroke=\"#d62728\" stroke-width=\"1.2\" stroke-dasharray=\"5,3\"/>"
        << "<text x=\"" << Number(left + 18) << "\" y=\"" << Number(ly + 22)
        << "\">dose requested</text>\n"
        << "<line x1=\"" << Number(left + 120) << "\" y1=\"" << Number(ly + 18) << "\" x2=\""
        << Number(left + 134) << "\" y2=\"" << Number(ly + 18)
        << "\" stroke=\"#2ca02c\" stroke-width=\"1\" stroke-dasharray=\"2,2\"/>"
        << "<text x=\"" << Number(left + 138) << "\" y=\"" << Number(ly + 22)
        << "\">dose delivered (Resume)</text>\n";
    // Tells the reader that something was left out, whether the shape limit or the row limit was
    // the reason.
    if (shapes > maxShapes || rowOf.size() > rows.size()) {
        svg << "<text x=\"" << Number(left + 320) << "\" y=\"" << Number(ly + 22)
            << "\" fill=\"#d62728\">(picture truncated: too many events)</text>\n";
    }
    svg << "</g>\n</svg>\n";
    return svg.str();
}

}  // namespace korvane_run
