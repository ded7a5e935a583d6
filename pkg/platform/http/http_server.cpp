// The server keeps protocol and I/O apart. Connection parses with Beast's incremental parser
// over a byte buffer of its own, calls the handler for each complete request and serialises
// the buffered response; a session only moves bytes between its socket and its Connection,
// with one asynchronous read or write outstanding at a time. Idle connections hold a small
// buffer and no thread, so any number of them leave the serving threads free.
//
// Handlers run on the thread that read their request, with no hand-over, but they may block
// on a file, the database or a collector. So the threads that run the io_context form a crew
// whose watcher starts another member whenever a member has stayed inside one handler call
// for a tick, keeping as many members free for I/O as the server was given. A blocked request
// thus holds only its own connection, as with a thread per connection, while busy handlers
// add no thread and requests cost no hand-over. Members beyond the first few end after a while
// without work.
#include "platform/http/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/http_status.h"
#include "platform/base/strings.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- Headers ----

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return {};
}

std::string Headers::Joined(std::string_view name) const {
  std::string out;
  for (const auto& [n, v] : fields_) {
    if (!EqualFoldAscii(n, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldAscii(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldAscii(f.first, name); });
}

std::string_view StatusText(int status) { return StatusPhrase(status); }

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; nullopt for a malformed escape. "+" stays "+".
std::optional<std::string> decodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Splits the request target into the decoded path and the raw query. Origin form ("/p?q"),
// absolute form ("http://host/p") and "*" are accepted.
bool parseTarget(std::string_view target, ServerRequest& req) {
  if (target == "*") {
    req.path = "*";
    return true;
  }
  if (!target.starts_with('/')) {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  auto path = decodePath(raw_path);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

// "Date" header text for now, cached for the current second.
const std::string& dateText() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

// A field value that cannot break the head: line breaks become blanks.
void appendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

class BufferedWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  Status Write(std::string_view data) override {
    if (!status_) status_ = 200;
    body_.append(data);
    return {};
  }
  void OnWriteError(std::function<void(const Error&)> failed) override {
    write_error_ = std::move(failed);
  }
  int status() const { return status_ ? status_ : 200; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::function<void(const Error&)>& write_error() { return write_error_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
  std::function<void(const Error&)> write_error_;
};

void serialize(int version, int status, const Headers& headers, std::string_view body,
               bool send_body, bool keep_alive, std::string& out) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view text = StatusText(status);
  out += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  out += "\r\n";
  for (const auto& [name, value] : headers.fields()) {
    if (EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Connection") ||
        EqualFoldAscii(name, "Transfer-Encoding") || EqualFoldAscii(name, "Date")) {
      continue;  // the server sets these itself
    }
    out += name;
    out += ": ";
    appendFieldValue(out, value);
    out += "\r\n";
  }
  if (!headers.Has("Content-Type") && !body.empty()) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  out += "Date: ";
  out += dateText();
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (send_body) out += body;
}

}  // namespace

// ---- Connection ----

struct Connection::Parser {
  bhttp::request_parser<bhttp::string_body> p;
};

Connection::Connection(const Handler& handler, Limits limits)
    : handler_(handler), limits_(limits) {}
Connection::~Connection() = default;

void Connection::fail(int status, std::string& out) {
  Headers h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  serialize(11, status, h, body, true, false, out);
  closing_ = true;
}

void Connection::respond(const ServerRequest& request, bool keep_alive, std::string& out) {
  BufferedWriter w;
  handler_(w, request);
  bool head = request.method == "HEAD";
  serialize(request.version, w.status(), w.headers(), w.body(), !head, keep_alive, out);
  write_error_callbacks_.push_back({out.size(), std::move(w.write_error())});
  if (!keep_alive) closing_ = true;
}

void Connection::SendFailed(size_t sent, const Error& error) {
  // The responses after the one cut off count as never answered, as on a connection whose
  // requests are read only after the previous response went out.
  auto cut = std::find_if(write_error_callbacks_.begin(), write_error_callbacks_.end(),
                          [sent](const WriteErrorCallback& c) { return c.end > sent; });
  std::function<void(const Error&)> failed;
  if (cut != write_error_callbacks_.end()) failed = std::move(cut->failed);
  write_error_callbacks_.clear();
  if (failed) failed(error);
}

void Connection::Receive(std::string_view data, std::string& out) {
  write_error_callbacks_.clear();
  if (closing_) return;
  buffer_.append(data);
  size_t pos = 0;
  while (!closing_ && pos < buffer_.size()) {
    if (!parser_) {
      parser_ = std::make_unique<Parser>();
      parser_->p.header_limit(static_cast<uint32_t>(limits_.header_bytes));
      parser_->p.body_limit(limits_.body_bytes);
      parser_->p.eager(true);
    }
    beast::error_code ec;
    size_t n = parser_->p.put(asio::buffer(buffer_.data() + pos, buffer_.size() - pos), ec);
    pos += n;
    if (ec == bhttp::error::need_more) {
      // Beast takes a head only whole; the limit on a head still arriving is ours.
      if (!parser_->p.is_header_done() && buffer_.size() - pos > limits_.header_bytes) {
        fail(431, out);
      }
      break;
    }
    if (ec == bhttp::error::header_limit) {
      fail(431, out);
      break;
    }
    if (ec == bhttp::error::body_limit) {
      fail(413, out);
      break;
    }
    if (ec) {
      fail(400, out);
      break;
    }
    if (!parser_->p.is_done()) {
      if (n == 0) break;
      continue;
    }
    auto msg = parser_->p.release();
    parser_.reset();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? 10 : 11;
    for (const auto& field : msg) {
      req.header.Add(std::string_view(field.name_string()), std::string_view(field.value()));
    }
    req.body = std::move(msg.body());
    if (!parseTarget(req.target, req)) {
      fail(400, out);
      break;
    }
    respond(req, msg.keep_alive(), out);
  }
  buffer_.erase(0, pos);
}

// ---- Server ----

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto err = [&](std::string_view why) {
    return Fail("listen tcp: address " + std::string(address) + ": " + std::string(why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return err("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return err("too many colons in address");
  } else if (host.find(']') != std::string_view::npos) {
    return err("unexpected ']' in address");
  }
  return std::make_pair(std::string(host), std::string(port));
}

namespace {

// The threads that run the io_context (see the top of this file). Enter and Leave bracket
// every call into handlers on a member; a watcher thread looks at the members every tick and
// counts those still inside the handler call they were in at the last tick as stuck. When
// fewer than `base` members are left that are not stuck, it starts more. A busy member costs
// nothing shared: it only bumps counters of its own.
class Crew {
 public:
  // `base` members (at least one) run the io_context for as long as it runs.
  Crew(asio::io_context& io, int base) : io_(io), base_(static_cast<size_t>(std::max(base, 1))) {}

  // Runs the io_context on the calling thread and base-1 others until it stops; then waits for
  // every member.
  void Run() {
    std::vector<std::thread> base;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < base_; ++i) {
        Member* m = add();
        base.emplace_back([this, m] {
          current_ = m;
          io_.run();
        });
      }
      current_ = add();
    }
    std::thread watcher([this] { watch(); });
    io_.run();
    for (auto& t : base) t.join();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    watcher.join();
    // Every extra member ends once it sees the io_context stopped.
    std::lock_guard lock(mu_);
    for (auto& m : members_) {
      if (m->thread.joinable()) m->thread.join();
    }
    current_ = nullptr;
  }

  void Enter() {
    if (!current_) return;
    current_->entered.fetch_add(1, std::memory_order_relaxed);
    current_->busy.store(true, std::memory_order_relaxed);
  }
  void Leave() {
    if (current_) current_->busy.store(false, std::memory_order_relaxed);
  }

 private:
  // A handler call seen at two ticks in a row is stuck: it has run for one tick at least.
  // A scrape takes well under a millisecond, but a loaded machine may keep a thread off the
  // CPU for many: the tick is long enough that only calls that wait on something count.
  static constexpr auto kTick = std::chrono::milliseconds(100);
  // An extra member that found no work for this long ends, unless it is needed. It bounds
  // nothing a client sees: only how long a spare thread is kept.
  static constexpr auto kIdle = std::chrono::seconds(30);

  struct Member {
    std::atomic<uint64_t> entered{0};  // handler calls begun; written by the member only
    std::atomic<bool> busy{false};     // inside a handler call; written by the member only
    uint64_t seen = 0;                 // `entered` at the last tick; guarded by mu_
    bool stuck = false;                // guarded by mu_
    bool ended = false;                // an extra member that returned; guarded by mu_
    std::thread thread;                // extra members only; guarded by mu_
  };

  Member* add() {
    members_.push_back(std::make_unique<Member>());
    return members_.back().get();
  }

  // Members able to take I/O and new requests. Requires mu_.
  size_t available() const {
    size_t n = 0;
    for (const auto& m : members_) n += !m->ended && !m->stuck;
    return n;
  }

  void watch() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, kTick, [this] { return stopping_; })) {
      for (auto& m : members_) {
        uint64_t entered = m->entered.load(std::memory_order_relaxed);
        m->stuck = !m->ended && m->busy.load(std::memory_order_relaxed) && entered == m->seen;
        m->seen = entered;
      }
      // Members that ended have left their function: join them so their stacks are freed.
      std::erase_if(members_, [](const std::unique_ptr<Member>& m) {
        if (!m->ended) return false;
        m->thread.join();
        return true;
      });
      for (size_t n = available(); n < base_; ++n) {
        Member* m = add();
        try {
          m->thread = std::thread([this, m] { extra(m); });
        } catch (const std::system_error&) {
          // No thread to be had now: the next tick tries again.
          members_.pop_back();
          break;
        }
      }
    }
  }

  void extra(Member* m) {
    current_ = m;
    for (;;) {
      if (io_.run_one_for(kIdle) > 0) continue;
      if (io_.stopped()) return;
      std::lock_guard lock(mu_);
      if (available() > base_) {
        m->ended = true;
        return;
      }
    }
  }

  asio::io_context& io_;
  const size_t base_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Member>> members_;  // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  static thread_local Member* current_;           // the member this thread is, if any
};

thread_local Crew::Member* Crew::current_ = nullptr;

// Marks the calling member busy for its scope.
class Busy {
 public:
  explicit Busy(Crew& crew) : crew_(crew) { crew_.Enter(); }
  ~Busy() { crew_.Leave(); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Crew& crew_;
};

std::string endpointText(const tcp::endpoint& e) {
  asio::ip::address a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
  return a.to_string() + ":" + std::to_string(e.port());
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const tcp::endpoint& peer, const Handler& handler, Crew& crew)
      : socket_(std::move(socket)), peer_(peer), conn_(handler), crew_(crew) {}

  void Start() { read(); }

 private:
  void read() {
    socket_.async_read_some(
        asio::buffer(buf_),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, size_t n) {
    if (ec) return close();  // the peer closed or the socket failed: nothing left to answer
    out_.clear();
    {
      Busy busy(crew_);
      conn_.Receive(std::string_view(buf_.data(), n), out_);
    }
    if (out_.empty()) {
      if (conn_.closing()) return close();
      return read();
    }
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t sent) {
                        if (ec) {
                          self->sendFailed(ec, sent);
                          return self->close();
                        }
                        if (self->conn_.closing()) return self->close();
                        self->read();
                      });
  }

  // The error reads like "write tcp 127.0.0.1:19900->127.0.0.1:41234: write: Broken pipe".
  void sendFailed(beast::error_code ec, size_t sent) {
    beast::error_code ignored;
    tcp::endpoint local = socket_.local_endpoint(ignored);
    std::string context =
        "write tcp " + endpointText(local) + "->" + endpointText(peer_) + ": write";
    Error error = ec.category() == boost::system::system_category()
                      ? PosixError(context, ec.value())
                      : Error(context + ": " + ec.message());
    Busy busy(crew_);  // the callbacks log, which may block
    conn_.SendFailed(sent, error);
  }

  void close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  tcp::endpoint peer_;
  Connection conn_;
  Crew& crew_;
  std::array<char, 8192> buf_;
  std::string out_;
};

