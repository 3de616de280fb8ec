// Real audio on Linux: two talvora-cli sessions through a loopback talvora-relay on a private
// PulseAudio daemon. A process named "rekordbox" plays a click every second into a sink of its
// own; the bench records that sink's monitor and the partner's output sink's monitor in one
// client and reports the delay from each click leaving the process to it reaching the partner's
// sink, and the CPU of both sessions over the run.
//
//   linux_audio_bench [SECONDS] [--windows-partner <talvora-cli.exe>]   (default 60 s)
//
// With --windows-partner the run is repeated with the partner's session played by the Windows
// build's console under Wine (its render through Wine's PulseAudio driver), for comparison: the
// Windows partner's figures include Wine's own cost (its wineserver is reported apart).
//
//   linux_audio_bench --partner-ppm PPM[,PPM...] [--settle S] [--measure S]   (20 s, 40 s)
//                     [--realtime-daemon] [--keep-cpus-awake]
//
// A partner whose clock is off: one session only, fed through the relay by a DriftingPartner
// (no capture; the click track in the link's Opus frames, paced PPM off the machine's clock).
// Each click is timed from the moment the partner made it to its onset at the session's sink;
// after S seconds of settling the run reports, over the measured seconds, the delay's median,
// min, max and spread, the silences (missing clicks, the playout's dry runs, concealed frames),
// the playout's target over time, and the load average. One run per PPM. --realtime-daemon puts
// the private PulseAudio daemon's threads, its main thread included, on SCHED_FIFO 10.
// --keep-cpus-awake keeps the CPUs from idling (bench::IdlePollers): on this VM an idle CPU comes
// back late now and then, which no real machine does.
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../audio-probe/tests/two_session_rig.h"
#include "drifting_partner.h"
#include "linux_machine.h"
#include "test_support/process_cpu.h"

