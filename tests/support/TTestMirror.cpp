#include "tests/support/TTestMirror.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/THeldPort.h"

namespace fetchwell::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunkSize = 64 * 1024;
// A buffered head that grows past this without its blank line ends the connection.
constexpr size_t kMaxHeadSize = 16 * 1024;
// Every poll wakes at least this often, which bounds how late a connection thread sees stopping_.
constexpr int kPollMs = 50;
// A connection that does not finish a request head within this time of starting to wait for it is
// dropped.
constexpr auto kIdleTimeout = std::chrono::seconds(60);

// Reads errno when called, so it is built straight after the call that failed.
std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string PathOf(const std::string& target) {
  // "/ef/x.exe?a=1" gives "/ef/x.exe"; with no '?', find returns npos and the whole target is
  // kept.
  return target.substr(0, target.find('?'));
}

constexpr int64_t kSharedChunkSize = 16 * 1024;

// Chunks of about 1/20 s at a throttled rate, so the pace stays even; the shared bucket takes
// smaller ones (1/100 s, at most 16 KiB), so no burst goes much past the mirror's bandwidth.
size_t ChunkSizeFor(int64_t rate, int64_t sharedRate) {
  size_t size = kChunkSize;
  // A rate of 100000 B/s gives 5000-byte chunks; a rate under 20 gives 0, which the clamp raises
  // to 1 byte.
  if (rate > 0) size = static_cast<size_t>(std::clamp<int64_t>(rate / 20, 1, kChunkSize));
  if (sharedRate > 0) {
    // A sharedRate of 1000000 gives 10000, so a 5000-byte throttled chunk stays 5000; 8000000
    // would give 80000, capped at 16384.
    size = std::min(
        size, static_cast<size_t>(std::clamp<int64_t>(sharedRate / 100, 1, kSharedChunkSize)));
  }
  return size;
}

// What a response keeps of its knobs while FailAfterGets holds the faults back.
TMirrorFaults HeldBack(const TMirrorFaults& faults) {
  // Starts from a default-constructed TMirrorFaults and copies only these four knobs, so the
  // held-back GETs still take part in the mirror-wide byte counts, the shared bucket and the
  // per-connection delay.
  TMirrorFaults sound;
  sound.SharedBytesPerSecond = faults.SharedBytesPerSecond;
  sound.ConnectDelayMs = faults.ConnectDelayMs;
  sound.StallAfterMirrorBytes = faults.StallAfterMirrorBytes;
  sound.CorruptAfterMirrorBytes = faults.CorruptAfterMirrorBytes;
  return sound;
}

// Content offsets whose byte a response covering [first, last] must flip.
std::vector<int64_t> FlipOffsets(const TMirrorFaults& faults, int64_t first, int64_t last) {
  std::vector<int64_t> offsets;
  // Flips the first byte of the range this response covers.
  if (faults.CorruptEveryResponse) offsets.push_back(first);
  for (const TByteRange& range : faults.CorruptRanges) {
    // Overlap test, then the range's start clipped to the response: a corrupt range [100,200] and
    // a response [150,400] give one flip at 150.
    if (range.First <= last && range.Last >= first) offsets.push_back(std::max(range.First, first));
  }
  return offsets;
}

}  // namespace

// The served bytes: a shared buffer or a file read piecewise.
class TTestMirror::TContent {
 public:
  explicit TContent(const TMirrorOptions& options) : buffer_(options.Content) {
    // Content takes precedence over FilePath; with neither the size is 0 and nothing is opened.
    if (buffer_ || options.FilePath.empty()) {
      size_ = buffer_ ? static_cast<int64_t>(buffer_->size()) : 0;
      return;
    }
    // The file stays open for the mirror's life and its size is taken once here, so bytes appended
    // later are not served.
    fd_ = ::open(options.FilePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw SystemError("cannot open " + options.FilePath);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) throw SystemError("cannot stat " + options.FilePath);
    size_ = info.st_size;
  }
  ~TContent() {
    if (fd_ >= 0) ::close(fd_);
  }
  TContent(const TContent&) = delete;
  TContent& operator=(const TContent&) = delete;

