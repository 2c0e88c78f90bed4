// SPDX-License-Identifier: MIT
// korvane-seq-run DESCRIPTION.json [--out DIR] [--force] [--dry-run] [--width W --height H]
//                 [--seed S] [--progress=json] [--paused]
#include <cstdio>

#include <CLI/CLI.hpp>

#include "ControlInput.h"
#include "Messages.h"
#include "Runner.h"

namespace {

// Reads the command line into run options, hands them to RunProgram and returns its exit code.
// Errors are reported in the style the user asked for, plain or JSON, even when parsing failed and
// the options cannot be relied on; the raw arguments are searched for that choice. main blocks the
// control signals before anything else and turns exceptions that escape Run into a failed result.
const char* Examples() {
    return "Examples:\n"
           "  korvane-seq-run examples/sequences/full-calibration.json --dry-run\n"
           "  korvane-seq-run offset-calibration.json --out maps --width 1024 --height 1024\n";
}

// Whether --progress=json was asked for, looked up before the command line is parsed, so
// that an error of the command line itself comes as JSON too.
bool JsonAskedFor(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Both spellings the parser accepts are matched, "--progress=json" as one argument and
        // "--progress json" as two; `i + 1 < argc` keeps the look ahead inside the array.
        if (arg == "--progress=json" ||
            (arg == "--progress" && i + 1 < argc && std::string(argv[i + 1]) == "json")) {
            return true;
        }
    }
    return false;
}

// Joins the arguments, program name included, with single spaces and without quotes: "run", "a b"
// becomes "run a b".
std::string CommandLine(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        line += (i ? " " : "") + std::string(argv[i]);
    }
    return line;
}

// The options are bound by reference to fields of `options`, which the parser fills in app.parse.
// Everything has to be registered before that call, and `options` and `progress` have to outlive
// it.
int Run(int argc, char** argv) {
    korvane_run::RunOptions options;
    options.commandLine = CommandLine(argc, argv);
    CLI::App app{
        "Runs a korvane-seq sequence tree, described in a JSON file, against a simulated "
        "flat-panel detector and x-ray generator, and writes the calibration maps, a "
        "timeline picture and a report."};
    app.set_version_flag("--version", std::string("korvane-seq-run ") + korvane_run::ToolVersion() +
                                          "\nkorvane-seq library " + korvane_run::LibraryVersion());
    app.footer(std::string("\n") + korvane_run::ExitCodeHelp() + "\n" + Examples());
    app.add_option("description", options.description,
                   "the description of the run (a JSON file; - reads standard input)")
        ->required()
        ->type_name("FILE");
    app.add_option("--out", options.out,
                   "folder for the maps, timeline.svg and report.json (created when missing; "
                   "default: write nothing)")
        ->type_name("DIR");
    app.add_flag("--force", options.force,
                 "replace the outputs that an earlier run's report.json in the --out folder "
                 "lists");
    app.add_flag("--paused", options.startPaused,
                 "start paused: the first step waits for SIGUSR2 (or the p key)");
    app.add_flag("--dry-run", options.dryRun,
                 "print the tree, its steps and its estimated time; run nothing");
    app.add_option("--width", options.width,
                   "frame width, 1 to 65535 (default: the description's, else 64)")
        ->type_name("PIXELS");
    app.add_option("--height", options.height,
                   "frame height, 1 to 65535 (default: the description's, else 64)")
        ->type_name("PIXELS");
    app.add_option("--seed", options.seed,
                   "seed of the simulated panel and its noise (default: the description's, "
                   "else 1)")
        ->type_name("INTEGER");
    // Taken as text first and turned into the progressJson flag only after a successful parse.
    std::string progress;
    app.add_option("--progress", progress,
                   "json: standard error as one JSON object per line (progress, messages, "
                   "and a result event last; default: a bar on a terminal, plain lines "
                   "otherwise)")
        ->type_name("STYLE")
        ->check(CLI::IsMember({"json", "auto"}));
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // have to stand before the general one. Otherwise --help would be reported as an invalid
    // command line.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        // `progress` may not have been set when parsing stopped, so the style is taken from the
        // raw arguments.
        korvane_run::Messages say(stderr, JsonAskedFor(argc, argv));
        say.Error(error.what());
        if (say.Json()) {
            // In JSON style the result event comes last, after the error; in plain style a hint at
            // --help takes its place.
            say.Result({"refused", korvane_run::ExitInvalid, "", {}});
        } else {
            std::fprintf(stderr, "Run with --help for more information.\n");
        }
        return korvane_run::ExitInvalid;
    }
    // "auto" and a missing option both leave this false.
    options.progressJson = progress == "json";
    return korvane_run::RunProgram(options, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // A SIGUSR1 or SIGUSR2 from now on waits for the run instead of ending the program.
    korvane_run::BlockControlSignals(false);
    // An error that nothing below handled is reported, not left to std::terminate.
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        // The options were local to Run and are gone by now, so the style is looked up in the
        // arguments once more.
        korvane_run::Messages say(stderr, JsonAskedFor(argc, argv));
        say.Error(error.what());
        say.Result({"failed", korvane_run::ExitFailed, "", {}});
        return korvane_run::ExitFailed;
    }
}
