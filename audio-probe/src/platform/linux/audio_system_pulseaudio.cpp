/*
 * Answers questions about the server's sinks, each over a connection opened for that one call, and
 * leaves streams and captures to their own classes. A query starts an asynchronous libpulse
 * operation that fills a struct on the caller's stack; finish_operation() then runs the loop until
 * the callback sets `done`, the context fails or kServerTimeout has passed. The callbacks run
 * inside that loop on the calling thread, so the structs need no lock, but they must outlive the
 * operation.
 */
#include "platform/linux/audio_system_pulseaudio.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/pulse_connection.h"
#include "platform/linux/pulse_process_capture.h"
#include "platform/linux/pulse_render_stream.h"
#include "utf8.h"

namespace talvora::platform {

namespace {

constexpr std::chrono::milliseconds kServerTimeout{5000};

struct SinkListing {
  std::vector<std::pair<std::uint32_t, OutputEndpoint>> sinks;
  bool done = false;
  bool failed = false;
};

// Called once per sink with eol 0, then a last time with a positive eol at the end of the list or
// a negative one on an error. That last call carries no sink, so `info` must not be read in it.
// The strings belong to libpulse and are copied here.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* listing = static_cast<SinkListing*>(userdata);
  if (eol != 0) {
    listing->failed = eol < 0;
    listing->done = true;
    return;
  }
  OutputEndpoint endpoint{info->name != nullptr ? info->name : "", std::nullopt};
  // A description that is not valid UTF-8 counts as unreadable: the sink is still listed, without
  // a friendly name.
  if (info->description != nullptr && utf8::is_valid(info->description)) {
    endpoint.friendly_name = info->description;
  }
  listing->sinks.emplace_back(info->index, std::move(endpoint));
}

struct SinkFormat {
  std::optional<EndpointFormat> format;
  bool done = false;
};

// A name the server does not know brings only the closing call, so `done` is set while `format`
// stays empty; endpoint_format() reports that as an error.
void on_sink_format(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* found = static_cast<SinkFormat*>(userdata);
  if (eol != 0) {
    found->done = true;
    return;
  }
  const pa_sample_spec& spec = info->sample_spec;
  const pa_sample_format_t format = spec.format;
  // The size is that of a sample as stored: 16-bit samples give 2 * 8 = 16, while 24-bit samples
  // held in 32-bit words give 4 * 8 = 32.
  found->format = EndpointFormat{spec.rate, spec.channels,
                                 static_cast<std::uint32_t>(pa_sample_size_of_format(format) * 8),
                                 format == PA_SAMPLE_FLOAT32LE || format == PA_SAMPLE_FLOAT32BE};
}

// Runs the loop until the operation set `done`, the server failed or the time ran out; an
// operation that did not finish is cancelled. False when the time ran out.
bool finish_operation(PulseConnection& pulse, pa_operation* operation, const bool& done) {
  const bool finished =
      pulse.run_until([&done, &pulse] { return done || pulse.context_failed(); }, kServerTimeout);
  // Once cancelled, the operation no longer calls back, which matters because its userdata points
  // into the stack frame of a caller about to return.
  if (!finished || !done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished;
}

}  // namespace

Result<std::vector<OutputEndpoint>> AudioSystemPulseAudio::list_output_endpoints() {
  auto connection = PulseConnection::open("Talvora", kServerTimeout);
  if (!connection) return connection.error();
  PulseConnection& pulse = *connection.value();
  SinkListing listing;
  pa_operation* operation = pa_context_get_sink_info_list(pulse.context(), on_sink, &listing);
  if (operation == nullptr) return pulse.error("PulseAudio: list sinks");
  // The time limit is our own and leaves no error in the context, so the code is supplied here
  // instead of being read with pulse.error().
  if (!finish_operation(pulse, operation, listing.done)) {
    return PulseConnection::error_from_code("PulseAudio: list sinks", PA_ERR_TIMEOUT);
  }
  if (listing.failed || !listing.done) return pulse.error("PulseAudio: list sinks");
  std::stable_sort(listing.sinks.begin(), listing.sinks.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<OutputEndpoint> endpoints;
  endpoints.reserve(listing.sinks.size());
  for (auto& sink : listing.sinks) endpoints.push_back(std::move(sink.second));
  return endpoints;
}

Result<EndpointFormat> AudioSystemPulseAudio::endpoint_format(const OutputEndpoint& endpoint) {
  auto connection = PulseConnection::open("Talvora", kServerTimeout);
  if (!connection) return connection.error();
  PulseConnection& pulse = *connection.value();
  SinkFormat found;
  pa_operation* operation = pa_context_get_sink_info_by_name(pulse.context(), endpoint.id.c_str(),
                                                             on_sink_format, &found);
  if (operation == nullptr) return pulse.error("PulseAudio: sink info");
  if (!finish_operation(pulse, operation, found.done)) {
    return PulseConnection::error_from_code("PulseAudio: sink info", PA_ERR_TIMEOUT);
  }
  if (!found.format) return pulse.error("PulseAudio: sink info");
  return *found.format;
}

Result<std::unique_ptr<RenderStream>> AudioSystemPulseAudio::open_render_stream(
    const OutputEndpoint& endpoint) {
  auto stream = PulseRenderStream::open(endpoint.id);
  if (!stream) return stream.error();
  return std::unique_ptr<RenderStream>(std::move(stream.value()));
}

Result<std::unique_ptr<ProcessCapture>> AudioSystemPulseAudio::open_process_capture(
    std::uint32_t process_id) {
  auto capture = PulseProcessCapture::open(process_id);
  if (!capture) return capture.error();
  return std::unique_ptr<ProcessCapture>(std::move(capture.value()));
}

}  // namespace talvora::platform
