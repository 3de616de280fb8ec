// Support for tests against a real sound server: a private PulseAudio daemon (started through
// scripts/pulse-daemon.sh, stopped when the test program ends), child processes that play tones,
// and a tone detector.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "test_support/tone_level.h"

namespace talvora::testing {

inline std::filesystem::path repository_root() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// Runs a shell command and answers its standard output (trailing line break removed).
inline std::string run_shell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  while (std::size_t count = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, count);
  const int result = pclose(pipe);
  if (status != nullptr) *status = result;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// One daemon per test program; PULSE_SERVER points at it while the program runs.
class PulseDaemon {
 public:
  static PulseDaemon& instance() {
    static PulseDaemon daemon;
    return daemon;
  }
  bool running() const { return running_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::string script() const { return (repository_root() / "scripts/pulse-daemon.sh").string(); }

  // pactl against the private daemon.
  std::string pactl(const std::string& arguments, int* status = nullptr) const {
    return run_shell("pactl " + arguments + " 2>&1", status);
  }
  // Loads a null sink; answers the module index.
  std::string load_sink(const std::string& name, const std::string& description) const {
    return pactl(
        "load-module module-null-sink sink_name=" + name +
        " rate=48000 channels=2 format=float32le \"sink_properties='device.description=\\\"" +
        description + "\\\"'\"");
  }

  ~PulseDaemon() {
    if (running_) run_shell("'" + script() + "' stop '" + folder_.string() + "'");
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

 private:
  PulseDaemon() {
    char pattern[] = "/tmp/talvora-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    int status = 0;
    const std::string line = run_shell(
        "'" + script() + "' start '" + folder_.string() + "' " + std::to_string(getpid()), &status);
    const std::string prefix = "PULSE_SERVER=";
    const auto at = line.rfind(prefix);
    if (status != 0 || at == std::string::npos) return;
    setenv("PULSE_SERVER", line.substr(at + prefix.size()).c_str(), 1);
    running_ = true;
  }

  std::filesystem::path folder_;
  bool running_ = false;
};

// A child process started with a chosen argv[0] (or a copied binary), killed when dropped.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Runs `program` with `arguments` (arguments[0] becomes argv[0]).
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    std::swap(pid_, other.pid_);
    return *this;
  }
  ~ChildProcess() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// A stereo 16-bit WAV tone file made by sox.
inline std::filesystem::path make_tone(const std::filesystem::path& folder, int hertz,
                                       double seconds, double amplitude = 0.5) {
  const auto path = folder / ("tone" + std::to_string(hertz) + ".wav");
  run_shell("sox -n -r 48000 -c 2 -b 16 '" + path.string() + "' synth " + std::to_string(seconds) +
            " sine " + std::to_string(hertz) + " vol " + std::to_string(amplitude));
  return path;
}

// Copies the PulseAudio player under another name (so its process is called that), and answers
// the arguments that make it play `wav` into `sink`.
inline std::filesystem::path player_named(const std::filesystem::path& folder,
                                          const std::string& name) {
  const auto path = folder / name;
  std::error_code ignored;
  std::filesystem::copy_file("/usr/bin/pacat", path,
                             std::filesystem::copy_options::overwrite_existing, ignored);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
  return path;
}

inline std::vector<std::string> play_arguments(const std::string& argv0, const std::string& sink,
                                               const std::filesystem::path& wav) {
  return {argv0,       "--playback", "--file-format=wav", "--device=" + sink, "--latency-msec=20",
          wav.string()};
}

// Amplitude of one frequency in the left channel of interleaved stereo (Goertzel).
inline double tone_amplitude(std::span<const float> interleaved, double hertz) {
  return test_support::tone_level(interleaved, hertz, 2);
}

// The median of tone_amplitude over 100 ms windows: robust against the odd gap in live audio.
inline double median_tone_amplitude(std::span<const float> interleaved, double hertz) {
  constexpr std::size_t kWindow = 4800 * 2;
  std::vector<double> amplitudes;
  for (std::size_t at = 0; at + kWindow <= interleaved.size(); at += kWindow) {
    amplitudes.push_back(tone_amplitude(interleaved.subspan(at, kWindow), hertz));
  }
  if (amplitudes.empty()) return 0.0;
  std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2,
                   amplitudes.end());
  return amplitudes[amplitudes.size() / 2];
}

// Records a sink's monitor for `seconds` with parec (float32 stereo 48 kHz).
inline std::vector<float> record_monitor(const std::string& sink, double seconds,
                                         const std::filesystem::path& folder) {
  const auto path = folder / ("record-" + sink + ".raw");
  run_shell("timeout " + std::to_string(seconds) + " parec -d '" + sink +
            ".monitor' --raw --format=float32le --rate=48000 --channels=2 --latency-msec=10 > '" +
            path.string() + "'");
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace talvora::testing
