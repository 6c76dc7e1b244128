#pragma once

// Helpers of the assistant's process tests and benchmark: running a program
// as a child process with its standard input, output and error on pipes, and
// encoding documents for the "expense" prompt.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivantelo::assistant::testing {

struct ProgramRun {
  std::string out;
  std::string err;
  bool exited = false;  // false: killed by a signal, or by the timeout
  int exit_status = -1;
  bool timed_out = false;
};

// Writes `input` to the child's standard input (stopping quietly if the child
// closes it early), then closes it, and collects both outputs until the child
// ends. A child still running after `timeout` is killed.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                      std::string_view input,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Standard Base64 with padding.
std::string Base64(std::span<const std::uint8_t> bytes);

}  // namespace brivantelo::assistant::testing
