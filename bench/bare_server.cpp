// The floor under the bridge's transport: an Asio-coroutine server with
// Beast's request parser and a fixed reply, on one thread, and nothing else.
// scripts/bench counts its instructions per request beside the bridge's.
//
//   korvex-bare-server PORT BODY_FILE
//
// Listens on 127.0.0.1:PORT and answers every request with 200, Content-Type
// application/json and BODY_FILE's bytes, keeping the connection open while
// the client does. Ends on SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

// Asio and Beast compiled into this one file, as core/server does for the
// bridge, with the same settings.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket, const std::string& reply)
{
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        while (!parser.is_done()) {
            boost::beast::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec == http::error::need_more) {
                auto [rec, n] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
                if (rec)
                    co_return;
                buffer.commit(n);
            } else if (ec) {
                co_return;
            }
        }
        auto [wec, wn] = co_await socket.async_write_some(asio::buffer(reply), kTuple);
        if (wec || wn != reply.size() || !parser.get().keep_alive())
            co_return;
    }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, const std::string& reply)
{
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec)
            co_return;
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), reply), asio::detached);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT BODY_FILE\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    std::string body{std::istreambuf_iterator<char>(file), {}};
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;

    asio::io_context ioc(1);
    tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::atoi(argv[1]))});
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { ioc.stop(); });
    asio::co_spawn(ioc, accept(acceptor, reply), asio::detached);
    ioc.run();
    return 0;
}