namespace {

using namespace std::chrono_literals;
namespace testing = talvora::testing;

constexpr int kRate = 48000;

// A 16-bit stereo WAV: a 5 ms 3 kHz burst at the start of every second, silence otherwise.
void write_click_track(const std::filesystem::path& path, int seconds) {
  const std::uint32_t frames = static_cast<std::uint32_t>(seconds) * kRate;
  std::vector<std::int16_t> samples(frames * 2, 0);
  for (int second = 0; second < seconds; ++second) {
    for (int i = 0; i < 240; ++i) {
      const auto value =
          static_cast<std::int16_t>(0.8 * 32767 * std::sin(2 * M_PI * 3000.0 * i / kRate));
      samples[(second * kRate + i) * 2] = value;
      samples[(second * kRate + i) * 2 + 1] = value;
    }
  }
  std::ofstream file(path, std::ios::binary);
  const auto put32 = [&](std::uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
  const auto put16 = [&](std::uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t bytes = frames * 4;
  file.write("RIFF", 4);
  put32(36 + bytes);
  file.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(2);
  put32(kRate);
  put32(kRate * 4);
  put16(4);
  put16(16);
  file.write("data", 4);
  put32(bytes);
  file.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// A stretch of digital silence at a sink: when it started and how long it lasted (seconds).
struct Silence {
  double at = 0;
  double length = 0;
};

// Records sink monitors in one client and keeps the times at which clicks start in each, and the
// stretches of silence of a millisecond or more (meaningful where something always sounds).
class ClickRecorder {
 public:
  explicit ClickRecorder(const std::vector<std::string>& sinks)
      : onsets_(sinks.size()), silences_(sinks.size()), channels_(sinks.size()) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "click recorder");
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_wait(loop_);
    }
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2};
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      channels_[i] = Channel{this, i, nullptr, false, 0.0, 0};
      pa_stream* stream = pa_stream_new(context_, "click monitor", &format, nullptr);
      pa_stream_set_read_callback(stream, on_read, &channels_[i]);
      pa_buffer_attr attributes{};
      attributes.maxlength = static_cast<std::uint32_t>(-1);
      attributes.fragsize =
          static_cast<std::uint32_t>(pa_usec_to_bytes(5 * PA_USEC_PER_MSEC, &format));
      pa_stream_connect_record(
          stream, (sinks[i] + ".monitor").c_str(), &attributes,
          static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE));
      channels_[i].stream = stream;
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~ClickRecorder() {
    pa_threaded_mainloop_lock(loop_);
    for (auto& channel : channels_) {
      pa_stream_disconnect(channel.stream);
      pa_stream_unref(channel.stream);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  std::vector<double> onsets(std::size_t index) {
    std::lock_guard lock(mutex_);
    return onsets_[index];
  }
  // Frames missing from the recording itself (all monitors together).
  std::uint64_t hole_frames() const { return hole_frames_.load(); }
  std::vector<Silence> silences(std::size_t index) {
    std::lock_guard lock(mutex_);
    return silences_[index];
  }

 private:
  struct Channel {
    ClickRecorder* owner;
    std::size_t index;
    pa_stream* stream;
    bool in_click;
    double quiet_since;
    std::size_t silent_frames;  // in a row, up to the latest
  };

  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* channel = static_cast<Channel*>(userdata);
    // The first frame waiting to be read was captured `latency` ago (the source's own buffering
    // included), so both monitors are put on one time line whatever their buffer sizes.
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) != 0) latency = 0;
    double at = talvora::bench::monotonic_seconds() -
                (negative ? -1.0 : 1.0) * static_cast<double>(latency) * 1e-6;
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      const std::size_t frames = bytes / 8;
      const auto* samples = static_cast<const float*>(data);
      // A hole: audio the server dropped before this client read it, not silence at the sink.
      if (samples == nullptr) channel->owner->hole_frames_.fetch_add(frames);
      for (std::size_t i = 0; i < frames; ++i, at += 1.0 / kRate) {
        const bool loud = samples != nullptr && std::fabs(samples[2 * i]) > 0.2f;
        if (loud && !channel->in_click) {
          channel->in_click = true;
          std::lock_guard lock(channel->owner->mutex_);
          channel->owner->onsets_[channel->index].push_back(at);
        }
        if (loud) channel->quiet_since = at;
        if (channel->in_click && at - channel->quiet_since > 0.1) channel->in_click = false;
        // Any tone crosses zero in a sample or two; a millisecond of nothing is a gap.
        const bool silent = samples == nullptr || std::fabs(samples[2 * i]) < 0.002f;
        if (silent) {
          ++channel->silent_frames;
        } else {
          if (channel->silent_frames >= kRate / 1000) {
            const double length = static_cast<double>(channel->silent_frames) / kRate;
            std::lock_guard lock(channel->owner->mutex_);
            channel->owner->silences_[channel->index].push_back({at - length, length});
          }
          channel->silent_frames = 0;
        }
      }
      pa_stream_drop(stream);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::mutex mutex_;
  std::vector<std::vector<double>> onsets_;
  std::vector<std::vector<Silence>> silences_;
  std::atomic<std::uint64_t> hole_frames_{0};
  std::vector<Channel> channels_;
};

// Per-thread run time and times scheduled, from /proc/<pid>/task/*/schedstat, keyed by thread id.
struct ThreadSample {
  std::string name;
  double run_seconds = 0;
  unsigned long long scheduled = 0;
};

std::map<int, ThreadSample> sample_threads(pid_t pid) {
  std::map<int, ThreadSample> threads;
  std::error_code ignored;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(tasks, ignored);
       it != std::filesystem::directory_iterator(); ++it) {
    ThreadSample sample;
    std::getline(std::ifstream(it->path() / "comm"), sample.name);
    unsigned long long run = 0, wait = 0;
    std::ifstream(it->path() / "schedstat") >> run >> wait >> sample.scheduled;
    sample.run_seconds = static_cast<double>(run) * 1e-9;
    threads[std::stoi(it->path().filename().string())] = sample;
  }
  return threads;
}

// One line per thread that ran during the measurement: CPU share and wake-ups per 10 ms.
void print_threads(const char* session, const std::map<int, ThreadSample>& before,
                   const std::map<int, ThreadSample>& after, double wall) {
  for (const auto& [id, end] : after) {
    const auto start = before.find(id);
    const ThreadSample begin = start != before.end() ? start->second : ThreadSample{};
    const double run = end.run_seconds - begin.run_seconds;
    const auto scheduled = end.scheduled - begin.scheduled;
    if (scheduled == 0) continue;
    std::printf("    %-7s %-16s %5.2f %% CPU, %5.2f wake-ups per 10 ms, %5.1f us per wake-up\n",
                session, end.name.c_str(), 100.0 * run / wall,
                static_cast<double>(scheduled) / (wall * 100.0),
                1e6 * run / static_cast<double>(scheduled));
  }
}

