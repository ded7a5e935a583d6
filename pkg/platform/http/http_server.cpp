// The server keeps protocol, I/O and handlers apart. A session moves bytes between its socket
// and its Connection (connection.h) with one asynchronous read or write outstanding at a time,
// and answers one request per turn: it parses the next request only once the previous
// response has gone out, and reads only when no whole request is buffered. A client that sends
// much and reads nothing thus holds one response and one read buffer, and a flood of pipelined
// requests waits its turn beside every other connection.
//
// The io_context's few threads do only I/O and parsing: every handler call runs on the crew
// (internal/crew.h), which gives each waiting request a thread of its own, up to a cap, once
// its threads are blocked, so a handler blocked on a file, the database or a collector holds
// only its own connection, while ready requests share a few threads. Idle connections hold
// a small buffer and no thread; when descriptors run out, the oldest connection that has sent
// nothing yet is closed to make room.
#include "platform/http/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/http/connection.h"
#include "platform/http/internal/crew.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

std::string endpointText(const tcp::endpoint& e) {
  asio::ip::address a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
  return a.to_string() + ":" + std::to_string(e.port());
}

// Handler threads at most, blocked ones included. Past it, requests wait for a running one to
// return. A blocked handler thread costs its stack's touched pages (about 28 KiB measured) and
// what the handler holds, so a thousand of them stay within a small node's memory and below
// the task limit that systemd sets by default (15% of the kernel's thread limit, about 2,400
// on a node with 2 GiB), while no real scraper comes near: a Prometheus server scrapes each
// target once per interval, and 500 scrapes stuck on one file still leave room for the rest.
constexpr size_t kHandlerThreads = 1024;

// Handler threads started without waiting and kept however long they idle: enough for the
// scrapes that a node sees at once to run in parallel.
size_t warmHandlerThreads() { return std::max(4u, std::thread::hardware_concurrency()); }

class Session;

// The connections that have not sent a byte yet, oldest first, for making room when
// descriptors run out.
class Silent {
 public:
  using List = std::list<std::weak_ptr<Session>>;
  // Adds a new connection; returns its place.
  List::iterator Add(std::weak_ptr<Session> session) {
    std::lock_guard lock(mu_);
    return list_.insert(list_.end(), std::move(session));
  }
  // Removes `*place` when still listed (once it spoke, or before it closes).
  void Remove(std::optional<List::iterator>& place) {
    std::lock_guard lock(mu_);
    if (place) list_.erase(*place);
    place.reset();
  }
  // Shuts the oldest one's socket down; its pending read then ends and it closes. False when
  // none is left.
  bool CloseOldest();

 private:
  std::mutex mu_;
  List list_;  // guarded by mu_
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const tcp::endpoint& peer, const Handler& handler,
          internal::Crew& crew, Silent& silent)
      : socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        peer_(peer),
        conn_(handler),
        crew_(crew),
        silent_(silent) {}

  void Start() {
    // Asynchronous operations are not affected; a member's direct send never blocks.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    silent_place_ = silent_.Add(weak_from_this());
    read();
  }

 private:
  friend class Silent;

  void read() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(boost::system::error_code ec, size_t n) {
    if (ec) return close();  // the peer closed or the socket failed: nothing left to answer
    if (!spoke_) {
      spoke_ = true;
      silent_.Remove(silent_place_);
    }
    conn_.Feed(std::string_view(buf_.data(), n));
    step();
  }

  // Hands the next request to the crew, or sends what the connection has to say without a
  // handler (an error, "100 Continue"), or reads on. Runs on an I/O thread, or on the member
  // that has just sent an answer.
  void step() {
    out_.clear();
    if (conn_.Next(out_)) {
      crew_.Submit([self = shared_from_this()] { self->answer(); });
      return;
    }
    if (!out_.empty()) return write();
    if (conn_.closing()) return close();
    read();
  }

  // On a crew member. The answer goes out at once when the socket takes it whole, and the
  // member carries on with the session, saving the hand-over back to an I/O thread; what the
  // socket does not take, the I/O threads send.
  void answer() {
    conn_.Answer(out_);
    boost::system::error_code ec;
    size_t sent = socket_.write_some(asio::buffer(out_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec) return sendFailed(ec, 0);
    if (sent == out_.size()) return wrote();
    asio::async_write(socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
                      [self = shared_from_this(), sent](boost::system::error_code ec, size_t more) {
                        if (ec) return self->sendFailed(ec, sent + more);
                        self->wrote();
                      });
  }

  void wrote() {
    if (conn_.closing()) return close();
    step();
  }

  void write() {
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, size_t sent) {
                        if (ec) return self->sendFailed(ec, sent);
                        self->wrote();
                      });
  }

  // The error reads like "write tcp 127.0.0.1:19900->127.0.0.1:41234: write: Broken pipe". The
  // write-error callbacks log, which may block: they run on the crew.
  void sendFailed(boost::system::error_code ec, size_t sent) {
    boost::system::error_code ignored;
    tcp::endpoint local = socket_.local_endpoint(ignored);
    std::string context =
        "write tcp " + endpointText(local) + "->" + endpointText(peer_) + ": write";
    Error error = ec.category() == boost::system::system_category()
                      ? PosixError(context, ec.value())
                      : Error(context + ": " + ec.message());
    close();
    crew_.Submit([self = shared_from_this(), sent, error = std::move(error)] {
      self->conn_.SendFailed(sent, error);
    });
  }

  void close() {
    silent_.Remove(silent_place_);  // before the descriptor can be reused
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const int fd_;  // socket_'s descriptor, open while the session is listed as silent
  tcp::endpoint peer_;
  Connection conn_;
  internal::Crew& crew_;
  Silent& silent_;
  std::optional<Silent::List::iterator> silent_place_;  // set while listed; guarded by Silent
  bool spoke_ = false;
  std::array<char, 8192> buf_;
  std::string out_;
};