class Server {
 public:
  Server(asio::io_context& io, int fd, const Handler& handler, Crew& crew, std::string address)
      : io_(io),
        acceptor_(io),
        retry_(io),
        handler_(handler),
        crew_(crew),
        address_(std::move(address)) {
    acceptor_.assign(protocolOf(fd), fd);
  }

  void Accept() {
    acceptor_.async_accept(peer_, [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        std::make_shared<Session>(std::move(socket), peer_, handler_, crew_)->Start();
        return Accept();
      }
      int e = ec.value();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
          e == EINTR || e == EAGAIN || e == EPROTO || e == EPERM) {
        // Out of descriptors or memory for a moment: wait and try again.
        retry_.expires_after(std::chrono::milliseconds(10));
        retry_.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      failure_ = PosixError("accept tcp " + address_, e).message();
      io_.stop();
    });
  }

  const std::string& failure() const { return failure_; }

 private:
  static tcp protocolOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  const Handler& handler_;
  Crew& crew_;
  std::string address_;
  tcp::endpoint peer_;   // filled by the accept in progress; one accept runs at a time
  std::string failure_;  // written by the accepting thread before the io_context stops
};

std::string endpointText(const sockaddr* sa) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + serv;
  return std::string(host) + ":" + serv;
}

}  // namespace