// The server's view of the sessions' streams: buffer and device latency of each capture
// (source output) and render (sink input) stream, from pactl.
void print_server_latencies(testing::PulseDaemon& daemon) {
  for (const char* kind : {"sink-inputs", "source-outputs"}) {
    const std::string listing = daemon.pactl(std::string("list ") + kind);
    std::istringstream lines(listing);
    std::string line, client, latency;
    const auto flush = [&] {
      if (!latency.empty() && client.find("Talvora") != std::string::npos) {
        std::printf("    %-14s %-26s %s\n", kind, client.c_str(), latency.c_str());
      }
      client.clear();
      latency.clear();
    };
    while (std::getline(lines, line)) {
      const auto text = line.find_first_not_of(" \t");
      if (text == std::string::npos) continue;
      line = line.substr(text);
      if (line.rfind("Sink Input #", 0) == 0 || line.rfind("Source Output #", 0) == 0) flush();
      if (line.rfind("application.name = ", 0) == 0) client = line.substr(19);
      if (line.rfind("Buffer Latency:", 0) == 0) latency = line;
      if (line.rfind("Sink Latency:", 0) == 0 || line.rfind("Source Latency:", 0) == 0) {
        latency += ", " + line;
      }
    }
    flush();
  }
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

struct Partner {
  const char* label;
  std::vector<std::string> command;  // empty: the Linux console of this build tree
};

// The pids of every running wineserver (Wine's own per-prefix server process).
std::vector<pid_t> wineserver_pids() {
  std::vector<pid_t> pids;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator("/proc", ignored);
       it != std::filesystem::directory_iterator(); ++it) {
    std::string name;
    std::getline(std::ifstream(it->path() / "comm"), name);
    if (name.rfind("wineserver", 0) == 0) pids.push_back(std::stoi(it->path().filename().string()));
  }
  return pids;
}

double cpu_seconds_of(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) total += talvora::test_support::cpu_seconds(pid);
  return total;
}

