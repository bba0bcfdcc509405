#pragma once

// The server's whole handler, gate and route table, called directly with
// requests built by hand.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/server.h"
#include "core/api/testing/running_server.h"

namespace korvex::api::testing {

inline constexpr const char* kClinicOrigin = "https://clinic.example";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The handler of a server that serves the clinic application's origin.
class HandlerTest : public ::testing::Test {
protected:
    HandlerTest()
    {
        Config config = TestConfig({});
        config.AllowedOrigins = {kClinicOrigin};
        server_ = Server::New(config);
        handler_ = server_->Handler();
    }

    Reply Call(std::string_view method, std::string_view target, const Headers& headers = {}, unsigned version = 11)
    {
        Request request;
        request.Message.method_string(method);
        request.Message.target(target);
        request.Message.version(version);
        for (const auto& [name, value] : headers)
            request.Message.insert(name, value);
        Reply reply;
        reply.version(version);
        handler_(reply, request);
        return reply;
    }

    static bool HasCORS(const Reply& reply)
    {
        return reply.count("Access-Control-Allow-Origin") || reply.count("Access-Control-Allow-Methods") ||
               reply.count("Access-Control-Allow-Headers");
    }

    static void ExpectPlainError(const Reply& reply, http::status status, const std::string& message)
    {
        EXPECT_EQ(reply.result(), status);
        EXPECT_EQ(reply.body(), message + "\n");
        EXPECT_EQ(reply[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(reply["X-Content-Type-Options"], "nosniff");
    }

    std::shared_ptr<Server> server_;
    HandlerFunc handler_;
};

inline bool IsHealthReply(const Reply& reply)
{
    return reply.result() == http::status::ok && reply[http::field::content_type] == "application/json" &&
           reply.body().starts_with(R"({"status":"ok","version":"9.8.7","edition":"legacy",)");
}

} // namespace korvex::api::testing
