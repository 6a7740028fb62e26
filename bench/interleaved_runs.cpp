// Runs several commands in turn, run after run, and prints each one's median wall time and
// mean processor time: a change in the machine's load lands on all of them alike, where a
// tool that runs each command's runs in a row lets it land on one.
//
// usage: interleaved_runs RUNS WARMUP COMMAND...   (each COMMAND one argument, its words
//        separated by spaces, the program looked for in PATH; no shell)
// output: one line per command: its median wall seconds, the lower and upper quartiles, and
// the mean processor seconds (user + system) of the child.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct sample {
  double wall;
  double cpu;
};

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// One run with standard output going to /dev/null; false when it cannot be started.
bool run_once(const std::vector<std::string>& words, sample& out) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  timespec start{};
  timespec stop{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = 0;
  const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return false;
  clock_gettime(CLOCK_MONOTONIC, &stop);
  out.wall = seconds(stop) - seconds(start);
  out.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return true;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: interleaved_runs RUNS WARMUP COMMAND...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  std::vector<std::vector<std::string>> commands;
  for (int i = 3; i < argc; ++i) {
    std::istringstream words(argv[i]);
    std::vector<std::string> command;
    for (std::string w; words >> w;) command.push_back(w);
    commands.push_back(command);
  }
  if (runs < 1 || commands.empty()) return 2;
  std::vector<std::vector<sample>> samples(commands.size());
  for (int r = 0; r < warmup + runs; ++r) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      sample s{};
      if (!run_once(commands[c], s)) {
        std::fprintf(stderr, "cannot run %s\n", commands[c][0].c_str());
        return 1;
      }
      if (r >= warmup) samples[c].push_back(s);
    }
  }
  for (const std::vector<sample>& runs_of_command : samples) {
    std::vector<double> wall;
    double cpu = 0;
    for (const sample& s : runs_of_command) {
      wall.push_back(s.wall);
      cpu += s.cpu;
    }
    std::printf("%.6f %.6f %.6f %.6f\n", quantile(wall, 0.5), quantile(wall, 0.25),
                quantile(wall, 0.75), cpu / static_cast<double>(wall.size()));
  }
  return 0;
}