Status ListenAndServe(const std::string& address, const Handler& handler, int threads) {
  // Every connection holds a descriptor and none is ever timed out, so the soft limit on open
  // files (often 1024) would let idle clients lock scrapers out long before the hard one.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;
  bool numeric_port = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!numeric_port || std::stoi(port) > 65535) {
    return Fail("listen tcp: address " + port + ": invalid port");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Fail(PosixError("listen tcp: lookup " + host, errno));
    return Fail("listen tcp: lookup " + host + ": " + gai_strerror(rc));
  }
  // An empty host listens everywhere (IPv6 socket taking IPv4 too); a name takes its first
  // IPv4 address when it has one.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (host.empty() ? a->ai_family == AF_INET6 : a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  std::string where = endpointText(pick->ai_addr);
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(res);
    return Fail(PosixError("listen tcp " + where + ": socket", e));
  }
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    freeaddrinfo(res);
    return Fail(PosixError("listen tcp " + where + ": bind", e));
  }
  freeaddrinfo(res);
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(PosixError("listen tcp " + where + ": listen", e));
  }

  // No concurrency hint: the number of threads running the io_context varies.
  asio::io_context io;
  Crew crew(io, threads);
  Server server(io, fd, handler, crew, where);
  server.Accept();
  crew.Run();
  return Fail(server.failure());
}

}  // namespace platform::http
