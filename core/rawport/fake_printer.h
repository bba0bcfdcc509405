#pragma once

// Test support: a network printer's raw port on 127.0.0.1, port 0, serving
// one connection at a time on its own thread. It keeps what it was sent and,
// as its behaviour says, answers each read with fixed bytes, never answers,
// or closes the connection at once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <string>
#include <thread>

namespace korvex::rawport::testing {

enum class Behaviour { Answer, Silent, CloseAtOnce };

class FakePrinter {
public:
    FakePrinter(Behaviour behaviour, std::string answer = {})
        : behaviour_(behaviour), answer_(std::move(answer)),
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
            auto s = std::make_shared<tcp::socket>(std::move(socket));
            if (behaviour_ == Behaviour::CloseAtOnce)
                s->close();
            else
                read(s);
            accept();
        });
    }

    void read(const std::shared_ptr<tcp::socket>& s)
    {
        s->async_read_some(boost::asio::buffer(buf_), [this, s](const boost::system::error_code& ec, std::size_t n) {
            if (ec)
                return;
            {
                std::lock_guard lock(mu_);
                received_.append(buf_, n);
            }
            if (behaviour_ == Behaviour::Answer && !answer_.empty())
                boost::asio::write(*s, boost::asio::buffer(answer_));
            read(s);
        });
    }

    const Behaviour behaviour_;
    const std::string answer_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    char buf_[4096];
    std::mutex mu_;
    std::string received_;
    std::jthread thread_;
};

} // namespace korvex::rawport::testing
