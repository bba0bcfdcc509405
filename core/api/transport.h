#pragma once

// The transport's vocabulary, as the API's handlers and policies use it.

#include "core/http/message.h"

namespace korvex::api {

using http::AdmitFunc;
using http::HandlerFunc;
using http::HeadView;
using http::kErrServerClosed;
using http::ReadHead;
using http::Reply;
using http::Request;
using http::RequestMessage;
using http::SplitTarget;
using http::Target;
using http::WritePlainError;

} // namespace korvex::api
