// SPDX-License-Identifier: MIT
// korvane-seq-run DESCRIPTION.json [--out DIR] [--dry-run] [--width W --height H] [--seed S]
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "Runner.h"

namespace {

int Run(int argc, char** argv) {
    korvane_run::RunOptions options;
    CLI::App app{
        "Runs a korvane-seq sequence tree, described in a JSON file, against a simulated "
        "flat-panel detector and x-ray generator, and writes the calibration maps, a "
        "timeline picture and a report."};
    app.add_option("description", options.description, "the description of the run (JSON)")
        ->required();
    app.add_option("--out", options.out, "folder for the maps, timeline.svg and report.json");
    app.add_flag("--dry-run", options.dryRun,
                 "print the tree, its steps and its estimated time; run nothing");
    app.add_option("--width", options.width, "frame width in pixels (overrides the description)");
    app.add_option("--height", options.height,
                   "frame height in pixels (overrides the description)");
    app.add_option("--seed", options.seed, "seed of the simulated panel and its noise");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return korvane_run::ExitInvalid;
    }
    return korvane_run::RunProgram(options, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // An error that nothing below handled is reported, not left to std::terminate.
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvane-seq-run: %s\n", error.what());
        return korvane_run::ExitFailed;
    }
}
