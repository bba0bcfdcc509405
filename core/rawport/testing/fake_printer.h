#pragma once

// Test support: a network printer's raw port on 127.0.0.1, port 0, serving
// one connection at a time on its own thread. It keeps what it was sent and,
// as its behaviour says, answers each read with fixed bytes, never answers,
// closes the connection at once, never reads at all (with a small receive
// buffer, so that a sender soon has to wait), or resets the connection once
// it has read a given number of bytes.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace korvex::rawport::testing {

enum class Behaviour { Answer, Silent, CloseAtOnce, NeverReads, ResetAfter };

class FakePrinter {
public:
    // For ResetAfter, answer's size is how many bytes it reads first.
    FakePrinter(Behaviour behaviour, std::string answer = {})
        : behaviour_(behaviour), answer_(std::move(answer)), acceptor_(io_)
    {
        const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(at.protocol());
        // Set before listening, so that the window offered on connection
        // is as small.
        if (behaviour_ == Behaviour::NeverReads)
            acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        acceptor_.bind(at);
        acceptor_.listen();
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
            else if (behaviour_ == Behaviour::NeverReads)
                held_.push_back(std::move(socket));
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
                                      std::size_t total;
                                      {
                                          std::lock_guard lock(mu_);
                                          received_.append(c->Buffer, n);
                                          total = received_.size();
                                      }
                                      if (behaviour_ == Behaviour::ResetAfter && total >= answer_.size()) {
                                          // No lingering: the close sends a reset.
                                          c->Socket.set_option(boost::asio::socket_base::linger(true, 0));
                                          c->Socket.close();
                                          return;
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
    std::vector<tcp::socket> held_; // NeverReads: open and unread
    std::jthread thread_;
};

} // namespace korvex::rawport::testing