bool Silent::CloseOldest() {
  std::lock_guard lock(mu_);
  while (!list_.empty()) {
    std::shared_ptr<Session> oldest = list_.front().lock();
    if (oldest) {
      // Listed, so not yet closed: the descriptor is still the session's.
      ::shutdown(oldest->fd_, SHUT_RDWR);
      oldest->silent_place_.reset();
    }
    list_.pop_front();
    if (oldest) return true;
  }
  return false;
}

class Server {
 public:
  Server(asio::io_context& io, int fd, const Handler& handler, internal::Crew& crew,
         std::string address)
      : io_(io),
        acceptor_(io),
        retry_(io),
        handler_(handler),
        crew_(crew),
        address_(std::move(address)) {
    acceptor_.assign(protocolOf(fd), fd);
  }

  void Accept() {
    acceptor_.async_accept(peer_, [this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        std::make_shared<Session>(std::move(socket), peer_, handler_, crew_, silent_)->Start();
        return Accept();
      }
      int e = ec.value();
      if (e == EMFILE || e == ENFILE) {
        // Connections are never closed for idleness, so descriptors can run out with idle
        // ones. One that never sent a byte gives way, to let scrapes in.
        if (silent_.CloseOldest() && !told_) {
          told_ = true;
          std::string line = PosixError("accept tcp " + address_, e).message() +
                             "; closing the oldest connections that have sent nothing";
          crew_.Submit([line = std::move(line)] { log::Print(line); });
        }
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
          e == EINTR || e == EAGAIN || e == EPROTO || e == EPERM) {
        // Out of descriptors or memory for a moment: wait and try again.
        retry_.expires_after(std::chrono::milliseconds(10));
        retry_.async_wait([this](boost::system::error_code) { Accept(); });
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
  internal::Crew& crew_;
  std::string address_;
  Silent silent_;
  tcp::endpoint peer_;   // filled by the accept in progress; one accept runs at a time
  bool told_ = false;    // the making-room line was logged; read by the accepting thread only
  std::string failure_;  // written by the accepting thread before the io_context stops
};

// What serving needs, kept together so that it can outlive ListenAndServe when a handler is
// still blocked as the server fails. Destroyed in reverse order: the acceptor, then the
// io_context with the sessions it holds, then the crew those sessions submit to.
struct Serving {
  Serving(int fd, const Handler& handler, std::string address)
      : crew(warmHandlerThreads(), kHandlerThreads),
        server(io, fd, handler, crew, std::move(address)) {}
  internal::Crew crew;
  asio::io_context io;  // no concurrency hint: run by several threads
  Server server;
};

// Keeps what serving used for the handlers still running after it ended, for the rest of the
// process.
void abandon(std::unique_ptr<Serving> serving) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<Serving>>;  // never freed
  std::lock_guard lock(mu);
  kept->push_back(std::move(serving));
}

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
  // A peer or a log reader that went away must not end the server: a write to it fails with
  // EPIPE instead. Sockets send with MSG_NOSIGNAL already; the log's standard error does not.
  (void)::signal(SIGPIPE, SIG_IGN);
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

  auto serving = std::make_unique<Serving>(fd, handler, where);
  serving->server.Accept();
  std::vector<std::thread> io_threads;
  for (int i = 1; i < threads; ++i) io_threads.emplace_back([&io = serving->io] { io.run(); });
  serving->io.run();
  for (auto& t : io_threads) t.join();
  std::string failure = serving->server.failure();
  // The I/O threads have ended; a handler still blocked keeps its member, and the crew with
  // everything it may touch stays for it: the process is about to end.
  if (!serving->crew.Stop()) abandon(std::move(serving));
  return Fail(failure);
}

}  // namespace platform::http
