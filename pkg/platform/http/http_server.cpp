// The server keeps protocol, I/O and handlers apart. A session moves bytes between its socket
// and its Connection (connection.h) with one asynchronous read or write outstanding at a time,
// and answers one request per turn: it parses the next request only once the previous
// response has gone out, and reads only when no whole request is buffered. A client that sends
// much and reads nothing thus holds one response and one read buffer, and a flood of pipelined
// requests waits its turn beside every other connection.
//
// The io_context's threads (internal/crew.h) read a request and run its handler on the spot,
// with no hand-over to another thread. Once so many of them are blocked in handlers (on a
// file, the database or a collector) that few are left to serve, the crew starts more, up to a
// cap, so a blocked handler holds only its own connection, while ready requests share a few
// threads. Idle connections hold a small buffer and no thread; when descriptors run out, the
// oldest connection that has sent nothing yet is closed to make room.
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
#include <condition_variable>
#include <csignal>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/file.h"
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

// Threads at most, blocked ones included. Past it, requests wait for a running handler to
// return. A blocked thread costs its stack's touched pages (about 28 KiB measured) and what
// the handler holds, so a thousand of them stay within a small node's memory and below the
// task limit that systemd sets by default (15% of the kernel's thread limit, about 2,400 on a
// node with 2 GiB), while no real scraper comes near: a Prometheus server scrapes each target
// once per interval, and 500 scrapes stuck on one file still leave room for the rest.
constexpr size_t kMaxThreads = 1024;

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
  Session(tcp::socket socket, const tcp::endpoint& peer, const Handler& handler, Silent& silent)
      : socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        peer_(peer),
        conn_(handler),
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

  // Answers the next request, or sends what the connection has to say without a handler (an
  // error, "100 Continue"), or reads on. A request that was already buffered when the previous
  // answer went out waits for a turn of its own, after what other connections have ready.
  void step(bool own_turn = true) {
    out_.clear();
    if (conn_.Next(out_)) {
      if (own_turn) return answer();
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->answer(); });
      return;
    }
    if (!out_.empty()) return write();
    if (conn_.closing()) return close();
    read();
  }

  // Runs the handler here, then sends the answer at once when the socket takes it whole; the
  // rest goes out asynchronously.
  void answer() {
    {
      internal::Crew::Busy busy;
      conn_.Answer(out_);
    }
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
    step(false);
  }

  void write() {
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, size_t sent) {
                        if (ec) return self->sendFailed(ec, sent);
                        self->wrote();
                      });
  }

  // The error reads like "write tcp 127.0.0.1:19900->127.0.0.1:41234: write: Broken pipe". The
  // write-error callbacks log, which may block, as a handler may.
  void sendFailed(boost::system::error_code ec, size_t sent) {
    boost::system::error_code ignored;
    tcp::endpoint local = socket_.local_endpoint(ignored);
    std::string context =
        "write tcp " + endpointText(local) + "->" + endpointText(peer_) + ": write";
    Error error = ec.category() == boost::system::system_category()
                      ? PosixError(context, ec.value())
                      : Error(context + ": " + ec.message());
    close();
    internal::Crew::Busy busy;
    conn_.SendFailed(sent, error);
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
  Server(asio::io_context& io, int fd, const Handler& handler, std::string address)
      : io_(io), acceptor_(io), retry_(io), handler_(handler), address_(std::move(address)) {
    acceptor_.assign(protocolOf(fd), fd);
  }

  void Accept() {
    acceptor_.async_accept(peer_, [this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        std::make_shared<Session>(std::move(socket), peer_, handler_, silent_)->Start();
        return Accept();
      }
      int e = ec.value();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
          e == EINTR || e == EAGAIN || e == EPROTO || e == EPERM) {
        // Out of descriptors or memory for a moment: wait and try again.
        retry_.expires_after(std::chrono::milliseconds(10));
        retry_.async_wait([this](boost::system::error_code) { Accept(); });
      } else {
        return fail(PosixError("accept tcp " + address_, e).message());
      }
      if (e == EMFILE || e == ENFILE) {
        // Connections are never closed for idleness, so descriptors can run out with idle
        // ones. One that never sent a byte gives way, to let scrapes in.
        if (silent_.CloseOldest() && !told_) {
          told_ = true;
          internal::Crew::Busy busy;  // a log line may block
          log::Print(PosixError("accept tcp " + address_, e).message() +
                     "; closing the oldest connections that have sent nothing");
        }
      }
    });
  }

  // Waits until accepting fails; returns its error's text.
  std::string AwaitFailure() {
    std::unique_lock lock(mu_);
    failed_.wait(lock, [this] { return failure_.has_value(); });
    return *failure_;
  }

 private:
  static tcp protocolOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  }

  void fail(std::string failure) {
    io_.stop();
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
    failed_.notify_all();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  const Handler& handler_;
  std::string address_;
  Silent silent_;
  tcp::endpoint peer_;  // filled by the accept in progress; one accept runs at a time
  bool told_ = false;   // the making-room line was logged; read by the accepting thread only
  std::mutex mu_;
  std::condition_variable failed_;
  std::optional<std::string> failure_;  // set once accepting has failed; guarded by mu_
};

// What serving needs, kept together so that it can outlive ListenAndServe when a handler is
// still blocked as the server fails. Destroyed in reverse order: the acceptor, then the crew
// (whose members have left the io_context), then the io_context with the sessions it holds.
struct Serving {
  Serving(int fd, const Handler& handler, std::string address, size_t threads)
      : crew(io, threads, kMaxThreads), server(io, fd, handler, std::move(address)) {}
  asio::io_context io;  // no concurrency hint: run by several threads
  internal::Crew crew;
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

// A listening socket's descriptor, and the address it is bound to as the errors name it.
struct Listener {
  int fd;
  std::string where;
};

// Resolves `address` and binds a listening socket to it. Errors as ListenAndServe's.
Result<Listener> listen(const std::string& address) {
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
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Fail(PosixError("listen tcp: lookup " + host, errno));
    return Fail("listen tcp: lookup " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> res(found, freeaddrinfo);
  // An empty host listens everywhere (IPv6 socket taking IPv4 too); a name takes its first
  // IPv4 address when it has one.
  const addrinfo* pick = res.get();
  for (const addrinfo* a = res.get(); a; a = a->ai_next) {
    if (host.empty() ? a->ai_family == AF_INET6 : a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  std::string where = endpointText(pick->ai_addr);
  Fd fd(::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(PosixError("listen tcp " + where + ": socket", errno));
  int one = 1, zero = 0;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty()) {
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), pick->ai_addr, pick->ai_addrlen) != 0) {
    return Fail(PosixError("listen tcp " + where + ": bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(PosixError("listen tcp " + where + ": listen", errno));
  }
  return Listener{fd.release(), std::move(where)};
}

// Serves connections on `listener` until accepting fails; returns that failure's text.
std::string serve(Listener listener, const Handler& handler, size_t threads) {
  auto serving =
      std::make_unique<Serving>(listener.fd, handler, std::move(listener.where), threads);
  serving->server.Accept();
  serving->crew.Start();
  std::string failure = serving->server.AwaitFailure();
  // A handler still blocked keeps its member, and the crew with everything it may touch stays
  // for it: the process is about to end.
  if (!serving->crew.Stop()) abandon(std::move(serving));
  return failure;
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
  auto listener = listen(address);
  if (!listener) return Fail(listener.error());
  return Fail(serve(std::move(*listener), handler, static_cast<size_t>(std::max(threads, 1))));
}

}  // namespace platform::http
