// Core Audio as tests script it: an IAudioClient with its capture and render clients, an engine
// thread that signals the stream's event every period until told to stop, and the process-loopback
// activation, all answering what a test sets. The backend under test calls them exactly as it
// calls the system's (through the interfaces and the CoreAudioEntry), so its own code runs.
//
// Reference counts are kept but free nothing: the objects live as long as the test that made them.
#pragma once

#include <windows.h>
// The Core Audio headers need windows.h first.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/core_audio_entry.h"

namespace talvora::platform::windows::scripted {

// The answers that change once the scripted stream "faults" (the device goes away).
struct Answers {
  HRESULT padding = S_OK;
  HRESULT get_buffer = S_OK;
  HRESULT release_buffer = S_OK;
};

class Client;

// One GetBuffer answer of the capture client.
struct Packet {
  HRESULT result = S_OK;
  UINT32 frames = 0;
  DWORD flags = 0;
};

class CaptureClient : public IAudioCaptureClient {
 public:
  explicit CaptureClient(Client& owner) : owner_(owner) {}
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
  STDMETHODIMP_(ULONG) Release() override { return --references; }
  STDMETHODIMP GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override;
  STDMETHODIMP ReleaseBuffer(UINT32 frames) override;
  STDMETHODIMP GetNextPacketSize(UINT32* frames) override {
    std::lock_guard lock(mutex);
    *frames = packets.empty() ? 0 : packets.front().frames;
    return S_OK;
  }

  std::atomic<ULONG> references{1};
  std::mutex mutex;  // the test thread queues while the stream's thread reads
  std::deque<Packet> packets;
  // At most a second of samples stands behind any packet, however many frames it claims: a
  // reader that trusts a longer claim reads past it.
  std::vector<float> samples;
  std::vector<UINT32> released;

 private:
  Client& owner_;
};

class RenderClient : public IAudioRenderClient {
 public:
  explicit RenderClient(Client& owner) : owner_(owner) {}
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
  STDMETHODIMP_(ULONG) Release() override { return --references; }
  STDMETHODIMP GetBuffer(UINT32 frames, BYTE** data) override;
  STDMETHODIMP ReleaseBuffer(UINT32 frames, DWORD flags) override;

  std::atomic<ULONG> references{1};
  std::vector<float> buffer;

 private:
  Client& owner_;
};

// The engine periods IAudioClient3 reports; none: the client answers only IAudioClient.
struct EnginePeriods {
  HRESULT result = S_OK;
  UINT32 default_period = 480;
  UINT32 smallest = 480;
  HRESULT initialize_result = S_OK;  // InitializeSharedAudioStream's answer
};

class Client : public IAudioClient3 {
 public:
  ~Client() { stop_engine(); }

