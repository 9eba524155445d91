// Checks for the numbers on the emulators' command lines. A value that does
// not parse, is negative, overflows or is not finite is refused with a
// message instead of turning a limit off unnoticed.
#pragma once
#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"

namespace zemu {

// A count: decimal, or hexadecimal with 0x; no sign, no overflow.
inline bool parse_count(const std::string& s, u64& out) {
  if (s.empty() || !std::isxdigit(static_cast<unsigned char>(s[0])))
    return false;
  char* end;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end)
    return false;
  out = v;
  return true;
}

// A count from min to max.
inline CLI::Validator count_in(u64 min, u64 max = ~u64(0)) {
  return CLI::Validator(
      [min, max](std::string& s) {
        u64 v;
        if (parse_count(s, v) && v >= min && v <= max)
          return std::string();
        return max == ~u64(0) ? "needs a whole number of at least " + std::to_string(min)
                              : "needs a whole number from " + std::to_string(min) + " to " + std::to_string(max);
      },
      "");
}

// A finite number from 0 to max.
inline CLI::Validator seconds_up_to(double max) {
  return CLI::Validator(
      [max](std::string& s) {
        char* end;
        double d = std::strtod(s.c_str(), &end);
        return !s.empty() && !*end && std::isfinite(d) && d >= 0 && d <= max
                   ? std::string()
                   : "needs a number of seconds from 0 to " + std::to_string(u64(max));
      },
      "");
}

// Parses the command line of program `prog`. Returns -1 to go on, or the exit
// status: 0 after --help, 1 after a message for a bad command line.
inline int parse_command_line(CLI::App& app, int argc, char** argv, const char* prog) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\nrun %s --help for the options\n", prog, e.what(), prog);
    return 1;
  }
  return -1;
}

}  // namespace zemu
