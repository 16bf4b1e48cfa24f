// Command line of the runner and the checks of the values it passes to the filter.
#pragma once

#include <set>
#include <string>

namespace runner {

struct Options {
  std::string input, output, trace, mode, configs, library;
  bool haveMode = false, haveConfigs = false, quiet = false, drawBoxes = false;
  long long rotation = 0, startMs = 1000, maxFrames = -1;
  std::set<long long> slowFrames;  // frames made kSlowFrameMs slower through the host clock
};

constexpr long long kSlowFrameMs = 40;

// The --help text.
extern const char kUsage[];

// Parses argv into o (library preset by the caller). Returns 0 when parsed, -1 for --help, 2 on a
// usage error; error then holds a one-line reason. --configs @FILE is read here.
int parseOptions(int argc, char** argv, Options& o, std::string& error);

// Checks a "mode" value: an integer from 0 to 8 written in decimal digits.
bool checkMode(const std::string& text, std::string& error);

// Checks a "configs" value: a JSON object whose members are the filter's tuning keys (in any letter
// case, each at most once) with numbers in their useful ranges.
bool checkConfigs(const std::string& text, std::string& error);

}  // namespace runner
