#pragma once

// Test support: a network printer's raw port on 127.0.0.1, port 0, serving
// one connection at a time on its own thread. It keeps what it was sent and,
// as its behaviour says, answers each read with fixed bytes, never answers,
// or closes the connection at once.

#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace korvex::rawport::testing {

enum class Behaviour { Answer, Silent, CloseAtOnce };

class FakePrinter {
public:
    FakePrinter(Behaviour behaviour, std::string answer = {})
        : behaviour_(behaviour),
          answer_(std::move(answer)),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0})
    {
        accept();
        // Declared last among the members it uses, joined first.
        thread_ = std::jthread([this] { io_.run(); });
    }

    ~FakePrinter()
    {
        io_.stop();
        thread_.join();
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    std::string Received()
    {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    using tcp = boost::asio::ip::tcp;

    void accept()
    {
        acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec)
                return;
            if (behaviour_ == Behaviour::CloseAtOnce)
                socket.close();
            else
                read(std::make_shared<Connection>(std::move(socket)));
            accept();
        });
    }

    // One buffer per connection: a silent printer keeps earlier ones open.
    struct Connection {
        explicit Connection(tcp::socket s) : Socket(std::move(s)) { }
        tcp::socket Socket;
        char Buffer[4096];
    };

    void read(const std::shared_ptr<Connection>& c)
    {
        c->Socket.async_read_some(boost::asio::buffer(c->Buffer),
                                  [this, c](const boost::system::error_code& ec, std::size_t n) {
                                      if (ec)
                                          return;
                                      {
                                          std::lock_guard lock(mu_);
                                          received_.append(c->Buffer, n);
                                      }
                                      if (behaviour_ == Behaviour::Answer && !answer_.empty())
                                          boost::asio::write(c->Socket, boost::asio::buffer(answer_));
                                      read(c);
                                  });
    }

    const Behaviour behaviour_;
    const std::string answer_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::mutex mu_;
    std::string received_;
    std::jthread thread_;
};

} // namespace korvex::rawport::testing
