// A fault-injecting HTTP/1.1 mirror on 127.0.0.1 for tests: HEAD, GET and single byte ranges
// over keep-alive connections, one thread per connection, with fault knobs that may change
// while it runs and a record of every request it saw.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/THttpRequestHead.h"
#include "tests/support/TMirrorFaults.h"

namespace fetchwell::test {

class THeldPort;

struct TMirrorOptions {
  // The one served path; every other path gets 404 (unless Recorder is set).
  std::string Path = "/ef/x.exe";
  // The served bytes: Content when set, else the file at FilePath (read piecewise with
  // pread, never whole), else nothing (size 0).
  std::shared_ptr<const std::string> Content{};
  std::string FilePath{};
  // Recorder mode: any method and path get 200 with the body "OK"; meant as a fake report
  // endpoint. Stall and the other request-level faults still apply.
  bool Recorder = false;
  // Connections served at once; further ones wait in the listen queue.
  int MaxConnections = 64;
  TMirrorFaults Faults{};
};

class TTestMirror {
 public:
  explicit TTestMirror(TMirrorOptions options);
  // Stops the mirror (see Stop).
  ~TTestMirror();
  TTestMirror(const TTestMirror&) = delete;
  TTestMirror& operator=(const TTestMirror&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving; throws std::runtime_error on failure.
  // The port stays this mirror's until Stop, even while it refuses connections.
  void Start();
  // Closes the listener and every connection, even one stalled mid-response or one whose
  // client stopped reading, and joins every thread. Safe to call twice.
  void Stop();

  uint16_t Port() const { return port_.load(); }
  // "http://127.0.0.1:PORT" followed by the served path, or by `target` when given.
  std::string Url() const;
  std::string Url(std::string_view target) const;
  int64_t ContentSize() const;

  // The knobs seen by every request that starts from now on (a refusal of new connections
  // holds when the call returns). A response already under way keeps its knobs, except that
  // clearing Stall releases a stalled response.
  void SetFaults(TMirrorFaults faults);
  void UpdateFaults(const std::function<void(TMirrorFaults&)>& change);
  TMirrorFaults Faults() const;

  // Closes every connection the mirror has accepted, at once and mid-response if need be, as a
  // short loss of the line would; the listener stays open and new connections are served.
  void CutConnections();

  // What the mirror saw; every count is since Start (or the last ClearRecords).
  int64_t HeadCount() const { return headCount_.load(); }
  int64_t GetCount() const { return getCount_.load(); }
  int64_t RequestCount() const { return requestCount_.load(); }
  int64_t ConnectionCount() const { return connectionCount_.load(); }
  int64_t BodyBytesSent() const { return bodyBytesSent_.load(); }
  int64_t BytesSent() const { return bytesSent_.load(); }  // heads included
  int ActiveConnections() const;
  // Every request head in arrival order (raw bytes, method, target, headers).
  std::vector<THttpRequestHead> Requests() const;
  // The Range header value of every GET in arrival order ("" for a GET without one).
  std::vector<std::string> RangeHeaders() const;
  void ClearRecords();

 private:
  struct TConnection {
    int Fd = -1;  // guarded by connectionsMutex_; closed by its own thread
    std::thread Thread;
    std::atomic<bool> Done{false};
  };
  class TContent;

  // Accepting side.
  void AcceptLoop();
  bool OpenListener();
  void CloseListener();
  void ReconcileListener();
  void AcceptOne();
  void ReapFinished();
  void Wake();
  bool RefusingNow() const;
  bool ListenerShouldBeClosed() const;

  // One connection.
  void ServeConnection(TConnection* connection);
  bool ReadRequestHead(int fd, std::string& buffer, std::string& head);
  bool Respond(int fd, const THttpRequestHead& request);
  bool RespondForContent(int fd, const THttpRequestHead& request, const TMirrorFaults& faults);
  bool SendBody(int fd, int64_t first, int64_t count, int64_t lastAsked,
                const TMirrorFaults& faults);
  bool SendHead(int fd, const std::string& statusLine, const std::vector<std::string>& headers,
                int64_t contentLength, bool close);
  bool SendAll(int fd, const char* data, size_t size);
  // Claims up to `want` body bytes of the mirror's running total, never past `limit` (-1: no
  // limit); returns the total before them and sets `granted` to the bytes claimed.
  int64_t ClaimMirrorBytes(int64_t want, int64_t limit, int64_t& granted);
  // Waits for the mirror-wide bucket to let `bytes` out at `rate`; false when the mirror stops.
  bool PaceShared(int64_t bytes, int64_t rate);
  // Waits while `holds` is true; false when the mirror stops or the client hangs up.
  bool WaitWhile(int fd, const std::function<bool()>& holds);
  bool SleepUntil(std::chrono::steady_clock::time_point deadline);
  void Record(const THttpRequestHead& request);

  const TMirrorOptions options_;
  std::unique_ptr<TContent> content_;

  mutable std::mutex faultsMutex_;
  TMirrorFaults faults_;  // guarded by faultsMutex_
  std::condition_variable faultsApplied_;
  uint64_t faultsGeneration_ = 0;   // guarded by faultsMutex_
  uint64_t appliedGeneration_ = 0;  // guarded by faultsMutex_; the accept loop's view

  std::atomic<uint16_t> port_{0};
  // Holds the port from Start to Stop, so that while the listener is closed (a refusing
  // mirror) connections are refused and no other program can take the port.
  std::unique_ptr<THeldPort> heldPort_;
  int listenFd_ = -1;  // the accept thread's alone once started
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;  // only for stopSignal_
  std::condition_variable stopSignal_;

  mutable std::mutex connectionsMutex_;  // never held while sending or joining
  std::list<std::unique_ptr<TConnection>> connections_;

  mutable std::mutex recordsMutex_;
  std::vector<THttpRequestHead> requests_;

  std::atomic<int64_t> headCount_{0};
  std::atomic<int64_t> getCount_{0};
  std::atomic<int64_t> getsSinceStart_{0};  // drives FailAfterGets; ClearRecords keeps it
  std::atomic<int64_t> requestCount_{0};
  std::atomic<int64_t> connectionCount_{0};
  std::atomic<int64_t> bodyBytesSent_{0};
  // Body bytes handed to connections since Start, whatever ClearRecords does; drives the
  // knobs that count the mirror's bytes.
  std::atomic<int64_t> mirrorBodyBytes_{0};

  std::mutex pacerMutex_;  // only for sharedNextSend_; never held while sleeping or sending
  // When the shared bucket lets the next chunk out; a past time means at once.
  std::chrono::steady_clock::time_point sharedNextSend_{};
  std::atomic<int64_t> bytesSent_{0};
};

}  // namespace fetchwell::test