// One measured run: the dj session on this build, the partner as given. False on a set-up failure.
bool run_pair(testing::PulseDaemon& daemon, const std::filesystem::path& clicks, int seconds,
              const Partner& partner_kind) {
  const auto folder = daemon.folder();
  std::printf("== %s partner\n", partner_kind.label);
  testing::RelayProcess relay(folder);
  constexpr std::uint32_t kRoom = 99;
  if (relay.port() == 0 || !relay.open_room(kRoom)) {
    std::fprintf(stderr, "linux_audio_bench: the relay did not start or open the room\n");
    return false;
  }
  // Both sessions capture the one rekordbox process; the partner plays on the controller sink.
  const auto player = testing::player_named(folder, "rekordbox.exe");
  testing::ChildProcess rekordbox(
      player.string(), testing::play_arguments("rekordbox.exe", "fallback_null", clicks));
  std::this_thread::sleep_for(2s);  // its sink settles at the stream's latency
  auto partner =
      partner_kind.command.empty()
          ? std::make_unique<testing::CliSession>(folder, "partner")
          : std::make_unique<testing::CliSession>(folder, "partner", partner_kind.command);
  testing::CliSession dj(folder, "dj");
  for (auto* session : {partner.get(), &dj}) {
    const auto reply = session->call(
        "start_b2b",
        {{"relay", relay.address()},
         {"room", kRoom},
         {"device", session == partner.get() ? "DDJ-FLX4 Speakers" : "HDMI Digital Output"}});
    if (!reply.contains("ok")) {
      std::fprintf(stderr, "linux_audio_bench: start_b2b failed: %s\n", reply.dump().c_str());
      return false;
    }
  }
  std::this_thread::sleep_for(2s);  // both joined, streams settled

  ClickRecorder recorder({"fallback_null", "ddj_flx4"});
  const auto wineservers = wineserver_pids();
  const double cpu_wineserver = cpu_seconds_of(wineservers);
  const double cpu_partner = talvora::test_support::cpu_seconds(partner->pid());
  const double cpu_dj = talvora::test_support::cpu_seconds(dj.pid());
  const auto threads_partner = sample_threads(partner->pid());
  const auto threads_dj = sample_threads(dj.pid());
  const auto started = std::chrono::steady_clock::now();
  // The partner's playout each second (its diagnostics): when its target grew and it ran dry.
  std::string playout_timeline;
  double last_target_ms = -1;
  std::uint64_t last_dry_runs = 0;
  for (int second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_until(started + std::chrono::seconds(second));
    const auto render = partner->call("diagnostics")["ok"]["render"];
    const double target_ms = render.value("target_ms", 0.0);
    const auto dry_runs = render.value("dry_runs", std::uint64_t{0});
    if (target_ms != last_target_ms || dry_runs != last_dry_runs) {
      char entry[64];
      std::snprintf(entry, sizeof entry, " %d s: %.1f ms/%llu", second, target_ms,
                    static_cast<unsigned long long>(dry_runs));
      playout_timeline += entry;
      last_target_ms = target_ms;
      last_dry_runs = dry_runs;
    }
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double used_partner = talvora::test_support::cpu_seconds(partner->pid()) - cpu_partner;
  const double used_dj = talvora::test_support::cpu_seconds(dj.pid()) - cpu_dj;
  const double used_wineserver = cpu_seconds_of(wineservers) - cpu_wineserver;
  const auto threads_partner_after = sample_threads(partner->pid());
  const auto threads_dj_after = sample_threads(dj.pid());
  const auto stats = partner->call("get_stats")["ok"];
  const auto sent = recorder.onsets(0);
  const auto heard = recorder.onsets(1);
  std::vector<double> delays;
  for (double at : sent) {
    const auto next = std::lower_bound(heard.begin(), heard.end(), at);
    if (next != heard.end() && *next - at < 0.9) delays.push_back((*next - at) * 1000.0);
  }
  std::printf("linux_audio_bench: %d s, %zu clicks sent, %zu matched at the partner's sink\n",
              seconds, sent.size(), delays.size());
  std::printf(
      "  process -> partner sink delay: median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms\n",
      percentile(delays, 0.5), percentile(delays, 0.95), percentile(delays, 0.0),
      percentile(delays, 1.0));
  // Nothing between the sessions drains a backlog, so a hiccup anywhere (a late packet, an
  // underrun) raises the delay for the rest of the run: show where it stepped up.
  if (!delays.empty()) {
    std::printf(
        "  delay over the run: first click %.1f ms, last click %.1f ms; steps of 3 ms or more:",
        delays.front(), delays.back());
    bool any = false;
    for (std::size_t i = 1; i < delays.size(); ++i) {
      if (delays[i] - delays[i - 1] >= 3.0) {
        std::printf(" +%.1f ms at click %zu", delays[i] - delays[i - 1], i);
        any = true;
      }
    }
    std::printf("%s\n", any ? "" : " none");
  }
  std::printf("  partner's playout, target/dry runs when they changed:%s\n",
              playout_timeline.c_str());
  std::printf("  CPU: partner session %.2f %%, dj session %.2f %%, both %.2f %% of one core\n",
              100.0 * used_partner / wall, 100.0 * used_dj / wall,
              100.0 * (used_partner + used_dj) / wall);
  if (!partner_kind.command.empty()) {
    std::printf("  CPU: wineserver %.2f %% of one core\n", 100.0 * used_wineserver / wall);
  }
  std::printf("  threads (schedstat):\n");
  print_threads("partner", threads_partner, threads_partner_after, wall);
  print_threads("dj", threads_dj, threads_dj_after, wall);
  std::printf("  server-side latencies (pactl):\n");
  print_server_latencies(daemon);
  std::printf("  partner stats: %s\n", stats.dump().c_str());
  dj.call("stop");
  partner->call("stop");
  return true;
}

// Puts every thread of the private daemon on SCHED_FIFO `priority` (its main thread otherwise runs
// at an ordinary priority, and the streams' requests and writes pass through it); how many.
int make_daemon_realtime(testing::PulseDaemon& daemon, int priority) {
  pid_t pid = 0;
  std::ifstream(daemon.folder() / "daemon.pid") >> pid;
  return pid > 0 ? talvora::bench::make_process_realtime(pid, priority) : 0;
}

struct DelayFigures {
  std::vector<double> delays_ms;  // of the clicks heard, in order
  std::size_t clicks = 0;         // made by the partner in the window
};

// The clicks the partner made in [from, to) and the delay to their onset at the sink; a click with
// no onset within half a second is missing.
DelayFigures delays_between(const std::vector<double>& made, const std::vector<double>& heard,
                            double from, double to) {
  DelayFigures figures;
  for (double at : made) {
    if (at < from || at >= to) continue;
    ++figures.clicks;
    const auto next = std::lower_bound(heard.begin(), heard.end(), at);
    if (next != heard.end() && *next - at < 0.5) figures.delays_ms.push_back((*next - at) * 1e3);
  }
  return figures;
}

void print_delays(const char* phase, const DelayFigures& figures) {
  const auto& delays = figures.delays_ms;
  const double low = percentile(delays, 0.0);
  const double high = percentile(delays, 1.0);
  std::printf(
      "  %s: %zu clicks made, %zu heard; delay median %.1f ms, min %.1f ms, max %.1f ms, "
      "max - min %.1f ms\n",
      phase, figures.clicks, delays.size(), percentile(delays, 0.5), low, high, high - low);
}

struct PlayoutSnapshot {
  double target_ms = 0;
  std::uint64_t dry_runs = 0;
  std::uint64_t plc = 0;        // the session's counter: gaps concealed and never filled
  std::uint64_t concealed = 0;  // link frames made up in the ring, stand-ins included
  std::uint64_t stand_ins = 0;  // for packets too late to wait for (plc counts them as received)
  std::uint64_t skipped_frames = 0;
  std::uint64_t cut_frames = 0;
};

PlayoutSnapshot playout_of(testing::CliSession& session) {
  const auto report = session.call("diagnostics")["ok"];
  PlayoutSnapshot snapshot;
  if (!report.is_object()) return snapshot;
  const auto& render = report["render"];
  snapshot.target_ms = render.value("target_ms", 0.0);
  snapshot.dry_runs = render.value("dry_runs", std::uint64_t{0});
  snapshot.skipped_frames = render.value("skipped_frames", std::uint64_t{0});
  snapshot.cut_frames = render.value("cut_frames", std::uint64_t{0});
  snapshot.concealed = render.value("concealed_packets", std::uint64_t{0});
  snapshot.stand_ins = render.value("stand_ins", std::uint64_t{0});
  snapshot.plc = report["stats"].value("plc", std::uint64_t{0});
  return snapshot;
}

// One session fed by a DriftingPartner `ppm` off. False on a set-up failure.
bool run_drifting_partner(testing::PulseDaemon& daemon, double ppm, int settle, int measure) {
  const auto folder = daemon.folder();
  std::printf("== partner %+.0f ppm (its clock simulated), %d s settling, %d s measured\n", ppm,
              settle, measure);
  const std::string load_before = talvora::bench::load_average();
  testing::RelayProcess relay(folder);
  constexpr std::uint32_t kRoom = 98;
  if (relay.port() == 0 || !relay.open_room(kRoom)) {
    std::fprintf(stderr, "linux_audio_bench: the relay did not start or open the room\n");
    return false;
  }
  ClickRecorder recorder({"ddj_flx4"});
  testing::CliSession session(folder, "session");
  const auto reply = session.call(
      "start_b2b", {{"relay", relay.address()}, {"room", kRoom}, {"device", "DDJ-FLX4 Speakers"}});
  if (!reply.contains("ok")) {
    std::fprintf(stderr, "linux_audio_bench: start_b2b failed: %s\n", reply.dump().c_str());
    return false;
  }
  talvora::bench::StallProbe probe;
  auto created = talvora::bench::DriftingPartner::start({relay.port(), kRoom, ppm});
  if (!created) {
    std::fprintf(stderr, "linux_audio_bench: %s\n", created.error().message.c_str());
    return false;
  }
  auto& partner = **created;
  const auto started = std::chrono::steady_clock::now();
  const double from = std::chrono::duration<double>(started.time_since_epoch()).count() + settle;
  const double to = from + measure;

  // Each second: the target and the silences so far; a line whenever one of them changed.
  std::string timeline;
  PlayoutSnapshot last{.target_ms = -1};
  PlayoutSnapshot at_from, at_to;
  double cpu_before = 0;
  std::map<int, ThreadSample> threads_before;
  // One second more than the window, for the last click to reach the sink.
  for (int second = 1; second <= settle + measure + 1; ++second) {
    std::this_thread::sleep_until(started + std::chrono::seconds(second));
    const PlayoutSnapshot now = playout_of(session);
    if (second == settle) {
      at_from = now;
      cpu_before = talvora::test_support::cpu_seconds(session.pid());
      threads_before = sample_threads(session.pid());
    }
    if (second == settle + measure) at_to = now;
    if (now.target_ms != last.target_ms || now.dry_runs != last.dry_runs ||
        now.concealed != last.concealed || now.stand_ins != last.stand_ins) {
      char entry[80];
      std::snprintf(entry, sizeof entry, " %d s: %.1f ms/%llu/%llu/%llu", second, now.target_ms,
                    static_cast<unsigned long long>(now.dry_runs),
                    static_cast<unsigned long long>(now.concealed),
                    static_cast<unsigned long long>(now.stand_ins));
      timeline += entry;
    }
    last = now;
  }
  const double used_cpu = talvora::test_support::cpu_seconds(session.pid()) - cpu_before;
  const auto threads_after = sample_threads(session.pid());
  const std::string load_after = talvora::bench::load_average();

  const auto made = partner.click_times();
  const auto heard = recorder.onsets(0);
  const auto settling = delays_between(made, heard, from - settle, from);
  const auto measured = delays_between(made, heard, to - measure, to);
  const auto late = partner.lateness(from, to);
  std::printf("linux_audio_bench: partner %+.0f ppm; load average %s at the start, %s at the end\n",
              ppm, load_before.c_str(), load_after.c_str());
  print_delays("settling", settling);
  print_delays("measured", measured);
  std::printf("  measured, per click (ms):");
  for (double delay : measured.delays_ms) std::printf(" %.1f", delay);
  std::printf("\n");
  const auto silences = recorder.silences(0);
  const auto stalls = probe.stalls();
  // The machine's longest stall within 0.2 s of `at`, as text (empty: none).
  const auto stall_near = [&](double at) {
    const talvora::bench::StallProbe::Stall* longest = nullptr;
    for (const auto& stall : stalls) {
      if (std::fabs(stall.at - at) <= 0.2 && (!longest || stall.late_ms > longest->late_ms)) {
        longest = &stall;
      }
    }
    if (longest == nullptr) return std::string();
    char text[64];
    std::snprintf(text, sizeof text, " (machine stall %.1f ms on CPU %d at %.2f s)",
                  longest->late_ms, longest->cpu, longest->at - (from - settle));
    return std::string(text);
  };
  // The stretches of silence at the sink that started in [begin, end), as text: how many, how long
  // in all, the longest, and the first few with the machine's stalls near them.
  const auto gaps_between = [&](double begin, double end) {
    std::size_t number = 0;
    double total = 0, longest = 0;
    std::string listed;
    for (const Silence& silence : silences) {
      if (silence.at < begin || silence.at >= end) continue;
      ++number;
      total += silence.length;
      longest = std::max(longest, silence.length);
      if (number > 10) continue;
      char entry[48];
      std::snprintf(entry, sizeof entry, "; %.1f ms at %.2f s", silence.length * 1e3,
                    silence.at - (from - settle));
      listed += entry + stall_near(silence.at);
    }
    char head[128];
    std::snprintf(head, sizeof head,
                  "%zu at the sink (1 ms or more), %.1f ms in all, longest %.1f ms", number,
                  total * 1e3, longest * 1e3);
    return head + listed + (number > 10 ? "; ..." : "");
  };
  std::printf("  settling silences: %s\n", gaps_between(from - settle, from).c_str());
  std::printf("  the recording's own holes (counted as silence above): %llu frames in the run\n",
              static_cast<unsigned long long>(recorder.hole_frames()));
  const auto count = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  std::printf(
      "  measured silences: %s; %zu missing clicks; %llu dry runs; "
      "concealed %llu packets (%llu stand-ins, plc %llu); %llu frames skipped, %llu cut\n",
      gaps_between(from, to).c_str(), measured.clicks - measured.delays_ms.size(),
      count(at_to.dry_runs - at_from.dry_runs), count(at_to.concealed - at_from.concealed),
      count(at_to.stand_ins - at_from.stand_ins), count(at_to.plc - at_from.plc),
      count(at_to.skipped_frames - at_from.skipped_frames),
      count(at_to.cut_frames - at_from.cut_frames));
  std::printf("  playout, target/dry runs/concealed/stand-ins when they changed:%s\n",
              timeline.c_str());
  std::printf(
      "  partner's sending (%s): %llu packets in the window, late p99 %.2f ms, max %.2f ms, "
      "%llu at 5 ms or more\n",
      partner.realtime() ? "SCHED_FIFO" : "no real-time priority",
      static_cast<unsigned long long>(late.packets), late.p99_ms, late.max_ms,
      static_cast<unsigned long long>(late.over_5_ms));
  std::printf("  machine stalls in the window %s\n",
              probe.summary(from, to, from - settle).c_str());
  std::printf("  CPU: session %.2f %% of one core over the measured window\n",
              100.0 * used_cpu / measure);
  std::printf("  threads (schedstat, measured window):\n");
  print_threads("session", threads_before, threads_after, measure);
  std::printf("  server-side latencies (pactl):\n");
  print_server_latencies(daemon);
  session.call("stop");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int settle = 20;
  int measure = 40;
  std::vector<double> partner_ppms;
  bool realtime_daemon = false;
  bool keep_cpus_awake = false;
  std::vector<Partner> partners{{"Linux", {}}};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--windows-partner" && i + 1 < argc) {
      partners.push_back(
          {"Windows (under Wine)", {TALVORA_SOURCE_DIR "/scripts/windows/wine-run.sh", argv[++i]}});
    } else if (argument == "--partner-ppm" && i + 1 < argc) {
      std::istringstream list(argv[++i]);
      for (std::string value; std::getline(list, value, ',');) {
        partner_ppms.push_back(std::stod(value));
      }
    } else if (argument == "--realtime-daemon") {
      realtime_daemon = true;
    } else if (argument == "--keep-cpus-awake") {
      keep_cpus_awake = true;
    } else if (argument == "--settle" && i + 1 < argc) {
      settle = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--measure" && i + 1 < argc) {
      measure = std::max(1, std::atoi(argv[++i]));
    } else {
      seconds = std::atoi(argv[i]);
    }
  }
  auto& daemon = testing::PulseDaemon::instance();
  if (!daemon.running()) {
    std::fprintf(stderr, "linux_audio_bench: the private PulseAudio daemon did not start\n");
    return 1;
  }
  if (realtime_daemon) {
    std::printf("linux_audio_bench: %d threads of the PulseAudio daemon on SCHED_FIFO 10\n",
                make_daemon_realtime(daemon, 10));
  }
  std::optional<talvora::bench::IdlePollers> pollers;
  if (keep_cpus_awake) {
    pollers.emplace();
    std::printf("linux_audio_bench: CPUs kept from idling by SCHED_IDLE pollers%s\n",
                pollers->idle_class() ? "" : " (FAILED: not in the idle class; none run)");
  }
  // A fresh null sink holds new low-latency streams back for up to two seconds until its monitor
  // readers have settled; audio queued meanwhile would stay in the session's ring for good.
  if (!partner_ppms.empty()) {
    std::this_thread::sleep_for(3s);
    for (const double ppm : partner_ppms) {
      if (!run_drifting_partner(daemon, ppm, settle, measure)) return 1;
    }
    return 0;
  }
  const auto clicks = daemon.folder() / "clicks.wav";
  write_click_track(clicks, seconds + 20);
  std::this_thread::sleep_for(3s);
  for (const auto& partner : partners) {
    if (!run_pair(daemon, clicks, seconds, partner)) return 1;
  }
  return 0;
}
