#include "core/http/http.h"

#include <string>

namespace korvex::http {

void WritePlainError(Reply& reply, std::string_view message, http::status status)
{
    reply.erase(http::field::content_length);
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.set("X-Content-Type-Options", "nosniff");
    reply.result(status);
    std::string body(message);
    body += '\n';
    reply.body() = std::move(body);
}

} // namespace korvex::http
