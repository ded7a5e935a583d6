// The server keeps protocol and I/O apart. A session only moves bytes between its socket and
// its Connection (connection.h), with one asynchronous read or write outstanding at a time.
// Idle connections hold a small buffer and no thread, so any number of them leave the serving
// threads free.
//
// Handlers run on the thread that read their request, with no hand-over, but they may block
// on a file, the database or a collector. So the threads that run the io_context form a crew
// (internal/crew.h) that starts another member whenever a member has stayed inside one handler
// call for a tick, keeping as many members free for I/O as the server was given. A blocked
// request thus holds only its own connection, as with a thread per connection, while busy
// handlers add no thread and requests cost no hand-over.
#include "platform/http/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <memory>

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const tcp::endpoint& peer, const Handler& handler,
          internal::Crew& crew)
      : socket_(std::move(socket)), peer_(peer), conn_(handler), crew_(crew) {}

  void Start() { read(); }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(boost::system::error_code ec, size_t n) {
    if (ec) return close();  // the peer closed or the socket failed: nothing left to answer
    out_.clear();
    {
      internal::Busy busy(crew_);
      conn_.Receive(std::string_view(buf_.data(), n), out_);
    }
    if (out_.empty()) {
      if (conn_.closing()) return close();
      return read();
    }
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, size_t sent) {
                        if (ec) {
                          self->sendFailed(ec, sent);
                          return self->close();
                        }
                        if (self->conn_.closing()) return self->close();
                        self->read();
                      });
  }

  // The error reads like "write tcp 127.0.0.1:19900->127.0.0.1:41234: write: Broken pipe".
  void sendFailed(boost::system::error_code ec, size_t sent) {
    boost::system::error_code ignored;
    tcp::endpoint local = socket_.local_endpoint(ignored);
    std::string context =
        "write tcp " + endpointText(local) + "->" + endpointText(peer_) + ": write";
    Error error = ec.category() == boost::system::system_category()
                      ? PosixError(context, ec.value())
                      : Error(context + ": " + ec.message());
    internal::Busy busy(crew_);  // the callbacks log, which may block
    conn_.SendFailed(sent, error);
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  tcp::endpoint peer_;
  Connection conn_;
  internal::Crew& crew_;
  std::array<char, 8192> buf_;
  std::string out_;
};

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
        std::make_shared<Session>(std::move(socket), peer_, handler_, crew_)->Start();
        return Accept();
      }
      int e = ec.value();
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
  internal::Crew crew(io, threads);
  Server server(io, fd, handler, crew, where);
  server.Accept();
  crew.Run();
  return Fail(server.failure());
}

}  // namespace platform::http