  int64_t Size() const { return size_; }

  // Callers keep offset + count within Size(); the buffer path copies without checking.
  bool Read(int64_t offset, char* out, size_t count) const {
    if (buffer_) {
      std::memcpy(out, buffer_->data() + offset, count);
      return true;
    }
    while (count > 0) {
      ssize_t got = ::pread(fd_, out, count, offset);
      if (got < 0 && errno == EINTR) continue;
      // pread returning 0 means the file ended before offset, reported as a failed read, which
      // ends the response.
      if (got <= 0) return false;
      out += got;
      offset += got;
      count -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  std::shared_ptr<const std::string> buffer_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// faults_ copies from options_, which is declared and so initialised first.
TTestMirror::TTestMirror(TMirrorOptions options)
    : options_(std::move(options)), faults_(options_.Faults) {}

TTestMirror::~TTestMirror() {
  Stop();
}

void TTestMirror::Start() {
  // started_ is never reset, so a second Start throws even after Stop.
  if (started_.exchange(true)) throw std::runtime_error("test mirror started twice");
  // Opening the content here makes an unreadable FilePath fail Start rather than the constructor.
  content_ = std::make_unique<TContent>(options_);
  // Non-blocking ends, so Wake never blocks on a full pipe and the accept loop's drain stops once
  // the pipe is empty.
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw SystemError("pipe2");
  heldPort_ = std::make_unique<THeldPort>();
  // THeldPort picks the port; OpenListener then binds the same number next to it.
  port_ = heldPort_->Port();
  if (!OpenListener()) throw SystemError("cannot listen on 127.0.0.1");
  {
    std::lock_guard lock(faultsMutex_);
    appliedGeneration_ = faultsGeneration_;
  }
  // Honours a CloseListener refusal already in the options before any client can connect.
  if (ListenerShouldBeClosed()) CloseListener();
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void TTestMirror::Stop() {
  // A mirror never started returns here; after the first call stopping_ stays true, so later calls
  // return too.
  if (!started_.load() || stopping_.exchange(true)) return;
  // Taking the lock once orders the flag before any sleeper's next check: no lost wake-up.
  { std::lock_guard lock(stopMutex_); }
  stopSignal_.notify_all();
  // Releases a SetFaults caller that would otherwise wait for a generation no loop will apply.
  faultsApplied_.notify_all();
  Wake();
  // The accept thread is joined first so no connection is added to the list after CutConnections
  // runs.
  if (acceptThread_.joinable()) acceptThread_.join();

  // Wakes threads blocked in send() to a client that stopped reading, or in recv().
  CutConnections();
  // The list is moved out under the lock and joined without it, because each connection thread
  // takes connectionsMutex_ as it ends.
  std::list<std::unique_ptr<TConnection>> connections;
  {
    std::lock_guard lock(connectionsMutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections)
    connection->Thread.join();
  // listenFd_ is the accept thread's, so it is closed only after that thread has been joined.
  CloseListener();
  heldPort_.reset();
  // Ends set to -1 so a Wake after Stop writes nothing.
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::string TTestMirror::Url() const {
  return Url(options_.Path);
}

std::string TTestMirror::Url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + std::string(target);
}

int64_t TTestMirror::ContentSize() const {
  // Before Start content_ is null and only Content gives a size, so a FilePath mirror reports 0
  // until Start.
  if (content_) return content_->Size();
  if (options_.Content) return static_cast<int64_t>(options_.Content->size());
  return 0;
}

void TTestMirror::SetFaults(TMirrorFaults faults) {
  std::unique_lock lock(faultsMutex_);
  faults_ = std::move(faults);
  uint64_t generation = ++faultsGeneration_;
  lock.unlock();
  // Before Start or during Stop there is no accept loop to wait for, so the call returns at once.
  if (!started_.load() || stopping_.load()) return;
  Wake();
  // The accept loop opens or closes the listener before the caller goes on, so a test that
  // refuses connections and then connects sees the refusal.
  lock.lock();
  // Waits until ReconcileListener has acted on this generation or a later one, or until Stop
  // begins.
  faultsApplied_.wait(lock, [&] { return appliedGeneration_ >= generation || stopping_.load(); });
}

void TTestMirror::UpdateFaults(const std::function<void(TMirrorFaults&)>& change) {
  // The change works on a copy; nothing takes effect until SetFaults stores it.
  TMirrorFaults faults = Faults();
  change(faults);
  SetFaults(std::move(faults));
}

TMirrorFaults TTestMirror::Faults() const {
  std::lock_guard lock(faultsMutex_);
  return faults_;
}

void TTestMirror::CutConnections() {
  // Each thread closes its own descriptor (under this lock), so none here is stale; the client
  // sees the end at once, and the thread ends at its next read or send.
  std::lock_guard lock(connectionsMutex_);
  for (auto& connection : connections_) {
    // shutdown, not close: the descriptor stays its thread's, which closes it; Fd below 0 marks a
    // connection already finished.
    if (connection->Fd >= 0) ::shutdown(connection->Fd, SHUT_RDWR);
  }
}

int TTestMirror::ActiveConnections() const {
  std::lock_guard lock(connectionsMutex_);
  // Counts threads not yet done; finished ones still waiting to be reaped do not count.
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                        [](const auto& c) { return !c->Done.load(); }));
}

std::vector<THttpRequestHead> TTestMirror::Requests() const {
  std::lock_guard lock(recordsMutex_);
  return requests_;
}

std::vector<std::string> TTestMirror::RangeHeaders() const {
  std::vector<std::string> ranges;
  std::lock_guard lock(recordsMutex_);
  for (const THttpRequestHead& request : requests_) {
    // HEAD and other methods are left out, so the list lines up with GET order only.
    if (request.Method == "GET") ranges.push_back(request.Header("Range").value_or(""));
  }
  return ranges;
}

void TTestMirror::ClearRecords() {
  std::lock_guard lock(recordsMutex_);
  // Each counter is reset on its own, so a reader of HeadCount and the rest, which take no lock,
  // may see some reset and others not.
  requests_.clear();
  headCount_ = 0;
  getCount_ = 0;
  requestCount_ = 0;
  connectionCount_ = 0;
  bodyBytesSent_ = 0;
  bytesSent_ = 0;
}

// ---- Accepting ------------------------------------------------------------------------------

bool TTestMirror::OpenListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Shares the held port: SO_REUSEPORT on both, and only this socket listens.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  // Loopback is THeldPort's helper and takes the port Start stored.
  sockaddr_in address = THeldPort::Loopback(port_.load());
  // Connections past MaxConnections wait in this backlog until a thread frees.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  return true;
}

void TTestMirror::CloseListener() {
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

bool TTestMirror::RefusingNow() const {
  std::lock_guard lock(faultsMutex_);
  // Any refuse mode counts once the GETs so far reach FailAfterGets: with FailAfterGets 2, two
  // GETs are served and then refusal starts.
  return faults_.Refuse != TRefuseMode::None && getsSinceStart_.load() >= faults_.FailAfterGets;
}

bool TTestMirror::ListenerShouldBeClosed() const {
  std::lock_guard lock(faultsMutex_);
  return faults_.Refuse == TRefuseMode::CloseListener &&
         getsSinceStart_.load() >= faults_.FailAfterGets;
}

void TTestMirror::ReconcileListener() {
  uint64_t generation;
  {
    std::lock_guard lock(faultsMutex_);
    // The generation is read before acting, so it never marks as applied a change stored after the
    // check below.
    generation = faultsGeneration_;
  }
  if (ListenerShouldBeClosed()) {
    CloseListener();
  } else if (listenFd_ < 0) {
    OpenListener();  // retried on the next round if the port is briefly unavailable
  }
  {
    std::lock_guard lock(faultsMutex_);
    // max keeps the applied generation from going back if the loop's exit already raised it.
    appliedGeneration_ = std::max(appliedGeneration_, generation);
  }
  faultsApplied_.notify_all();
}

void TTestMirror::AcceptLoop() {
  while (!stopping_.load()) {
    ReconcileListener();
    ReapFinished();
    // At MaxConnections the listener is left out of the poll, so new clients wait in the kernel
    // queue.
    bool roomForMore = ActiveConnections() < options_.MaxConnections;
    pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    nfds_t count = (listenFd_ >= 0 && roomForMore) ? 2 : 1;
    // The 100 ms timeout lets reconciling and reaping run even when nothing writes to the wake
    // pipe.
    if (::poll(fds, count, 100) < 0 && errno != EINTR) break;
    char drain[64];
    // Drains every wake byte so the next poll blocks until a new one arrives.
    while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
    }
    // fds[1].revents is only filled when the listener was polled, hence the count check.
    if (count == 2 && (fds[1].revents & POLLIN) && !stopping_.load()) AcceptOne();
  }
  std::lock_guard lock(faultsMutex_);
  // On exit every generation counts as applied, so a waiting SetFaults caller is released.
  appliedGeneration_ = faultsGeneration_;
  faultsApplied_.notify_all();
}

void TTestMirror::AcceptOne() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Counts each accepted socket, including those closed at once below.
  ++connectionCount_;
  bool acceptThenClose;
  {
    std::lock_guard lock(faultsMutex_);
    acceptThenClose = faults_.Refuse == TRefuseMode::AcceptThenClose &&
                      getsSinceStart_.load() >= faults_.FailAfterGets;
  }
  // The client sees its connection accepted and then closed with no response.
  if (acceptThenClose) {
    ::close(fd);
    return;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  auto connection = std::make_unique<TConnection>();
  connection->Fd = fd;
  TConnection* raw = connection.get();
  // The thread starts while this lock is held, so its first lock waits until Fd, the list entry
  // and Thread are all set, and the reaper cannot join Thread before it is assigned.
  std::lock_guard lock(connectionsMutex_);
  connections_.push_back(std::move(connection));
  raw->Thread = std::thread([this, raw] { ServeConnection(raw); });
}

void TTestMirror::ReapFinished() {
  std::list<std::unique_ptr<TConnection>> finished;
  {
    std::lock_guard lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      // splice moves the node without touching the others; next was saved because it now belongs
      // to the other list.
      if ((*it)->Done.load()) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  // Joined outside the lock, since a thread ending takes connectionsMutex_.
  for (auto& connection : finished)
    connection->Thread.join();
}

void TTestMirror::Wake() {
  if (wakePipe_[1] >= 0) {
    char byte = 1;
    // A failed write means the pipe is full, and a full pipe already holds a pending wake.
    [[maybe_unused]] ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
  }
}

// ---- One connection -------------------------------------------------------------------------

void TTestMirror::ServeConnection(TConnection* connection) {
  int fd;
  {
    std::lock_guard lock(connectionsMutex_);
    fd = connection->Fd;
  }
  // The handshake's round trip, once per connection.
  const int connectDelayMs = Faults().ConnectDelayMs;
  bool open =
      connectDelayMs <= 0 || SleepUntil(Clock::now() + std::chrono::milliseconds(connectDelayMs));
  std::string buffer;
  std::string rawHead;
  // The refusal check before each read ends idle keep-alive connections once refusing starts.
  while (open && !stopping_.load() && !RefusingNow() && ReadRequestHead(fd, buffer, rawHead)) {
    std::optional<THttpRequestHead> request = ParseRequestHead(std::move(rawHead));
    if (!request) break;
    // A refusal that began while this connection was idle reaches it here.
    if (RefusingNow()) break;
    Record(*request);
    // A failed response or a Connection: close request ends the connection.
    if (!Respond(fd, *request) || request->WantsClose()) break;
  }
  // Closing under the lock keeps CutConnections from shutting down a descriptor number already
  // reused.
  std::lock_guard lock(connectionsMutex_);
  ::close(connection->Fd);
  connection->Fd = -1;
  connection->Done = true;
  Wake();  // lets the accept loop reap this thread and take a waiting connection
}

bool TTestMirror::ReadRequestHead(int fd, std::string& buffer, std::string& head) {
  // The idle clock starts when waiting starts and partial bytes do not reset it, so a head
  // trickled in over 60 s is dropped.
  Clock::time_point idleSince = Clock::now();
  while (true) {
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      // buffer persists between calls, so bytes of a pipelined next request stay for the next
      // call.
      head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      return true;
    }
    if (buffer.size() > kMaxHeadSize || stopping_.load()) return false;
    if (Clock::now() - idleSince > kIdleTimeout) return false;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or EINTR loops back to recheck stopping_ and the idle limit.
    if (ready <= 0) continue;
    char piece[4096];
    ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(piece, static_cast<size_t>(got));
  }
}

void TTestMirror::Record(const THttpRequestHead& request) {
  std::lock_guard lock(recordsMutex_);
  ++requestCount_;
  if (request.Method == "HEAD") ++headCount_;
  if (request.Method == "GET") ++getCount_;
  requests_.push_back(request);
}

bool TTestMirror::Respond(int fd, const THttpRequestHead& request) {
  bool isGet = request.Method == "GET";
  // A GET's own ordinal decides whether it is among the first sound ones.
  int64_t getsBefore = isGet ? getsSinceStart_.fetch_add(1) : getsSinceStart_.load();
  TMirrorFaults faults = Faults();
  if (getsBefore < faults.FailAfterGets) faults = HeldBack(faults);
  // Wakes the accept loop so it recomputes the listener now this GET may have reached the
  // CloseListener threshold.
  if (isGet && faults.Refuse == TRefuseMode::CloseListener) Wake();

  if (faults.HeaderDelayMs > 0 &&
      !SleepUntil(Clock::now() + std::chrono::milliseconds(faults.HeaderDelayMs))) {
    return false;
  }
  // The check uses the snapshot, but WaitWhile rereads the live knobs, so clearing Stall releases
  // the wait.
  if (faults.Stall && !WaitWhile(fd, [this] { return Faults().Stall; })) return false;

  bool close = request.WantsClose();
  if (options_.Recorder) {
    // Recorder mode always announces the 2-byte body "OK" and sends it except for HEAD.
    if (!SendHead(fd, "200 OK", {"Content-Type: text/plain"}, 2, close)) return false;
    return request.Method == "HEAD" || SendAll(fd, "OK", 2);
  }
  if (request.Method != "GET" && request.Method != "HEAD") {
    // 501 always asks to close, and returning false ends the connection.
    SendHead(fd, "501 Not Implemented", {}, 0, true);
    return false;
  }
  if (PathOf(request.Target) != options_.Path || faults.NotFound) {
    static constexpr char kBody[] = "Not Found";
    if (!SendHead(fd, "404 Not Found", {"Content-Type: text/plain"}, 9, close)) return false;
    // HEAD gets the 404 head with Content-Length 9 but no body.
    return !isGet || SendAll(fd, kBody, 9);
  }
  if (!faults.RedirectTo.empty()) {
    // The 302 carries no body, so Content-Length is 0.
    return SendHead(fd, "302 Found", {"Location: " + faults.RedirectTo}, 0, close);
  }
  return RespondForContent(fd, request, faults);
}

namespace {

// Lines of "X-Filler-N: ccc..." that add up to about `bytes`, line ends included.
void AddFillerHeaders(std::vector<std::string>& headers, int64_t bytes) {
  for (int line = 0; bytes > 0; ++line) {
    std::string header = "X-Filler-" + std::to_string(line) + ": ";
    // With bytes 100: "X-Filler-0: " is 12 characters, room is 100 - 12 - 2 = 86, the line is 98
    // plus CRLF, and bytes reaches 0 after one line.
    const int64_t room = std::min<int64_t>(1024, bytes) - static_cast<int64_t>(header.size()) - 2;
    // At least one filler character per line, so small remainders overshoot: bytes 5 gives a
    // 15-byte line.
    header.append(static_cast<size_t>(std::max<int64_t>(1, room)), 'f');
    bytes -= static_cast<int64_t>(header.size()) + 2;
    headers.push_back(std::move(header));
  }
}

}  // namespace

bool TTestMirror::RespondForContent(int fd, const THttpRequestHead& request,
                                    const TMirrorFaults& faults) {
  const int64_t size = content_->Size();
  const std::string sizeText = std::to_string(size);
  std::vector<std::string> fileHeaders = {"Content-Type: application/octet-stream",
                                          "Accept-Ranges: bytes"};
  AddFillerHeaders(fileHeaders, faults.ExtraHeaderBytes);
  bool close = request.WantsClose();
  if (request.Method == "HEAD") {
    // WrongContentLength makes HEAD announce one byte less than the content.
    return SendHead(fd, "200 OK", fileHeaders, faults.WrongContentLength ? size - 1 : size, close);
  }

  TRangeRequest range = ResolveRange(request.Header("Range"), size);
  // IgnoreRange sends the whole content as 200 whatever Range asked; a size of 0 gives Last -1 and
  // an empty body.
  if (faults.IgnoreRange) range = {TRangeRequest::TKind::Whole, 0, size - 1};
  if (range.Kind == TRangeRequest::TKind::Unsatisfiable) {
    return SendHead(fd, "416 Range Not Satisfiable", {"Content-Range: bytes */" + sizeText}, 0,
                    close);
  }
  bool partial = range.Kind == TRangeRequest::TKind::Partial;
  std::vector<std::string> headers = fileHeaders;
  if (partial) {
    headers.push_back("Content-Range: bytes " + std::to_string(range.First) + "-" +
                      std::to_string(range.Last) + "/" + sizeText);
  }
  const char* status = partial ? "206 Partial Content" : "200 OK";
  // A 206 with its Content-Range but Content-Length 0 and no body.
  if (partial && faults.EmptyRangeBody) return SendHead(fd, status, headers, 0, close);

  int64_t count = range.Last - range.First + 1;
  if (partial && faults.ExtraBodyBytes > 0) {
    // Range 0-99, ExtraBodyBytes 50 and size 1000 give 150 bytes while Content-Range still says
    // 0-99; the sum never passes the end of the content.
    count = std::min(count + faults.ExtraBodyBytes, size - range.First);
  }
  int64_t announced = count + (faults.WrongContentLength ? 1 : 0);
  // Count 100 with CutAfterBytes 40 announces 100, sends 40 and returns false, which closes the
  // connection.
  int64_t toSend = faults.CutAfterBytes >= 0 ? std::min(count, faults.CutAfterBytes) : count;
  if (!SendHead(fd, status, headers, announced, close)) return false;
  if (!SendBody(fd, range.First, toSend, range.Last, faults)) return false;
  return toSend == announced;  // a short body ends with the connection closed
}

bool TTestMirror::SendBody(int fd, int64_t first, int64_t count, int64_t lastAsked,
                           const TMirrorFaults& faults) {
  // Flips are placed against the asked range, so extra bytes past lastAsked are never flipped.
  const std::vector<int64_t> flips = FlipOffsets(faults, first, lastAsked);
  const size_t chunkSize = ChunkSizeFor(faults.ThrottleBytesPerSecond, faults.SharedBytesPerSecond);
  const int64_t stallAt = faults.StallAfterBytes;
  std::vector<char> chunk(chunkSize);
  const Clock::time_point begin = Clock::now();
  int64_t sent = 0;
  while (sent < count) {
    if (stopping_.load()) return false;
    // StallAfterBytes 0 stalls before the first byte; a negative value never equals sent and never
    // stalls.
    if (sent == stallAt) {
      WaitWhile(fd, [] { return true; });
      return false;
    }
    int64_t piece = std::min<int64_t>(static_cast<int64_t>(chunkSize), count - sent);
    // Trims the piece so sent lands exactly on stallAt.
    if (stallAt > sent) piece = std::min(piece, stallAt - sent);
    int64_t granted = 0;
    // mirrorAt is the mirror's body total before this piece, used for CorruptAfterMirrorBytes.
    const int64_t mirrorAt = ClaimMirrorBytes(piece, faults.StallAfterMirrorBytes, granted);
    piece = granted;
    if (piece == 0) {  // the mirror as a whole has sent all it may
      WaitWhile(fd, [] { return true; });
      return false;
    }
    // Paced before reading, so each chunk waits for its slot in the shared bucket.
    if (faults.SharedBytesPerSecond > 0 && !PaceShared(piece, faults.SharedBytesPerSecond)) {
      return false;
    }
    const int64_t offset = first + sent;
    if (!content_->Read(offset, chunk.data(), static_cast<size_t>(piece))) return false;
    for (int64_t flip : flips) {
      if (flip >= offset && flip < offset + piece) chunk[flip - offset] ^= static_cast<char>(0xFF);
    }
    if (faults.CorruptAfterMirrorBytes >= 0) {
      // With CorruptAfterMirrorBytes 1000, mirrorAt 900 and a 200-byte piece, i starts at 100 and
      // flips mirror bytes 1000 onward; once mirrorAt is past 1000, every byte flips.
      for (int64_t i = std::max<int64_t>(0, faults.CorruptAfterMirrorBytes - mirrorAt); i < piece;
           ++i) {
        chunk[i] ^= static_cast<char>(0xFF);
      }
    }
    if (!SendAll(fd, chunk.data(), static_cast<size_t>(piece))) return false;
    sent += piece;
    bodyBytesSent_ += piece;
    if (faults.ThrottleBytesPerSecond > 0) {
      auto due =
          begin + std::chrono::microseconds(sent * 1'000'000 / faults.ThrottleBytesPerSecond);
      if (!SleepUntil(due)) return false;
    }
  }
  return true;
}

int64_t TTestMirror::ClaimMirrorBytes(int64_t want, int64_t limit, int64_t& granted) {
  int64_t before = mirrorBodyBytes_.load();
  int64_t claim;
  do {
    // Limit 1000, total 900 and want 200 claim 100; at the limit the claim is 0.
    claim = limit < 0 ? want : std::clamp<int64_t>(limit - before, 0, want);
  } while (!mirrorBodyBytes_.compare_exchange_weak(before, before + claim));
  granted = claim;
  return before;
}

bool TTestMirror::PaceShared(int64_t bytes, int64_t rate) {
  Clock::time_point due;
  {
    std::lock_guard lock(pacerMutex_);
    // Each chunk takes the next free slot: a bucket one chunk deep, so an idle mirror saves up
    // no burst, and connections take turns chunk by chunk.
    due = std::max(Clock::now(), sharedNextSend_);
    // A 16384-byte chunk at 1638400 B/s holds the bucket for 10 ms.
    sharedNextSend_ = due + std::chrono::nanoseconds(bytes * 1'000'000'000 / rate);
  }
  // A slot already due goes out without taking stopMutex_.
  return due <= Clock::now() || SleepUntil(due);
}

bool TTestMirror::SendHead(int fd, const std::string& statusLine,
                           const std::vector<std::string>& headers, int64_t contentLength,
                           bool close) {
  std::string head = "HTTP/1.1 " + statusLine + "\r\nServer: fetchwell-test-mirror\r\n";
  for (const std::string& header : headers)
    head += header + "\r\n";
  // Content-Length is always written, so every response is framed by it, 0 included.
  head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return SendAll(fd, head.data(), head.size());
}

bool TTestMirror::SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE.
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // Counts heads and bodies alike, so BytesSent exceeds BodyBytesSent.
    bytesSent_ += sent;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool TTestMirror::WaitWhile(int fd, const std::function<bool()>& holds) {
  while (holds()) {
    if (stopping_.load()) return false;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) {
      char probe;
      // MSG_PEEK leaves a next request's bytes queued; a read of 0 means the client closed.
      ssize_t got = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;  // hung up
      // Bytes of a next request: they stay queued; keep waiting without spinning.
      if (got > 0 && !SleepUntil(Clock::now() + std::chrono::milliseconds(kPollMs))) return false;
    }
  }
  // Returns false if Stop began, even when holds has just become false.
  return !stopping_.load();
}

bool TTestMirror::SleepUntil(Clock::time_point deadline) {
  std::unique_lock lock(stopMutex_);
  // wait_until returns the predicate, so a reached deadline gives true and Stop gives false.
  return !stopSignal_.wait_until(lock, deadline, [this] { return stopping_.load(); });
}

}  // namespace fetchwell::test
