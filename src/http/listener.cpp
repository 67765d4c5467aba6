// The listener: binding, accepting onto the loops, the sweep of time-outs, and starting and
// stopping the server's threads.
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <thread>

#include "core/log.hpp"
#include "http/server_internal.hpp"

namespace http {
namespace {

using namespace detail;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

bool IsTransientAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::would_block || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

void Server::Impl::Accept() {
  Loop& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(loop.ioc, [this, &loop](error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), loop);
  });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket socket, Loop& loop) {
  if (stopped || stopping) {
    // Not accepting again leaves the accept loop without work, so it may end before the
    // close that Shutdown posted runs: the listener closes here, and new connections are
    // refused at once instead of waiting in its backlog.
    error_code ignored;
    acceptor->close(ignored);
    return;
  }
  if (ec) {
    if (IsTransientAcceptError(ec)) {
      core::log::Warn("http: accept failed", {{"error", ec.message()}});
      accept_timer->expires_after(kAcceptBackoff);
      accept_timer->async_wait([this](error_code) {
        if (!stopped && !stopping) Accept();
      });
      return;
    }
    {
      std::lock_guard lock(mu);
      fatal = core::Error(core::ErrorKind::kUnavailable,
                          fmt::format("accept tcp {}: {}", where, LowerFirst(ec.message())));
    }
    StopLoops();
    return;
  }
  error_code peer_ec;
  tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  if (!peer_ec) {
    auto c = std::make_shared<Connection>(*this, loop, std::move(socket), FormatEndpoint(peer));
    asio::post(loop.ioc, [c] { c->Start(); });
  }
  Accept();
}

void Server::Impl::Sweep(Loop& loop) {
  using std::chrono::milliseconds;
  auto shortest = std::min({options.header_timeout, options.idle_timeout, options.io_timeout,
                            std::chrono::duration_cast<milliseconds>(kLingerTime)});
  auto every = std::clamp(shortest / 4, milliseconds(10), milliseconds(250));
  loop.sweep_timer.expires_after(every);
  loop.sweep_timer.async_wait([this, &loop](error_code ec) {
    if (ec || stopped) return;
    Connection::Sweep(loop, SteadyClock::now(), stopping);
    Sweep(loop);
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
  std::unique_lock lock(impl_->mu);
  impl_->serving_done.wait(lock, [&] { return !impl_->serving; });
}

core::Result<std::unique_ptr<Server>> Server::Listen(const ServerOptions& options,
                                                     Handler handler) {
  auto impl = std::make_unique<Impl>(options, std::move(handler));
  impl->acceptor.emplace(impl->ioc());
  impl->accept_timer.emplace(impl->ioc());
  bool v6_literal = options.address.find(':') != std::string::npos;
  impl->where = v6_literal ? fmt::format("[{}]:{}", options.address, options.port)
                           : fmt::format("{}:{}", options.address, options.port);
  auto fail = [&](core::ErrorKind kind, std::string_view why) {
    return core::Fail(kind, fmt::format("listen tcp {}: {}", impl->where, why));
  };

  std::uint16_t port = 0;
  const std::string& p = options.port;
  auto [ptr, perr] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || perr != std::errc() || ptr != p.data() + p.size()) {
    return fail(core::ErrorKind::kInvalid, "invalid port");
  }

  std::vector<tcp::endpoint> candidates;
  if (options.address.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    error_code ec;
    auto addr = asio::ip::make_address(options.address, ec);
    if (!ec) {
      candidates.emplace_back(addr, port);
    } else {
      tcp::resolver resolver(impl->ioc());
      auto results = resolver.resolve(options.address, options.port, ec);
      if (ec || results.empty()) {
        return fail(core::ErrorKind::kInvalid, LowerFirst(ec ? ec.message() : "no address"));
      }
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }

  error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    auto& acc = *impl->acceptor;
    error_code ignored;
    if (acc.is_open()) acc.close(ignored);
    acc.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ignored);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    // Without IPv6 on the host, every interface means every IPv4 interface.
    bool no_family = ec == asio::error::address_family_not_supported ||
                     ec == boost::system::errc::address_not_available ||
                     ec == asio::error::operation_not_supported;
    if (last || !(options.address.empty() && no_family)) break;
  }
  if (ec) return fail(core::ErrorKind::kUnavailable, LowerFirst(ec.message()));
  impl->port = impl->acceptor->local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

core::Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->serving) return core::Fail(core::ErrorKind::kInternal, "http: already serving");
    impl_->serving = true;
  }
  if (!impl_->stopped) {
    impl_->pool.Reset();
    {
      std::lock_guard lock(impl_->mu);
      impl_->monitor_stop = false;
    }
    impl_->Accept();
    auto accept = [this] {
      for (;;) {
        try {
          impl_->accept_ioc.run();
          return;
        } catch (const std::exception& e) {
          core::log::Error("http: accept loop failed", {{"error", e.what()}});
        }
      }
    };
    // Each thread drives a loop while needed there, then waits as a spare.
    auto work = [this](Loop* l) {
      if (l != nullptr) impl_->Drive(*l);
      while ((l = impl_->pool.Take()) != nullptr) {
        l->threads.fetch_add(1);
        impl_->Drive(*l);
      }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(accept);
    for (auto& loop : impl_->loops) {
      impl_->Sweep(*loop);
      loop->threads.fetch_add(1);
      if (loop != impl_->loops.front()) threads.emplace_back(work, loop.get());
    }
    for (int i = 0; i < impl_->handler_limit; ++i) threads.emplace_back(work, nullptr);
    threads.emplace_back([this] { impl_->Monitor(); });
    // A stop on any path (Stop(), a fatal accept error) stops every loop and the pool.
    if (!impl_->stopped) work(impl_->loops.front().get());
    impl_->StopLoops();
    for (auto& t : threads) t.join();
  }
  error_code ignored;
  impl_->acceptor->close(ignored);
  std::optional<core::Error> fatal;
  {
    std::lock_guard lock(impl_->mu);
    fatal = impl_->fatal;
    impl_->serving = false;
  }
  impl_->serving_done.notify_all();
  if (fatal) return core::Fail(*fatal);
  return {};
}

void Server::Stop() {
  impl_->stopped = true;
  impl_->StopLoops();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto until = SteadyClock::now() + grace;
  impl_->stopping = true;
  // Closing the listener refuses new connections at once; the sweeps close idle ones, and
  // every answer from now on is its connection's last.
  asio::post(impl_->accept_ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor->close(ignored);
    impl->accept_timer->cancel();
  });
  while (impl_->connections.load() > 0 && SteadyClock::now() < until && !impl_->stopped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
}

}  // namespace http