  STDMETHODIMP QueryInterface(REFIID id, void** object) override {
    const bool newer = id == __uuidof(IAudioClient2) || id == __uuidof(IAudioClient3);
    if (id == __uuidof(IUnknown) || id == __uuidof(IAudioClient) || (newer && periods)) {
      AddRef();
      *object = static_cast<IAudioClient3*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
  STDMETHODIMP_(ULONG) Release() override { return --references; }
  STDMETHODIMP Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                          REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                          LPCGUID session) override {
    log("Initialize");
    share_mode = mode;
    stream_flags = flags;
    durations_zero = duration == 0 && periodicity == 0;
    session_null = session == nullptr;
    if (format != nullptr && format->cbSize >= 22) {
      requested = *reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
    }
    return initialize_result;
  }
  STDMETHODIMP GetBufferSize(UINT32* frames) override {
    *frames = buffer_frames;
    return buffer_size_result;
  }
  STDMETHODIMP GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
  STDMETHODIMP GetCurrentPadding(UINT32* frames) override {
    *frames = 0;
    return answers().padding;
  }
  STDMETHODIMP IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
  STDMETHODIMP GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME*) override {
    *default_period = 100'000;  // 10 ms
    return S_OK;
  }
  STDMETHODIMP IsOffloadCapable(AUDIO_STREAM_CATEGORY, WINBOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP SetClientProperties(const AudioClientProperties*) override { return E_NOTIMPL; }
  STDMETHODIMP GetBufferSizeLimits(const WAVEFORMATEX*, WINBOOL, REFERENCE_TIME*,
                                   REFERENCE_TIME*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP GetSharedModeEnginePeriod(const WAVEFORMATEX*, UINT32* default_period,
                                         UINT32* fundamental, UINT32* smallest,
                                         UINT32* largest) override {
    *default_period = periods->default_period;
    *fundamental = *smallest = periods->smallest;
    *largest = periods->default_period;
    return periods->result;
  }
  STDMETHODIMP GetCurrentSharedModeEnginePeriod(WAVEFORMATEX**, UINT32*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP InitializeSharedAudioStream(DWORD, UINT32 period, const WAVEFORMATEX*,
                                           LPCGUID) override {
    log("InitializeSharedAudioStream " + std::to_string(period));
    return periods->initialize_result;
  }
  STDMETHODIMP Start() override {
    log("Start");
    start_engine();
    return S_OK;
  }
  STDMETHODIMP Stop() override {
    log("Stop");
    stop_engine();
    return S_OK;
  }
  STDMETHODIMP Reset() override { return S_OK; }
  STDMETHODIMP SetEventHandle(HANDLE handle) override {
    event = handle;
    return S_OK;
  }
  STDMETHODIMP GetService(REFIID id, void** service) override {
    if (id == __uuidof(IAudioCaptureClient)) {
      capture.AddRef();
      *service = static_cast<IAudioCaptureClient*>(&capture);
      return S_OK;
    }
    if (id == __uuidof(IAudioRenderClient)) {
      render.AddRef();
      *service = static_cast<IAudioRenderClient*>(&render);
      return S_OK;
    }
    return E_NOINTERFACE;
  }

  // The audio engine's side, by hand: a period's packets are ready.
  void deliver() const { SetEvent(event); }

  // The answers in force: `healthy` until the engine has signalled `periods_before_fault`
  // periods, `faulted` after.
  const Answers& answers() const { return faulted_at_ns.load() != 0 ? faulted : healthy; }
  bool has_faulted() const { return faulted_at_ns.load() != 0; }

  void log(const std::string& line) {
    std::lock_guard lock(log_mutex);
    calls.push_back(line);
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex);
    return calls;
  }

  std::atomic<ULONG> references{1};
  HRESULT initialize_result = S_OK;
  std::optional<EnginePeriods> periods;
  AUDCLNT_SHAREMODE share_mode = AUDCLNT_SHAREMODE_EXCLUSIVE;
  DWORD stream_flags = 0;
  bool durations_zero = false;
  bool session_null = false;
  WAVEFORMATEXTENSIBLE requested{};
  UINT32 buffer_frames = 480;
  HRESULT buffer_size_result = S_OK;
  Answers healthy;
  Answers faulted;
  int periods_before_fault = -1;  // never faults when negative
  bool signals_after_fault = false;
  std::atomic<std::int64_t> faulted_at_ns{0};
  HANDLE event = nullptr;
  CaptureClient capture{*this};
  RenderClient render{*this};

 private:
  void start_engine() {
    if (engine_.joinable()) return;
    engine_running_ = true;
    // Faulted from the start: no call, however early, finds the stream healthy.
    if (periods_before_fault == 0) {
      faulted_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    engine_ = std::thread([this] {
      int periods = 0;
      while (engine_running_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (periods_before_fault >= 0 && periods == periods_before_fault && !has_faulted()) {
          faulted_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        }
        if (!has_faulted() || signals_after_fault) SetEvent(event);
        ++periods;
      }
    });
  }
  void stop_engine() {
    engine_running_ = false;
    if (engine_.joinable() && engine_.get_id() != std::this_thread::get_id()) engine_.join();
  }

  std::thread engine_;
  std::atomic<bool> engine_running_{false};
  std::mutex log_mutex;
  std::vector<std::string> calls;
};

inline STDMETHODIMP CaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*,
                                             UINT64*) {
  if (owner_.has_faulted()) return owner_.faulted.get_buffer;
  std::lock_guard lock(mutex);
  if (packets.empty()) {
    *frames = 0;
    return AUDCLNT_S_BUFFER_EMPTY;
  }
  const Packet packet = packets.front();
  packets.pop_front();
  if (FAILED(packet.result)) return packet.result;
  samples.assign(std::size_t{std::min<UINT32>(packet.frames, 48000)} * 2, 0.25f);
  *data = reinterpret_cast<BYTE*>(samples.data());
  *frames = packet.frames;
  *flags = packet.flags;
  return packet.result;
}

inline STDMETHODIMP CaptureClient::ReleaseBuffer(UINT32 frames) {
  {
    std::lock_guard lock(mutex);
    released.push_back(frames);
  }
  return owner_.answers().release_buffer;
}

inline STDMETHODIMP RenderClient::GetBuffer(UINT32 frames, BYTE** data) {
  owner_.log("GetBuffer " + std::to_string(frames));
  const HRESULT answer = owner_.answers().get_buffer;
  if (FAILED(answer)) return answer;
  if (buffer.size() < std::size_t{frames} * 2) buffer.resize(std::size_t{frames} * 2);
  *data = reinterpret_cast<BYTE*>(buffer.data());
  return S_OK;
}

inline STDMETHODIMP RenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) {
  owner_.log("ReleaseBuffer " + std::to_string(frames) +
             ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? " silent" : ""));
  return owner_.answers().release_buffer;
}

// The asynchronous operation the activation hands back.
class Operation : public IActivateAudioInterfaceAsyncOperation {
 public:
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
  STDMETHODIMP_(ULONG) Release() override { return --references; }
  STDMETHODIMP GetActivateResult(HRESULT* result, IUnknown** activated) override {
    *result = activation_result;
    *activated = nullptr;
    if (SUCCEEDED(activation_result) && client != nullptr) {
      client->AddRef();
      *activated = client;
    }
    return S_OK;
  }

  std::atomic<ULONG> references{1};
  HRESULT activation_result = S_OK;
  IAudioClient* client = nullptr;
};

// What the next process-loopback activation does.
struct Activation {
  HRESULT call_result = S_OK;  // what ActivateAudioInterfaceAsync itself answers
  bool completes = true;       // false: the handler is never called
  Operation operation;
  // The handler the backend passed, kept (with its reference) as the system keeps it.
  IActivateAudioInterfaceCompletionHandler* handler = nullptr;
  std::wstring device;
  std::atomic<int> calls{0};  // activations asked for, a capture reopened counting again
};

inline Activation* next_activation = nullptr;
inline std::uint32_t build = 19045;
inline Client* render_client = nullptr;

inline HRESULT WINAPI activate(LPCWSTR device, REFIID, PROPVARIANT*,
                               IActivateAudioInterfaceCompletionHandler* handler,
                               IActivateAudioInterfaceAsyncOperation** operation) {
  Activation& script = *next_activation;
  ++script.calls;
  script.device = device;
  if (FAILED(script.call_result)) return script.call_result;
  handler->AddRef();
  script.handler = handler;
  script.operation.AddRef();
  *operation = &script.operation;
  // The system calls the handler on a thread of its own.
  if (script.completes) {
    std::thread([&script] { script.handler->ActivateCompleted(&script.operation); }).join();
  }
  return S_OK;
}

inline Result<std::vector<OutputEndpoint>> endpoints() {
  return std::vector<OutputEndpoint>{OutputEndpoint{"{scripted}", "Scripted Output"}};
}

inline Result<ComPtr<IAudioClient>> activate_endpoint(const wchar_t*) {
  render_client->AddRef();
  return ComPtr<IAudioClient>(render_client);
}

inline std::uint32_t build_number() {
  return build;
}

// The backend's entry with every call scripted; activations wait `limit` at most.
inline CoreAudioEntry entry(std::chrono::milliseconds limit = std::chrono::milliseconds(300)) {
  CoreAudioEntry scripted;
  scripted.activate_interface = activate;
  scripted.list_endpoints = endpoints;
  scripted.activate_endpoint = activate_endpoint;
  scripted.build_number = build_number;
  scripted.activation_limit = limit;
  return scripted;
}

}  // namespace talvora::platform::windows::scripted
